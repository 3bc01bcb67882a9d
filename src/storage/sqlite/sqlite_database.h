#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "result.h"
#include "sqlite_connection.h"

namespace qc {

// The embedded store's database file. Open() creates the file and its schema
// (or migrates an older one), switches it to WAL so readers never wait for
// the writer, and refuses a file written by a newer release.
//
// Safe for concurrent use: each thread borrows a connection of its own for the
// length of one store operation (Acquire), with that connection's prepared
// statements kept between operations. Several processes may open the same
// file; SQLite's locks serialise their writes, and every connection waits up
// to the busy timeout for a lock before giving up.
class SqliteDatabase {
 public:
  // The schema this program reads and writes, kept in PRAGMA user_version.
  static constexpr int kSchemaVersion = 1;

  struct Options {
    // Opens without write access: nothing is created or migrated, and every
    // write fails. For inspecting a file that must not change.
    bool readOnly = false;
    int busyTimeoutMillis = 5000;
  };

  static Result<std::shared_ptr<SqliteDatabase>> Open(const std::string& path);
  static Result<std::shared_ptr<SqliteDatabase>> Open(const std::string& path, const Options& options);

  ~SqliteDatabase();
  SqliteDatabase(const SqliteDatabase&) = delete;
  SqliteDatabase& operator=(const SqliteDatabase&) = delete;

  // A connection borrowed by one thread; it goes back to the database's idle
  // list when the lease ends. Leases must end before the database does.
  class Lease {
   public:
    Lease(Lease&& other) noexcept
        : db_(other.db_), conn_(std::move(other.conn_)), writeTurn_(std::move(other.writeTurn_)) {
      other.db_ = nullptr;
    }
    Lease& operator=(Lease&&) = delete;
    ~Lease();
    sqlite::Connection& operator*() const { return *conn_; }
    sqlite::Connection* operator->() const { return conn_.get(); }

   private:
    friend class SqliteDatabase;
    Lease(SqliteDatabase* db, std::unique_ptr<sqlite::Connection> conn) : db_(db), conn_(std::move(conn)) {}
    SqliteDatabase* db_;
    std::unique_ptr<sqlite::Connection> conn_;
    std::unique_lock<std::mutex> writeTurn_;  // held by leases for writing; let go last
  };

  // An idle connection, or a new one when every connection is in use (so
  // there are at most as many as there were concurrent callers).
  Result<Lease> Acquire();

  // As Acquire, for an operation that writes: the lease also holds this
  // database's write turn until it ends. SQLite lets one writer in at a time
  // and makes the others wait in its busy handler, which sleeps a
  // millisecond or more at every collision; writers in this process take
  // turns on a mutex instead and never collide. Writers in other processes
  // still wait out the busy timeout.
  Result<Lease> AcquireForWrite();

  const std::string& path() const { return path_; }

 private:
  SqliteDatabase(std::string path, const Options& options) : path_(std::move(path)), options_(options) {}
  void Release(std::unique_ptr<sqlite::Connection> conn);

  const std::string path_;
  const Options options_;
  std::mutex mu_;
  std::vector<std::unique_ptr<sqlite::Connection>> idle_;
  std::optional<Error> moved_;  // set for good once a commit found the file moved
  std::mutex writeMu_;
};

}  // namespace qc
