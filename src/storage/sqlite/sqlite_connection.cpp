#include "storage/sqlite/sqlite_connection.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <chrono>
#include <string>
#include <thread>

namespace qc::sqlite {

namespace {

// The only use of the commit hook is refusing commits into a moved file.
bool CommitRefusedAsMoved(sqlite3* db, int rc) {
  return db != nullptr && (rc & 0xFF) == SQLITE_CONSTRAINT &&
         sqlite3_extended_errcode(db) == SQLITE_CONSTRAINT_COMMITHOOK;
}

Error MovedFileErrorOf(sqlite3* db) {
  const char* path = sqlite3_db_filename(db, "main");
  struct stat st {};
  const bool gone = path == nullptr || ::stat(path, &st) != 0;
  return MovedFileError(path != nullptr ? path : "", gone);
}

// The kind of an SQLite failure: a file that another process holds locked
// past the busy timeout, or that cannot be opened now, may serve a later
// try; every other failure is the store's fault.
ErrorCode CodeOf(int rc) {
  switch (rc & 0xFF) {
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
    case SQLITE_CANTOPEN:
      return ErrorCode::kUnavailable;
    default:
      return ErrorCode::kInternal;
  }
}

}  // namespace

Error MovedFileError(const std::string& path, bool gone) {
  return Error(std::string("the store file ") + path +
               (gone ? " was deleted or renamed" : " was replaced by another file") +
               " while the server was running; nothing more is written to it until a restart opens the file "
               "now at that path");
}

Error ErrorFrom(sqlite3* db, int rc) {
  if (CommitRefusedAsMoved(db, rc)) return MovedFileErrorOf(db);
  const ErrorCode code = CodeOf(rc);
  // sqlite3_errmsg describes the connection's latest failure, which is more
  // specific ("no such table: x") than the generic text of the code; use it
  // only when it belongs to this failure.
  if (db != nullptr && (sqlite3_extended_errcode(db) & 0xFF) == (rc & 0xFF)) {
    return Error(code, sqlite3_errmsg(db));
  }
  return Error(code, sqlite3_errstr(rc));
}

// --- Statement ---------------------------------------------------------------

Statement::Statement(sqlite3* db, sqlite3_stmt* stmt, bool* inUse, bool* writeRefused)
    : db_(db), stmt_(stmt), inUse_(inUse), writeRefused_(writeRefused) {}

Statement::Statement(Statement&& other) noexcept
    : db_(other.db_),
      stmt_(other.stmt_),
      inUse_(other.inUse_),
      writeRefused_(other.writeRefused_),
      bindError_(other.bindError_) {
  other.stmt_ = nullptr;
  other.inUse_ = nullptr;
}

Statement::~Statement() {
  if (stmt_ == nullptr) return;
  if (inUse_ != nullptr) {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
    *inUse_ = false;
  } else {
    sqlite3_finalize(stmt_);
  }
}

// A failed bind is remembered and reported by the next Step, so call sites
// can chain binds without checking each one.
Statement& Statement::Bind(int index, std::string_view text) {
  // SQLITE_TRANSIENT: SQLite copies the bytes, so temporaries are fine.
  int rc = sqlite3_bind_text64(stmt_, index, text.empty() ? "" : text.data(), text.size(), SQLITE_TRANSIENT,
                               SQLITE_UTF8);
  if (rc != SQLITE_OK && bindError_ == 0) bindError_ = rc;
  return *this;
}

Statement& Statement::Bind(int index, int64_t value) {
  int rc = sqlite3_bind_int64(stmt_, index, value);
  if (rc != SQLITE_OK && bindError_ == 0) bindError_ = rc;
  return *this;
}

Statement& Statement::Bind(int index, std::optional<int64_t> value) {
  return value ? Bind(index, *value) : BindNull(index);
}

Statement& Statement::BindNull(int index) {
  int rc = sqlite3_bind_null(stmt_, index);
  if (rc != SQLITE_OK && bindError_ == 0) bindError_ = rc;
  return *this;
}

Statement& Statement::BindBlob(int index, std::string_view bytes) {
  int rc = sqlite3_bind_blob64(stmt_, index, bytes.empty() ? "" : bytes.data(), bytes.size(), SQLITE_TRANSIENT);
  if (rc != SQLITE_OK && bindError_ == 0) bindError_ = rc;
  return *this;
}

Result<bool> Statement::Step() {
  if (bindError_ != 0) return ErrorFrom(db_, bindError_);
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  if ((rc & 0xFF) == SQLITE_READONLY) *writeRefused_ = true;
  return ErrorFrom(db_, rc);
}

Status Statement::Run() {
  while (true) {
    Result<bool> row = Step();
    if (!row.ok()) return row.error();
    if (!*row) return Status::Ok();
  }
}

bool Statement::IsNull(int column) const { return sqlite3_column_type(stmt_, column) == SQLITE_NULL; }

int64_t Statement::Int64(int column) const { return sqlite3_column_int64(stmt_, column); }

double Statement::Double(int column) const { return sqlite3_column_double(stmt_, column); }

std::optional<int64_t> Statement::OptionalInt64(int column) const {
  if (IsNull(column)) return std::nullopt;
  return Int64(column);
}

std::string Statement::Text(int column) const {
  const unsigned char* p = sqlite3_column_text(stmt_, column);
  if (p == nullptr) return {};
  // Length from SQLite, not strlen: a stored text may hold NUL characters.
  return std::string(reinterpret_cast<const char*>(p), static_cast<size_t>(sqlite3_column_bytes(stmt_, column)));
}

std::string_view Statement::TextView(int column) const {
  const unsigned char* p = sqlite3_column_text(stmt_, column);
  if (p == nullptr) return {};
  return std::string_view(reinterpret_cast<const char*>(p), static_cast<size_t>(sqlite3_column_bytes(stmt_, column)));
}

std::string Statement::Blob(int column) const {
  const void* p = sqlite3_column_blob(stmt_, column);
  if (p == nullptr) return {};
  return std::string(static_cast<const char*>(p), static_cast<size_t>(sqlite3_column_bytes(stmt_, column)));
}

// --- Connection --------------------------------------------------------------

Result<std::unique_ptr<Connection>> Connection::Open(const std::string& path, const Options& options) {
  sqlite3* db = nullptr;
  // NOMUTEX: a connection is only ever used by one thread at a time, so
  // SQLite's per-connection mutex would be pure overhead.
  int flags = SQLITE_OPEN_NOMUTEX | (options.ReadOnly ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    Error err = db != nullptr ? ErrorFrom(db, rc) : Error(CodeOf(rc), sqlite3_errstr(rc));
    sqlite3_close_v2(db);
    return err;
  }
  sqlite3_extended_result_codes(db, 1);
  sqlite3_busy_timeout(db, options.BusyTimeoutMillis);
  std::unique_ptr<Connection> conn(new Connection(db, options.BusyTimeoutMillis));
  // NORMAL is safe with WAL (no corruption on power loss, at worst the last
  // commits are lost) and saves an fsync per transaction.
  if (!options.ReadOnly) {
    sqlite3_commit_hook(db, &Connection::RefuseCommitIfMoved, conn.get());
    if (Status s = conn->Exec("PRAGMA synchronous=NORMAL"); !s.ok()) return s.error();
    // A request never checkpoints: the one that crosses SQLite's bound
    // would copy the WAL into the file (and sync it) before it could answer.
    // The owner checkpoints in the background instead.
    sqlite3_wal_autocheckpoint(db, 0);
  }
  return conn;
}

int Connection::RefuseCommitIfMoved(void* self) {
  // A file deleted, renamed or replaced under the program keeps taking
  // writes that no restart will see; refusing the commit (SQLite rolls it
  // back) is what keeps them from being acknowledged. One stat() per commit.
  auto* conn = static_cast<Connection*>(self);
  int moved = 0;
  if (sqlite3_file_control(conn->db_, "main", SQLITE_FCNTL_HAS_MOVED, &moved) != SQLITE_OK || moved == 0) return 0;
  conn->movedError_ = MovedFileErrorOf(conn->db_);
  return 1;
}

void Connection::KeepJournalFilesOnClose() {
  int persist = 1;
  sqlite3_file_control(db_, "main", SQLITE_FCNTL_PERSIST_WAL, &persist);
}

Connection::~Connection() {
  for (auto& [sql, cached] : cache_) sqlite3_finalize(cached.Stmt);
  sqlite3_close_v2(db_);
}

Result<Statement> Connection::Prepare(const char* sql) {
  CachedStatement& slot = cache_[sql];
  if (slot.Stmt != nullptr && !slot.InUse) {
    slot.InUse = true;
    return Statement(db_, slot.Stmt, &slot.InUse, &writeRefused_);
  }
  sqlite3_stmt* stmt = nullptr;
  // The cached copy is kept for the connection's life; PERSISTENT tells
  // SQLite so. A statement already borrowed (nested use of the same SQL) gets
  // a one-off copy instead.
  bool cache = slot.Stmt == nullptr;
  int rc = sqlite3_prepare_v3(db_, sql, -1, cache ? SQLITE_PREPARE_PERSISTENT : 0, &stmt, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return ErrorFrom(db_, rc);
  }
  if (!cache) return Statement(db_, stmt, nullptr, &writeRefused_);
  slot.Stmt = stmt;
  slot.InUse = true;
  return Statement(db_, stmt, &slot.InUse, &writeRefused_);
}

Status Connection::Exec(const std::string& sql) {
  char* message = nullptr;
  int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &message);
  if (rc == SQLITE_OK) return Status::Ok();
  if ((rc & 0xFF) == SQLITE_READONLY) writeRefused_ = true;
  if (CommitRefusedAsMoved(db_, rc)) {
    sqlite3_free(message);
    return MovedFileErrorOf(db_);
  }
  Error err(message != nullptr ? message : sqlite3_errstr(rc));
  sqlite3_free(message);
  return err;
}

