#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "common/result.h"

struct sqlite3;
struct sqlite3_stmt;

namespace qc::sqlite {

// The one place where SQLite's result codes become Errors. The message is
// SQLite's own text for the failure (e.g. "attempt to write a readonly
// database"), so callers can wrap it with their "failed to ...: " prefix.
Error ErrorFrom(sqlite3* db, int rc);

// The failure of every call once the store file at `path` was deleted or
// renamed (`gone`) or replaced while the program ran.
Error MovedFileError(const std::string& path, bool gone);

// A prepared statement borrowed from a Connection's cache. Bindings are
// 1-based, columns 0-based, as in SQLite. Destroying it resets the statement
// and returns it to the cache, so a borrowed statement never holds a read
// snapshot open after its owner is done with it.
class Statement {
 public:
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&&) = delete;
  Statement(const Statement&) = delete;
  ~Statement();

  Statement& Bind(int index, std::string_view text);
  Statement& Bind(int index, int64_t value);
  Statement& Bind(int index, std::optional<int64_t> value);  // absent -> NULL
  Statement& BindNull(int index);
  Statement& BindBlob(int index, std::string_view bytes);

  // true when a row is ready, false when the statement is done.
  Result<bool> Step();
  // Steps to the end, for statements that return no rows.
  Status Run();

  bool IsNull(int column) const;
  int64_t Int64(int column) const;
  double Double(int column) const;
  std::optional<int64_t> OptionalInt64(int column) const;  // NULL -> absent
  std::string Text(int column) const;                      // NULL -> ""
  std::string Blob(int column) const;                      // NULL -> ""
  // The text without a copy, valid until the next Step or the statement's
  // end; NULL -> "".
  std::string_view TextView(int column) const;

 private:
  friend class Connection;
  Statement(sqlite3* db, sqlite3_stmt* stmt, bool* inUse, bool* writeRefused);

  sqlite3* db_;
  sqlite3_stmt* stmt_;
  bool* inUse_;  // the cache slot's flag; null for a one-off statement
  bool* writeRefused_;  // the connection's flag, set when SQLite refuses a write
  int bindError_ = 0;
};

// One SQLite connection with its prepared statements. A connection is used by
// one thread at a time; SqliteDatabase hands them out.
class Connection {
 public:
  struct Options {
    bool ReadOnly = false;
    int BusyTimeoutMillis = 5000;
  };

  static Result<std::unique_ptr<Connection>> Open(const std::string& path, const Options& options);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // `sql` must outlive the connection (a string literal): it keys the cache.
  Result<Statement> Prepare(const char* sql);
  // Runs one or more statements without caching (schema, pragmas).
  Status Exec(const std::string& sql);
  // Rows changed by the latest INSERT/UPDATE/DELETE on this connection.
  int64_t Changes() const;
  int64_t LastInsertRowId() const;
  bool InTransaction() const;
  // How long a statement waits for another connection's lock.
  int busyTimeoutMillis() const { return busyTimeoutMillis_; }
  // True once SQLite has refused a write because the file (or its shared
  // memory file) could not be written when the connection opened it; such a
  // connection keeps refusing even after the files become writable.
  bool writeRefused() const { return writeRefused_; }
  // Set once a commit was refused because the database file had been
  // deleted, renamed or replaced since the connection opened it: the error
  // the refused call got, naming the file and what happened to it.
  const std::optional<Error>& movedError() const { return movedError_; }
  // Closing the last connection to a database deletes its WAL and shared
  // memory files by name. Once the database file has moved, those names may
  // belong to the database now at the path (a server started since), so a
  // connection to the moved file must leave them alone.
  void KeepJournalFilesOnClose();
  sqlite3* handle() const { return db_; }

 private:
  Connection(sqlite3* db, int busyTimeoutMillis) : db_(db), busyTimeoutMillis_(busyTimeoutMillis) {}
  static int RefuseCommitIfMoved(void* self);

  struct CachedStatement {
    sqlite3_stmt* Stmt = nullptr;
    bool InUse = false;
  };
  sqlite3* db_;
  const int busyTimeoutMillis_;
  bool writeRefused_ = false;
  std::optional<Error> movedError_;
  std::unordered_map<const char*, CachedStatement> cache_;
};

// A transaction on one connection; rolled back on destruction unless
// committed, so every early return leaves the database as it was.
class Transaction {
 public:
  // BEGIN IMMEDIATE: takes the write lock up front, so the transaction never
  // has to upgrade a read snapshot (which SQLite refuses with SQLITE_BUSY
  // without waiting when another writer got there first). A busy database is
  // waited for by the busy timeout; a begin refused at once is retried a few
  // times within that same time.
  static Result<Transaction> BeginWrite(Connection& conn);
  // BEGIN (deferred): one consistent snapshot for several reads.
  static Result<Transaction> BeginRead(Connection& conn);

  Transaction(Transaction&& other) noexcept;
  Transaction& operator=(Transaction&&) = delete;
  ~Transaction();

  Status Commit();

 private:
  explicit Transaction(Connection* conn) : conn_(conn) {}
  Connection* conn_;
};

}  // namespace qc::sqlite
