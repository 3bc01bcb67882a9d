#include "knowledge_records.h"

namespace qc {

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
