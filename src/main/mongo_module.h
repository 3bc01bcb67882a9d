#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "storage/knowledge/knowledge_storage.h"
#include "common/result.h"
#include "storage/tasks/task_storage.h"

namespace qc {

// The MongoDB side of start-up lives in a shared module of its own, loaded
// only when MONGODB_URI is set. Its client library initialises TLS and SASL
// the moment it is loaded; linked into the program, that alone would cost a
// server on the embedded store more start-up time and memory than all the
// rest of it.

// Watching the database for the board; stops when destroyed.
class MongoChangeWatch {
 public:
  virtual ~MongoChangeWatch() = default;
};

// One MongoDB deployment and database, as the module hands it over.
class MongoBackend {
 public:
  virtual ~MongoBackend() = default;

  // Runs the ping command, giving up at the deadline.
  virtual Status Ping(std::chrono::steady_clock::time_point deadline) = 0;
  // The stores on this connection, each creating its indexes.
  virtual Result<std::unique_ptr<TaskStorage>> NewTaskStorage() = 0;
  virtual Result<std::unique_ptr<KnowledgeStorage>> NewKnowledgeStorage() = 0;
  // How many store calls can be served at once: the size of the client pool.
  virtual size_t MaxConcurrentCalls() const = 0;
  // Closes every connection once the stores' calls are done.
  virtual Status Disconnect() = 0;
  // Calls `onChange` from a thread of its own whenever anyone writes to the
  // database: a change stream where the deployment offers one, else one
  // small reading of the database's figures every `pollInterval`
  // (mongo_change_feed.h).
  virtual std::unique_ptr<MongoChangeWatch> WatchChanges(std::function<void()> onChange,
                                                         std::chrono::milliseconds pollInterval) = 0;
};

// The module's one entry point, as MongoConnection::Connect: parses the
// connection string and builds the client pool; nothing is sent yet.
using ConnectMongoFunction = Result<std::unique_ptr<MongoBackend>> (*)(
    const std::string& uri, const std::string& database, std::chrono::steady_clock::time_point deadline);

inline constexpr const char* kConnectMongoSymbol = "qc_connect_mongo";
inline constexpr const char* kMongoModuleFile = "quorvane-coordinator-mongo.so";

// Loads the module (once per process) from beside the executable, or from
// ../lib/quorvane-coordinator/ next to it as installed, and finds its entry
// point. Fails with "failed to load the MongoDB module: <why>".
Result<ConnectMongoFunction> LoadMongoModule();

}  // namespace qc
