#include "storage/mongo/mongo_change_feed.h"

#include <chrono>
#include <cstdint>
#include <cstring>
#include <optional>

#include "storage/mongo/bson_util.h"

namespace qc {

namespace {

using namespace std::chrono_literals;

// How long one wait on the stream may block, and so how long stopping takes.
constexpr int32_t kMaxAwaitMillis = 1000;
constexpr auto kRetryPause = 2s;
// The server's answer when the deployment has no oplog to stream from.
constexpr int32_t kChangeStreamsNotSupported = 40573;

int64_t NumberAt(const bson_t* doc, const char* dottedKey) {
  bson_iter_t it;
  bson_iter_t found;
  if (!bson_iter_init(&it, doc) || !bson_iter_find_descendant(&it, dottedKey, &found)) return 0;
  if (BSON_ITER_HOLDS_INT32(&found)) return bson_iter_int32(&found);
  if (BSON_ITER_HOLDS_INT64(&found)) return bson_iter_int64(&found);
  if (BSON_ITER_HOLDS_DOUBLE(&found)) return static_cast<int64_t>(bson_iter_double(&found));
  return 0;
}

// What a write moves in a `dbStats` reply.
struct DatabaseFigures {
  int64_t Objects = 0;
  int64_t DataSize = 0;
  bool operator==(const DatabaseFigures& other) const {
    return Objects == other.Objects && DataSize == other.DataSize;
  }
  bool operator!=(const DatabaseFigures& other) const { return !(*this == other); }
};

}  // namespace

MongoChangeFeed::MongoChangeFeed(std::shared_ptr<MongoConnection> connection, std::function<void()> onChange,
                                 std::chrono::milliseconds pollInterval)
    : connection_(std::move(connection)), onChange_(std::move(onChange)), pollInterval_(pollInterval) {
  std::lock_guard<std::mutex> lock(mu_);
  thread_.Start([this] { Run(); });
}

MongoChangeFeed::~MongoChangeFeed() { thread_.Stop(); }

bool MongoChangeFeed::Pause(std::chrono::milliseconds howLong) {
  std::unique_lock<std::mutex> lock(mu_);
  wake_.wait_for(lock, howLong, [this] { return thread_.StopRequested(); });
  return !thread_.StopRequested();
}

void MongoChangeFeed::Run() {
  while (Pause(0ms)) {
    if (!FollowStream()) return PollDatabaseStats();
    // The stream broke (a failover, a network fault): start a new one.
    if (!Pause(kRetryPause)) return;
  }
}

bool MongoChangeFeed::FollowStream() {
  Result<PooledClient> client = connection_->Acquire();
  if (!client) return true;
  // A single server has no oplog to stream from. Some wire-compatible
  // servers answer a change stream with an error that names no cause (no
  // code to tell "never" from "not now"), so the kind of deployment decides.
  bson_error_t selectError;
  mongoc_server_description_t* server = mongoc_client_select_server(client->get(), false, nullptr, &selectError);
  if (server == nullptr) return true;  // unreachable for now: ask again later
  const bool standalone = std::strcmp(mongoc_server_description_type(server), "Standalone") == 0;
  mongoc_server_description_destroy(server);
  if (standalone) return false;
  mongoc_database_t* db = mongoc_client_get_database(client->get(), client->database().c_str());
  BsonPtr pipeline = NewBson();
  BsonPtr opts = NewBson();
  BSON_APPEND_INT32(opts.get(), "maxAwaitTimeMS", kMaxAwaitMillis);
  mongoc_change_stream_t* stream = mongoc_database_watch(db, pipeline.get(), opts.get());
  // A stream starts from now. Its opening is told as one change: writes
  // made before it stood (while the last one was down in an election or a
  // network fault, or before the feed started for a listener already
  // there) are in no stream, and a listener re-reads once rather than keep
  // a view older than them.
  bson_error_t openError;
  const bson_t* openReply = nullptr;
  if (!mongoc_change_stream_error_document(stream, &openError, &openReply)) onChange_();
  bool supported = true;
  while (Pause(0ms)) {
    const bson_t* change = nullptr;
    if (mongoc_change_stream_next(stream, &change)) {
      onChange_();
      continue;
    }
    bson_error_t error;
    const bson_t* reply = nullptr;
    if (mongoc_change_stream_error_document(stream, &error, &reply)) {
      supported = !(error.code == kChangeStreamsNotSupported ||
                    (reply != nullptr && NumberAt(reply, "code") == kChangeStreamsNotSupported));
      break;
    }
    // No change within the await time: wait again.
  }
  mongoc_change_stream_destroy(stream);
  mongoc_database_destroy(db);
  return supported;
}

void MongoChangeFeed::PollDatabaseStats() {
  std::optional<DatabaseFigures> last;
  do {
    Result<PooledClient> client = connection_->Acquire();
    if (!client) continue;
    BsonPtr command = NewBson();
    BSON_APPEND_INT32(command.get(), "dbStats", 1);
    bson_t reply;
    bson_error_t error;
    const bool ok =
        mongoc_client_command_simple(client->get(), client->database().c_str(), command.get(), nullptr, &reply, &error);
    if (ok) {
      // The first reading is told as a change, as a stream's opening is.
      const DatabaseFigures now{NumberAt(&reply, "objects"), NumberAt(&reply, "dataSize")};
      if (!last || *last != now) onChange_();
      last = now;
    }
    // A failed reading (the server away for a moment) leaves the last one to
    // compare with: a write made meanwhile is told once the server is back.
    bson_destroy(&reply);
  } while (Pause(pollInterval_));
}

}  // namespace qc
