#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "storage/knowledge/knowledge_storage.h"
#include "common/result.h"
#include "storage/sqlite/sqlite_database.h"
#include "storage/sqlite/text_index_upkeep.h"

namespace qc {

// The knowledge base in the embedded store. Text search runs on an FTS5 index
// with English stemming, reading the query in the document-database search
// syntax (see text_search_query.h); the word-overlap fallback is the shared
// fallbackQuery. After knowledge writes pause, a thread of the store merges
// the text index into one segment (text_index_upkeep.h).
class SqliteKnowledgeStorage : public KnowledgeStorage {
 public:
  explicit SqliteKnowledgeStorage(std::shared_ptr<SqliteDatabase> db);

  Result<std::optional<std::vector<CollectionStats>>> GetPopularCollections(int64_t limit) override;
  Result<std::vector<QueryResult>> Query(const std::string& collection, const std::string& query,
                                         int64_t limit) override;
  Result<std::vector<QueryResult>> QueryForWriting(const std::string& collection, const std::string& query,
                                                   int64_t limit) override;
  Result<KnowledgeEntry> Upsert(const std::string& collection, const std::string& text,
                                const std::optional<nlohmann::json>& metadata) override;

  // The text index's upkeep, for tests and benchmarks that wait for it.
  sqlite::TextIndexUpkeep& textIndexUpkeep() { return upkeep_; }

 private:
  // How a read entry carries its metadata: as a DOM (Metadata) or, for a
  // caller that only writes it out, as the writer's text (MetadataJson).
  enum class MetadataForm { kDom, kWriterText };
  Result<std::vector<QueryResult>> Search(const std::string& collection, const std::string& query, int64_t limit,
                                          MetadataForm form);

  std::shared_ptr<SqliteDatabase> db_;
  sqlite::TextIndexUpkeep upkeep_;
};

// The store on an open database (whose schema Open() has already made).
Result<std::unique_ptr<KnowledgeStorage>> NewSqliteKnowledgeStorage(std::shared_ptr<SqliteDatabase> db);

}  // namespace qc
