#include "storage/knowledge/knowledge_records.h"

#include "json/json_numbers.h"

namespace qc {

std::optional<nlohmann::json> StoredMetadata(const std::optional<nlohmann::json>& metadata) {
  if (!metadata || metadata->is_null() || (metadata->is_object() && metadata->empty())) return std::nullopt;
  nlohmann::json copy = *metadata;
  NumbersToDoubles(copy);
  return copy;
}

namespace {

// Where the two forms of an entry differ.
enum class EntryForm {
  kRecord,     // the time as stored; any metadata that is not empty
  kSearchHit,  // the time cut to whole seconds; metadata only as an object
};

// Metadata already in the writer's compact form (KnowledgeEntry::
// MetadataJson), shown by the same rule as a DOM: never null or an empty
// object or array, and in a search hit only an object.
void WriteMetadataText(JsonWriter& w, const std::string& json, EntryForm form) {
  if (json == "null" || json == "{}" || json == "[]") return;
  if (form == EntryForm::kSearchHit && json.front() != '{') return;
  w.Key("metadata");
  if (w.layout() == JsonWriter::Layout::kCompact) {
    w.Raw(json);
  } else {
    // The indented layout breaks lines inside the value: write it as a DOM.
    w.Value(nlohmann::json::parse(json, nullptr, /*allow_exceptions=*/false));
  }
}

// The entry's members, without the braces around them.
void WriteEntryMembers(JsonWriter& w, const KnowledgeEntry& e, EntryForm form) {
  w.Key("id");
  w.String(e.ID);
  w.Key("collection");
  w.String(e.Collection);
  w.Key("text");
  w.String(e.Text);
  if (!e.MetadataJson.empty()) {
    WriteMetadataText(w, e.MetadataJson, form);
  } else {
    // empty() is also true for null, which a caller may hand over for "none".
    const bool shown = e.Metadata && !e.Metadata->empty() && (form == EntryForm::kRecord || e.Metadata->is_object());
    if (shown) {
      w.Key("metadata");
      w.Value(*e.Metadata);
    }
  }
  w.Key("createdAt");
  if (form == EntryForm::kSearchHit) {
    w.String(FormatSearchTime(e.CreatedAt));
  } else {
    w.Time(e.CreatedAt);
  }
}

}  // namespace

void WriteJson(JsonWriter& w, const KnowledgeEntry& e) {
  w.BeginObject();
  WriteEntryMembers(w, e, EntryForm::kRecord);
  w.EndObject();
}

void WriteSearchHit(JsonWriter& w, const QueryResult& hit) {
  w.BeginObject();
  WriteEntryMembers(w, hit.Entry, EntryForm::kSearchHit);
  w.Key("score");
  w.Double(hit.Score);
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
