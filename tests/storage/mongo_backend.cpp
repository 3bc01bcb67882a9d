// MongoDB as a backend of the store suites, when COORDINATOR_TEST_MONGODB_URI
// names a reachable server (no server runs in CI, and then this backend
// registers nothing). Each instance is a fresh database, dropped at the end.

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>

#include "mongo_connection.h"
#include "mongo_knowledge_storage.h"
#include "mongo_task_storage.h"
#include "store_backends.h"
#include "uuid.h"

namespace qc::testing {
namespace {

std::string ServerUri() {
  const char* uri = std::getenv("COORDINATOR_TEST_MONGODB_URI");
  return uri == nullptr ? std::string() : std::string(uri);
}

// Connects and pings the way start-up does, under the same 10-second deadline.
Result<std::shared_ptr<MongoConnection>> Connect(const std::string& database) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  Result<std::shared_ptr<MongoConnection>> connection = MongoConnection::Connect(ServerUri(), database, deadline);
  if (!connection) return connection.error();
  if (Status st = (*connection)->Ping(deadline); !st) return st.error().Wrap("cannot reach the test server");
  return connection;
}

class MongoBackendInstance : public StoreBackendInstance {
 public:
  MongoBackendInstance(std::string database, std::shared_ptr<MongoConnection> connection)
      : database_(std::move(database)), connection_(std::move(connection)) {}

  ~MongoBackendInstance() override {
    Result<PooledClient> client = connection_->Acquire();
    if (!client) return;
    mongoc_database_t* db = mongoc_client_get_database(client->get(), database_.c_str());
    bson_error_t error;
    if (!mongoc_database_drop(db, &error)) {
      ADD_FAILURE() << "cannot drop test database " << database_ << ": " << error.message;
    }
    mongoc_database_destroy(db);
  }

  // A new connection per call: each is one start-up on the same database.
  Result<std::unique_ptr<TaskStorage>> OpenTaskStorage() override {
    Result<std::shared_ptr<MongoConnection>> connection = Connect(database_);
    if (!connection) return connection.error();
    return NewMongoTaskStorage(*connection);
  }
  Result<std::unique_ptr<KnowledgeStorage>> OpenKnowledgeStorage() override {
    Result<std::shared_ptr<MongoConnection>> connection = Connect(database_);
    if (!connection) return connection.error();
    return NewMongoKnowledgeStorage(*connection);
  }

 private:
  std::string database_;
  std::shared_ptr<MongoConnection> connection_;
};

Result<std::unique_ptr<StoreBackendInstance>> CreateInstance() {
  Result<std::string> id = NewUuidV4();
  if (!id) return id.error();
  std::string database = "coordinator_test_" + id->substr(0, 8) + id->substr(9, 4) + id->substr(14, 4);
  Result<std::shared_ptr<MongoConnection>> connection = Connect(database);
  if (!connection) return connection.error();
  return std::unique_ptr<StoreBackendInstance>(
      std::make_unique<MongoBackendInstance>(std::move(database), std::move(connection).value()));
}

StoreBackendRegistration registration(StoreBackend{"MongoDB", &CreateInstance}, !ServerUri().empty());

}  // namespace
}  // namespace qc::testing
