#pragma once

#include <chrono>
#include <memory>
#include <shared_mutex>
#include <string>

#include <mongoc/mongoc.h>

#include "common/result.h"

namespace qc {

class MongoConnection;

// A client borrowed from the pool for the length of one store call. It goes
// back to the pool when this object dies; while any is out, Disconnect waits.
class PooledClient {
 public:
  PooledClient(PooledClient&& other) noexcept;
  PooledClient& operator=(PooledClient&&) = delete;
  PooledClient(const PooledClient&) = delete;
  PooledClient& operator=(const PooledClient&) = delete;
  ~PooledClient();

  mongoc_client_t* get() const { return client_; }
  const std::string& database() const;

 private:
  friend class MongoConnection;
  PooledClient(const MongoConnection* owner, mongoc_client_t* client, std::shared_lock<std::shared_mutex> lock)
      : owner_(owner), client_(client), lock_(std::move(lock)) {}

  const MongoConnection* owner_;
  mongoc_client_t* client_;
  std::shared_lock<std::shared_mutex> lock_;
};

// One MongoDB deployment and database, reached through a pool of clients so
// that concurrent requests each get their own (a mongoc_client_t is not
// thread-safe). Created once at start-up and shared by both stores.
class MongoConnection {
 public:
  // Parses the connection string and builds the pool. A mongodb+srv string is
  // resolved here. Nothing is sent to a server yet; Ping does that. Only the
  // options in the string apply. No message ever contains the password.
  static Result<std::shared_ptr<MongoConnection>> Connect(const std::string& uri, const std::string& database,
                                                          std::chrono::steady_clock::time_point deadline);

  ~MongoConnection();
  MongoConnection(const MongoConnection&) = delete;
  MongoConnection& operator=(const MongoConnection&) = delete;

  // Runs the ping command with the default read preference, giving up at the
  // deadline even when the string asks for longer time-outs.
  Status Ping(std::chrono::steady_clock::time_point deadline);

  // Closes every connection. Waits for borrowed clients to come back; later
  // borrows fail.
  Status Disconnect();

  // A client for one call, or an error after Disconnect.
  Result<PooledClient> Acquire() const;

  const std::string& database() const { return database_; }

  // How many clients the pool lends at once: the string's maxPoolSize, or the
  // client library's default of 100. More concurrent calls than this would
  // only queue for a client.
  size_t MaxPoolSize() const;

 private:
  MongoConnection(mongoc_uri_t* uri, mongoc_client_pool_t* pool, std::string database, std::string password);

  friend class PooledClient;
  void Release(mongoc_client_t* client) const;

  mongoc_uri_t* uri_;
  mongoc_client_pool_t* pool_;
  std::string database_;
  std::string password_;  // only to scrub it from messages
  mutable std::shared_mutex lifetime_;
};

}  // namespace qc