int64_t Connection::Changes() const { return sqlite3_changes64(db_); }

int64_t Connection::LastInsertRowId() const { return sqlite3_last_insert_rowid(db_); }

bool Connection::InTransaction() const { return sqlite3_get_autocommit(db_) == 0; }

// --- Transaction -------------------------------------------------------------

namespace {

// The busy timeout already waits for a lock; these retries cover the cases it
// does not (a busy error returned at once, e.g. during WAL recovery by
// another process). They end with the busy timeout: a lock held for longer
// than that is reported then, not after several more full waits.
constexpr int kBeginAttempts = 5;

Status BeginWithRetry(Connection& conn, const char* sql) {
  Result<Statement> stmt = conn.Prepare(sql);
  if (!stmt.ok()) return stmt.error();
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::milliseconds(conn.busyTimeoutMillis());
  for (int attempt = 1;; ++attempt) {
    Status s = stmt->Run();
    if (s.ok()) return s;
    int code = sqlite3_extended_errcode(conn.handle()) & 0xFF;
    if ((code != SQLITE_BUSY && code != SQLITE_LOCKED) || attempt == kBeginAttempts ||
        std::chrono::steady_clock::now() >= giveUp) {
      return s;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10 * attempt));
  }
}

}  // namespace

Result<Transaction> Transaction::BeginWrite(Connection& conn) {
  if (Status s = BeginWithRetry(conn, "BEGIN IMMEDIATE"); !s.ok()) return s.error();
  return Transaction(&conn);
}

Result<Transaction> Transaction::BeginRead(Connection& conn) {
  if (Status s = BeginWithRetry(conn, "BEGIN"); !s.ok()) return s.error();
  return Transaction(&conn);
}

Transaction::Transaction(Transaction&& other) noexcept : conn_(other.conn_) { other.conn_ = nullptr; }

Transaction::~Transaction() {
  // SQLite may already have rolled back by itself after some errors (e.g.
  // SQLITE_FULL); only roll back what is still open.
  if (conn_ != nullptr && conn_->InTransaction()) {
    Status ignored = conn_->Exec("ROLLBACK");
    (void)ignored;
  }
}

Status Transaction::Commit() {
  Connection* conn = conn_;
  Result<Statement> stmt = conn->Prepare("COMMIT");
  if (!stmt.ok()) return stmt.error();
  Status s = stmt->Run();
  // A failed COMMIT leaves the transaction open; the destructor rolls it back.
  if (s.ok()) conn_ = nullptr;
  return s;
}

}  // namespace qc::sqlite
