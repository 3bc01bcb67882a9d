// MongoDB as a backend of the store suites. The server is the one that
// COORDINATOR_TEST_MONGODB_URI names (any MongoDB a developer points it at),
// else the live test server that the CTest fixture mongo_server started
// (tests/mongo_server: it leaves its address in QC_MONGO_SERVER_STATE/uri).
// Without either, every case is skipped with the reason. Each instance is a
// fresh database, dropped at the end.
//
// Where the test server (mongo-java-server 1.47.0, memory backend) is not
// MongoDB, as the suites found it:
// - It has no text search: a `$text` filter fails with "unknown operator:
//   $search" (BadValue). A real server answers it from the text index, with
//   the `textScore` that the query sorts on ("$text", MongoDB Manual,
//   reference/operator/query/text). The cases about the search are skipped
//   here (WithoutTextSearch below); their commands are checked by MockupDB
//   in tests/wire.
// - It accepts the text index and the plain indexes on agentName,
//   humanTaskId and collection but does not build them (it logs "not yet
//   implemented. ignoring"); only unique indexes are kept. A real server
//   builds each one ("createIndexes", reference/command/createIndexes). No
//   result of ours depends on a plain index, so only speed differs.
// - It offers no sessions, so no transactions (its isMaster reply has no
//   logicalSessionTimeoutMinutes); a replica set member or mongos offers
//   both (core/transactions). Clearing the board, which runs in one
//   transaction where the deployment allows it, takes its two-request path
//   here; the MockupDB wire tests check the transaction.
// - It answers isMaster but not hello (CommandNotFound), with wire version 8;
//   the client library falls back to isMaster by itself.

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "storage/mongo/bson_util.h"
#include "storage/mongo/knowledge_bson.h"
#include "storage/mongo/mongo_connection.h"
#include "storage/knowledge/mongo_knowledge_storage.h"
#include "storage/mongo/mongo_ops.h"
#include "storage/tasks/mongo_task_storage.h"
#include "mongo_test_server.h"
#include "store_backends.h"
#include "common/uuid.h"

namespace qc::testing {
namespace {

std::string Env(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}

// The first line of a file, or empty when it cannot be read.
std::string FirstLine(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

struct Target {
  std::string Uri;
  bool TestServer = false;  // the fixture's mongo-java-server
  std::string Unavailable;  // why there is no server
};

const Target& FindTarget() {
  static const Target kTarget = [] {
    Target t;
    t.Uri = Env("COORDINATOR_TEST_MONGODB_URI");
    if (!t.Uri.empty()) return t;
    const std::string state = Env("QC_MONGO_SERVER_STATE");
    if (state.empty()) {
      t.Unavailable = "no MongoDB server: set COORDINATOR_TEST_MONGODB_URI, or run through ctest -L mongo-server";
      return t;
    }
    t.Uri = FirstLine(state + "/uri");
    if (!t.Uri.empty()) {
      t.TestServer = true;
      return t;
    }
    const std::string why = FirstLine(state + "/unavailable");
    t.Unavailable = "no MongoDB test server: " +
                    (why.empty() ? "the mongo_server fixture left none in " + state : why);
    return t;
  }();
  return kTarget;
}

class MongoBackendInstance : public StoreBackendInstance {
 public:
  MongoBackendInstance(std::string database, std::shared_ptr<MongoConnection> connection)
      : database_(std::move(database)), connection_(std::move(connection)) {}

  ~MongoBackendInstance() override { DropMongoTestDatabase(*connection_, database_); }

  // A new connection per call: each is one start-up on the same database.
  Result<std::unique_ptr<TaskStorage>> OpenTaskStorage() override {
    Result<std::shared_ptr<MongoConnection>> connection = ConnectMongoTestDatabase(database_);
    if (!connection) return connection.error();
    return NewMongoTaskStorage(*connection);
  }
  Result<std::unique_ptr<KnowledgeStorage>> OpenKnowledgeStorage() override {
    Result<std::shared_ptr<MongoConnection>> connection = ConnectMongoTestDatabase(database_);
    if (!connection) return connection.error();
    return NewMongoKnowledgeStorage(*connection);
  }

  // A plain find in stored order, decoded as the store decodes its hits.
  Result<std::vector<KnowledgeEntry>> StoredEntries(const std::string& collection) override {
    Result<PooledClient> client = connection_->Acquire();
    if (!client) return client.error();
    BsonPtr command = NewBson();
    BSON_APPEND_UTF8(command.get(), "find", "knowledge_entries");
    bson_t filter;
    BSON_APPEND_DOCUMENT_BEGIN(command.get(), "filter", &filter);
    AppendString(&filter, "collection", collection);
    bson_append_document_end(command.get(), &filter);
    return ReadAll<KnowledgeEntry>(*client, *command, &DecodeKnowledgeEntry);
  }

 private:
  std::string database_;
  std::shared_ptr<MongoConnection> connection_;
};

Result<std::unique_ptr<StoreBackendInstance>> CreateInstance() {
  Result<std::string> database = FreshMongoTestDatabase();
  if (!database) return database.error();
  Result<std::shared_ptr<MongoConnection>> connection = ConnectMongoTestDatabase(*database);
  if (!connection) return connection.error();
  return std::unique_ptr<StoreBackendInstance>(
      std::make_unique<MongoBackendInstance>(std::move(database).value(), std::move(connection).value()));
}

StoreBackendRegistration registration(StoreBackend{
    "MongoDB", &CreateInstance, [] { return FindTarget().Unavailable; },
    [] {
      // A real MongoDB runs the text search; the test server answers every
      // $text filter with "unknown operator: $search" (BadValue) and keeps a
      // text index as a no-op.
      return FindTarget().TestServer
                 ? std::string("mongo-java-server has no text search ($text is refused with \"unknown operator: "
                               "$search\"); the MockupDB wire tests check these commands, and a real MongoDB "
                               "named by COORDINATOR_TEST_MONGODB_URI runs this case")
                 : std::string();
    }});

}  // namespace

std::string MongoTestServerUnavailable() { return FindTarget().Unavailable; }

Result<std::string> FreshMongoTestDatabase() {
  Result<std::string> id = NewUuidV4();
  if (!id) return id.error();
  return "coordinator_test_" + id->substr(0, 8) + id->substr(9, 4) + id->substr(14, 4);
}

// Connects and pings the way start-up does, under the same 10-second deadline.
Result<std::shared_ptr<MongoConnection>> ConnectMongoTestDatabase(const std::string& database) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  Result<std::shared_ptr<MongoConnection>> connection = MongoConnection::Connect(FindTarget().Uri, database, deadline);
  if (!connection) return connection.error();
  if (Status st = (*connection)->Ping(deadline); !st) return st.error().Wrap("cannot reach the test server");
  return connection;
}

void DropMongoTestDatabase(const MongoConnection& connection, const std::string& database) {
  Result<PooledClient> client = connection.Acquire();
  if (!client) return;
  mongoc_database_t* db = mongoc_client_get_database(client->get(), database.c_str());
  bson_error_t error;
  if (!mongoc_database_drop(db, &error)) {
    ADD_FAILURE() << "cannot drop test database " << database << ": " << error.message;
  }
  mongoc_database_destroy(db);
}

}  // namespace qc::testing
