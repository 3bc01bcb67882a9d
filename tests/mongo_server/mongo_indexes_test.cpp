// The stores' unique indexes on a server that enforces them: start-up
// refuses a collection that already breaks one, and once the store is open
// the server refuses a second document with a taken identifier. (The store
// suites cannot show this: the stores never write a taken identifier.)

#include <memory>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "storage/mongo/bson_util.h"
#include "storage/knowledge/mongo_knowledge_storage.h"
#include "storage/mongo/mongo_ops.h"
#include "storage/tasks/mongo_task_storage.h"
#include "mongo_test_server.h"
#include "store_test_util.h"

namespace qc::testing {
namespace {

class MongoIndexesTest : public ::testing::Test {
 protected:
  // Each test gets a fresh database, and the test is skipped when no test server can be reached.
  void SetUp() override {
    if (std::string why = MongoTestServerUnavailable(); !why.empty()) GTEST_SKIP() << why;
    ASSERT_OK_AND_ASSIGN(database_, FreshMongoTestDatabase());
    ASSERT_OK_AND_ASSIGN(connection_, ConnectMongoTestDatabase(database_));
  }
  void TearDown() override {
    // connection_ is set only if SetUp got that far, so a skipped test has nothing to drop.
    if (connection_) DropMongoTestDatabase(*connection_, database_);
  }

  // Writes straight to the collection, bypassing the stores. The document holds only the
  // identifier field.
  Status Insert(const char* collection, const char* idField, const std::string& id) {
    Result<PooledClient> client = connection_->Acquire();
    if (!client) return client.error();
    BsonPtr doc = NewBson();
    AppendString(doc.get(), idField, id);
    return InsertOne(*client, collection, *doc);
  }

  std::string database_;
  std::shared_ptr<MongoConnection> connection_;
};

TEST_F(MongoIndexesTest, StartUpStopsOnDocumentsThatShareAnIdentifier) {
  struct Case {
    const char* Collection;
    const char* IdField;
    const char* Prefix;
    bool Tasks;
  };
  const Case cases[] = {
      {"human_tasks", "taskId", "failed to create human tasks index: ", true},
      {"agent_tasks", "taskId", "failed to create agent tasks index: ", true},
      {"knowledge_entries", "entryId", "failed to create entry ID index: ", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Collection);
    // Two documents share an identifier before any store opens, so building the unique index over
    // them fails.
    ASSERT_OK(Insert(c.Collection, c.IdField, "same"));
    ASSERT_OK(Insert(c.Collection, c.IdField, "same"));
    std::string message;
    if (c.Tasks) {
      Result<std::unique_ptr<TaskStorage>> store = NewMongoTaskStorage(connection_);
      ASSERT_FALSE(store.ok());
      message = store.error().message();
    } else {
      Result<std::unique_ptr<KnowledgeStorage>> store = NewMongoKnowledgeStorage(connection_);
      ASSERT_FALSE(store.ok());
      message = store.error().message();
    }
    // The prefix, then the server's own refusal.
    EXPECT_EQ(message.rfind(c.Prefix, 0), 0u) << message;
    // Something must follow the prefix, namely the server's reason.
    EXPECT_GT(message.size(), std::string(c.Prefix).size()) << message;
    // Out of the way of the next case's start-up.
    ASSERT_OK_AND_ASSIGN(PooledClient client, connection_->Acquire());
    // The empty filter matches every document, so both duplicates are removed.
    Result<int64_t> emptied = DeleteMany(client, c.Collection, *NewBson());
    ASSERT_TRUE(emptied.ok()) << emptied.error().message();
  }
}

TEST_F(MongoIndexesTest, AnOpenStoreHasItsIdentifiersUnique) {
  // Opening each store builds its unique indexes before the raw inserts below.
  Result<std::unique_ptr<TaskStorage>> tasks = NewMongoTaskStorage(connection_);
  ASSERT_TRUE(tasks.ok()) << tasks.error().message();
  Result<std::unique_ptr<KnowledgeStorage>> knowledge = NewMongoKnowledgeStorage(connection_);
  ASSERT_TRUE(knowledge.ok()) << knowledge.error().message();
  // The same three collections and identifier fields as in the start-up test.
  for (const auto& [collection, idField] : {std::pair{"human_tasks", "taskId"}, std::pair{"agent_tasks", "taskId"},
                                            std::pair{"knowledge_entries", "entryId"}}) {
    SCOPED_TRACE(collection);
    ASSERT_OK(Insert(collection, idField, "taken"));
    Status again = Insert(collection, idField, "taken");
    ASSERT_FALSE(again.ok());
    // E11000 is the server's duplicate-key error, so the refusal comes from the unique index.
    EXPECT_NE(again.error().message().find("E11000"), std::string::npos) << again.error().message();
  }
}

}  // namespace
}  // namespace qc::testing
