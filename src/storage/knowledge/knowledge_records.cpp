#include "storage/knowledge/knowledge_records.h"

namespace qc {

namespace {

void NumbersToDoubles(nlohmann::json& v) {
  if (v.is_number_integer() || v.is_number_unsigned()) {
    v = v.get<double>();
  } else if (v.is_structured()) {
    for (auto& child : v) NumbersToDoubles(child);
  }
}

}  // namespace

std::optional<nlohmann::json> StoredMetadata(const std::optional<nlohmann::json>& metadata) {
  if (!metadata || metadata->is_null() || (metadata->is_object() && metadata->empty())) return std::nullopt;
  nlohmann::json copy = *metadata;
  NumbersToDoubles(copy);
  return copy;
}

void WriteJson(JsonWriter& w, const KnowledgeEntry& e) {
  w.BeginObject();
  w.Key("id");
  w.String(e.ID);
  w.Key("collection");
  w.String(e.Collection);
  w.Key("text");
  w.String(e.Text);
  // empty() is also true for null, which a caller may hand over for "none".
  if (e.Metadata && !e.Metadata->empty()) {
    w.Key("metadata");
    w.Value(*e.Metadata);
  }
  w.Key("createdAt");
  w.Time(e.CreatedAt);
  w.EndObject();
}

void WriteJson(JsonWriter& w, const QueryResult& r) {
  w.BeginObject();
  w.Key("entry");
  WriteJson(w, r.Entry);
  w.Key("score");
  w.Double(r.Score);
  w.EndObject();
}

void WriteJson(JsonWriter& w, const CollectionStats& s) {
  w.BeginObject();
  w.Key("collection");
  w.String(s.Collection);
  w.Key("count");
  w.Int(s.Count);
  w.EndObject();
}

}  // namespace qc
