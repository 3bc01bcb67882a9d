// The body of the MongoDB module (see mongo_module.h). Built into the shared
// module only, never into the program itself.

#include "main/mongo_module.h"

#include <type_traits>

#include "storage/mongo/mongo_change_feed.h"
#include "storage/mongo/mongo_connection.h"
#include "storage/knowledge/mongo_knowledge_storage.h"
#include "storage/tasks/mongo_task_storage.h"

namespace qc {
namespace {

class Watch : public MongoChangeWatch {
 public:
  Watch(std::shared_ptr<MongoConnection> connection, std::function<void()> onChange,
        std::chrono::milliseconds pollInterval)
      : feed_(std::move(connection), std::move(onChange), pollInterval) {}

 private:
  MongoChangeFeed feed_;
};

class ConnectedBackend : public MongoBackend {
 public:
  explicit ConnectedBackend(std::shared_ptr<MongoConnection> connection) : connection_(std::move(connection)) {}

  Status Ping(std::chrono::steady_clock::time_point deadline) override { return connection_->Ping(deadline); }
  Result<std::unique_ptr<TaskStorage>> NewTaskStorage() override { return NewMongoTaskStorage(connection_); }
  Result<std::unique_ptr<KnowledgeStorage>> NewKnowledgeStorage() override {
    return NewMongoKnowledgeStorage(connection_);
  }
  size_t MaxConcurrentCalls() const override { return connection_->MaxPoolSize(); }
  Status Disconnect() override { return connection_->Disconnect(); }
  std::unique_ptr<MongoChangeWatch> WatchChanges(std::function<void()> onChange,
                                                 std::chrono::milliseconds pollInterval) override {
    return std::make_unique<Watch>(connection_, std::move(onChange), pollInterval);
  }

 private:
  std::shared_ptr<MongoConnection> connection_;
};

}  // namespace
}  // namespace qc

extern "C" __attribute__((visibility("default"))) qc::Result<std::unique_ptr<qc::MongoBackend>> qc_connect_mongo(
    const std::string& uri, const std::string& database, std::chrono::steady_clock::time_point deadline) {
  auto connection = qc::MongoConnection::Connect(uri, database, deadline);
  if (!connection) return connection.error();
  return std::unique_ptr<qc::MongoBackend>(new qc::ConnectedBackend(std::move(*connection)));
}

// The entry point must keep the type the loader expects.
static_assert(std::is_same_v<decltype(&qc_connect_mongo), qc::ConnectMongoFunction>);
