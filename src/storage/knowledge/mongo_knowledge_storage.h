#pragma once

#include <memory>
#include <string>

#include "storage/knowledge/knowledge_storage.h"
#include "storage/mongo/mongo_connection.h"
#include "common/result.h"

namespace qc {

// The knowledge base in the MongoDB collection `knowledge_entries`. Holds
// only the connection and the collection name; every call borrows a client.
class MongoKnowledgeStorage : public KnowledgeStorage {
 public:
  explicit MongoKnowledgeStorage(std::shared_ptr<MongoConnection> connection);

  // The three indexes, one at a time, stopping at the first refusal.
  Status CreateIndexes();

  Result<std::optional<std::vector<CollectionStats>>> GetPopularCollections(int64_t limit) override;
  Result<std::vector<QueryResult>> Query(const std::string& collection, const std::string& query,
                                         int64_t limit) override;
  Result<KnowledgeEntry> Upsert(const std::string& collection, const std::string& text,
                                const std::optional<nlohmann::json>& metadata) override;

 private:
  std::shared_ptr<MongoConnection> connection_;
  std::string knowledgeCollection_;
};

// Opens the store and creates its indexes; start-up stops when this fails.
Result<std::unique_ptr<KnowledgeStorage>> NewMongoKnowledgeStorage(std::shared_ptr<MongoConnection> connection);

}  // namespace qc
