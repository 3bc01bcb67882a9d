#include "storage/mongo/mongo_connection.h"

#include <algorithm>
#include <climits>
#include <mutex>

#include "storage/mongo/bson_util.h"
#include "storage/mongo/mongo_error.h"

namespace qc {

namespace {

// The driver's defaults for the time-outs a string may leave out.
constexpr int32_t kDefaultServerSelectionTimeoutMs = 30000;
constexpr int32_t kDefaultConnectTimeoutMs = 10000;
constexpr int32_t kDefaultSocketTimeoutMs = 300000;

// The driver's own log would write to stdout, which carries protocol
// messages in stdio mode, and could echo parts of the connection string;
// failures reach callers as error values instead.
void DiscardDriverLog(mongoc_log_level_t, const char*, const char*, void*) {}

void InitDriverOnce() {
  static std::once_flag once;
  std::call_once(once, [] {
    mongoc_log_set_handler(&DiscardDriverLog, nullptr);
    mongoc_init();
  });
}

// The password as written in the string (user:password@hosts), found without
// the driver so that even a string it refuses is scrubbed.
std::string RawPassword(const std::string& uri) {
  const size_t scheme = uri.find("://");
  const size_t start = scheme == std::string::npos ? 0 : scheme + 3;
  const size_t at = uri.rfind('@');
  if (at == std::string::npos || at < start) return {};
  const std::string userinfo = uri.substr(start, at - start);
  const size_t colon = userinfo.find(':');
  if (colon == std::string::npos) return {};
  return userinfo.substr(colon + 1);
}

std::string PercentDecode(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
      out += static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Masks the whole string and both spellings of its password.
std::string Scrub(std::string text, const std::string& uri, const std::string& password) {
  text = ScrubSecret(std::move(text), uri);
  text = ScrubSecret(std::move(text), password);
  text = ScrubSecret(std::move(text), PercentDecode(password));
  return text;
}

int32_t RemainingMillis(std::chrono::steady_clock::time_point deadline) {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
  return static_cast<int32_t>(std::clamp<int64_t>(left, 0, INT32_MAX));
}

// Lowers a time-out option of the string to `cap`. A value of 0 or less means
// "no limit" to the driver, so it is lowered too.
void CapOption(mongoc_uri_t* uri, const char* option, int32_t defaultValue, int32_t cap) {
  const int32_t current = mongoc_uri_get_option_as_int32(uri, option, defaultValue);
  if (current <= 0 || current > cap) mongoc_uri_set_option_as_int32(uri, option, cap);
}

}  // namespace

PooledClient::PooledClient(PooledClient&& other) noexcept
    : owner_(other.owner_), client_(other.client_), lock_(std::move(other.lock_)) {
  other.client_ = nullptr;
}

PooledClient::~PooledClient() {
  if (client_ != nullptr) owner_->Release(client_);
}

const std::string& PooledClient::database() const { return owner_->database(); }

MongoConnection::MongoConnection(mongoc_uri_t* uri, mongoc_client_pool_t* pool, std::string database,
                                 std::string password)
    : uri_(uri), pool_(pool), database_(std::move(database)), password_(std::move(password)) {}

MongoConnection::~MongoConnection() {
  (void)Disconnect();
  mongoc_uri_destroy(uri_);
}

Result<std::shared_ptr<MongoConnection>> MongoConnection::Connect(const std::string& uri,
                                                                   const std::string& database,
                                                                   std::chrono::steady_clock::time_point deadline) {
  InitDriverOnce();
  const std::string raw = RawPassword(uri);
  if (std::chrono::steady_clock::now() >= deadline) return Error("deadline exceeded before connecting");

  bson_error_t error;
  mongoc_uri_t* parsed = mongoc_uri_new_with_error(uri.c_str(), &error);
  if (parsed == nullptr) {
    return Error(Scrub("invalid connection string: " + MongoError(error).message(), uri, raw));
  }
  std::string password = raw;
  if (const char* p = mongoc_uri_get_password(parsed); p != nullptr && *p != '\0') password = p;

  mongoc_client_pool_t* pool = mongoc_client_pool_new_with_error(parsed, &error);
  if (pool == nullptr) {
    mongoc_uri_destroy(parsed);
    std::string message = Scrub("cannot create client: " + MongoError(error).message(), uri, raw);
    return Error(ScrubSecret(std::move(message), password));
  }
  mongoc_client_pool_set_error_api(pool, MONGOC_ERROR_API_VERSION_2);
  return std::shared_ptr<MongoConnection>(new MongoConnection(parsed, pool, database, password));
}

Status MongoConnection::Ping(std::chrono::steady_clock::time_point deadline) {
  const int32_t remaining = RemainingMillis(deadline);
  if (remaining <= 0) return Error("deadline exceeded before the ping");

  // A client of its own, from a copy of the string whose time-outs end at the
  // deadline: the pool's clients keep the string's settings for the requests.
  mongoc_uri_t* uri = mongoc_uri_copy(uri_);
  CapOption(uri, MONGOC_URI_SERVERSELECTIONTIMEOUTMS, kDefaultServerSelectionTimeoutMs, remaining);
  CapOption(uri, MONGOC_URI_CONNECTTIMEOUTMS, kDefaultConnectTimeoutMs, remaining);
  CapOption(uri, MONGOC_URI_SOCKETTIMEOUTMS, kDefaultSocketTimeoutMs, remaining);
  // Keep trying until the deadline, as the pool's clients would, instead of
  // giving up after the first failed attempt.
  if (!mongoc_uri_has_option(uri, MONGOC_URI_SERVERSELECTIONTRYONCE)) {
    mongoc_uri_set_option_as_bool(uri, MONGOC_URI_SERVERSELECTIONTRYONCE, false);
  }

  bson_error_t error;
  mongoc_client_t* client = mongoc_client_new_from_uri_with_error(uri, &error);
  mongoc_uri_destroy(uri);
  if (client == nullptr) return Error(Scrub(MongoError(error).message(), "", password_));
  mongoc_client_set_error_api(client, MONGOC_ERROR_API_VERSION_2);

  BsonPtr command = NewBson();
  BSON_APPEND_INT32(command.get(), "ping", 1);
  Reply reply;
  const bool ok = mongoc_client_command_simple(client, "admin", command.get(), mongoc_client_get_read_prefs(client),
                                               reply.get(), &error);
  mongoc_client_destroy(client);
  if (!ok) return Error(Scrub(MongoError(error).message(), "", password_));
  return Status::Ok();
}

Status MongoConnection::Disconnect() {
  std::unique_lock lock(lifetime_);
  if (pool_ != nullptr) {
    mongoc_client_pool_destroy(pool_);
    pool_ = nullptr;
  }
  return Status::Ok();
}

Result<PooledClient> MongoConnection::Acquire() const {
  std::shared_lock lock(lifetime_);
  if (pool_ == nullptr) return Error(ErrorCode::kUnavailable, "the MongoDB connection is closed");
  mongoc_client_t* client = mongoc_client_pool_pop(pool_);
  if (client == nullptr) return Error(ErrorCode::kUnavailable, "no MongoDB client available");
  return PooledClient(this, client, std::move(lock));
}

size_t MongoConnection::MaxPoolSize() const {
  constexpr int32_t kLibraryDefault = 100;
  const int32_t size = mongoc_uri_get_option_as_int32(uri_, MONGOC_URI_MAXPOOLSIZE, kLibraryDefault);
  return size > 0 ? static_cast<size_t>(size) : static_cast<size_t>(kLibraryDefault);
}

void MongoConnection::Release(mongoc_client_t* client) const { mongoc_client_pool_push(pool_, client); }

}  // namespace qc
