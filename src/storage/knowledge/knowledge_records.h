#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "json/json_writer.h"
#include "common/time.h"

namespace qc {

struct KnowledgeEntry {
  std::string ID;
  std::string Collection;
  std::string Text;
  // A JSON object, or absent. Numbers are doubles. Omitted when absent or empty.
  std::optional<nlohmann::json> Metadata;
  Instant CreatedAt{};
  // The same metadata already written as compact JSON in JsonWriter's
  // conventions, set in place of Metadata by a store read whose entries are
  // only written out (KnowledgeStorage::QueryForWriting); empty otherwise.
  // Last, so that the records built member by member need not name it.
  std::string MetadataJson = {};
};

struct QueryResult {
  KnowledgeEntry Entry;
  double Score = 0;
};

struct CollectionStats {
  std::string Collection;
  int64_t Count = 0;
};

// Metadata as a store keeps it: absent when null or an empty object, and
// otherwise the shapes the JSON reader gives except that every number
// becomes a double, as the document database stores them.
std::optional<nlohmann::json> StoredMetadata(const std::optional<nlohmann::json>& metadata);

void WriteJson(JsonWriter& w, const KnowledgeEntry& e);
// A hit as the board reads it: {"entry": <the entry as above>, "score": ...}.
void WriteJson(JsonWriter& w, const QueryResult& r);
// A hit as the search tool answers it: one flat object, the entry's members
// and then the score, the time cut to whole seconds (FormatSearchTime), and
// metadata shown only when it is a JSON object.
void WriteSearchHit(JsonWriter& w, const QueryResult& hit);
void WriteJson(JsonWriter& w, const CollectionStats& s);

}  // namespace qc
