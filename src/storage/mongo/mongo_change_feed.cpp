#include "storage/mongo/mongo_change_feed.h"

#include <chrono>
#include <cstdint>
#include <optional>

#include "storage/mongo/bson_util.h"

namespace qc {

namespace {

using namespace std::chrono_literals;

// How long one wait on the stream may block, and so how long stopping takes.
constexpr int32_t kMaxAwaitMillis = 1000;
constexpr auto kPollInterval = 2s;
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

}  // namespace

MongoChangeFeed::MongoChangeFeed(std::shared_ptr<MongoConnection> connection, std::function<void()> onChange)
    : connection_(std::move(connection)), onChange_(std::move(onChange)) {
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
    if (!FollowStream()) return PollCounters();
    // The stream broke (a failover, a network fault): start a new one.
    if (!Pause(kRetryPause)) return;
  }
}

bool MongoChangeFeed::FollowStream() {
  Result<PooledClient> client = connection_->Acquire();
  if (!client) return true;
  mongoc_database_t* db = mongoc_client_get_database(client->get(), client->database().c_str());
  BsonPtr pipeline = NewBson();
  BsonPtr opts = NewBson();
  BSON_APPEND_INT32(opts.get(), "maxAwaitTimeMS", kMaxAwaitMillis);
  mongoc_change_stream_t* stream = mongoc_database_watch(db, pipeline.get(), opts.get());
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

void MongoChangeFeed::PollCounters() {
  std::optional<int64_t> last;
  do {
    Result<PooledClient> client = connection_->Acquire();
    if (!client) continue;
    BsonPtr command = NewBson();
    BSON_APPEND_INT32(command.get(), "serverStatus", 1);
    // Only the counters are wanted; these sections are the costly ones.
    for (const char* section : {"repl", "metrics", "locks", "wiredTiger", "tcmalloc", "transactions"}) {
      BSON_APPEND_INT32(command.get(), section, 0);
    }
    bson_t reply;
    bson_error_t error;
    const bool ok = mongoc_client_command_simple(client->get(), "admin", command.get(), nullptr, &reply, &error);
    if (ok) {
      const int64_t writes = NumberAt(&reply, "opcounters.insert") + NumberAt(&reply, "opcounters.update") +
                             NumberAt(&reply, "opcounters.delete");
      if (last && *last != writes) onChange_();
      last = writes;
    }
    bson_destroy(&reply);
  } while (Pause(kPollInterval));
}

}  // namespace qc
