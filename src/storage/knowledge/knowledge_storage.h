#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "storage/knowledge/knowledge_records.h"
#include "common/result.h"

namespace qc {

// The shared knowledge base. Safe for concurrent use; every call goes to the
// database. A limit of 0 or less means no limit.
class KnowledgeStorage {
 public:
  virtual ~KnowledgeStorage() = default;

  // Largest first; absent list when nothing is stored.
  virtual Result<std::optional<std::vector<CollectionStats>>> GetPopularCollections(int64_t limit) = 0;
  // Text search first (every hit scores 0.7); when it finds nothing, the
  // word-overlap fallback (see similarity.h).
  virtual Result<std::vector<QueryResult>> Query(const std::string& collection, const std::string& query,
                                                 int64_t limit) = 0;
  // Query for a caller that only writes the hits out with WriteSearchHit or
  // WriteJson: a store may hand a hit's metadata over as
  // Entry.MetadataJson, already in the writer's form, instead of as
  // Entry.Metadata, and so skip building a DOM for every hit. The same hits,
  // errors and written bytes as Query; by default Query itself.
  virtual Result<std::vector<QueryResult>> QueryForWriting(const std::string& collection, const std::string& query,
                                                           int64_t limit) {
    return Query(collection, query, limit);
  }
  // Always inserts a new entry.
  virtual Result<KnowledgeEntry> Upsert(const std::string& collection, const std::string& text,
                                        const std::optional<nlohmann::json>& metadata) = 0;
};

}  // namespace qc
