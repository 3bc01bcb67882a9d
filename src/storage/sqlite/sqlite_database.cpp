#include "sqlite_database.h"

#include <sqlite3.h>

#include <chrono>
#include <thread>

#include "logger.h"

namespace qc {
namespace {

// Each step brings the schema from version i to i + 1; kMigrations[0] builds
// a fresh file. A later release appends steps and raises kSchemaVersion; the
// steps already shipped never change.
//
// Natural order is insertion order: every table keeps an INTEGER PRIMARY KEY
// `seq` and reads order by it. Times are milliseconds since the Unix epoch
// (UTC). Texts that a record leaves out when empty are stored as ''; optional
// times as NULL; lists of texts as a BLOB (see the task store) or NULL.
// TODO items are rows of their own, keyed by their task and position, so one
// item changes without rewriting the task and a task reads in two range scans.
constexpr const char* kMigrations[] = {
    R"sql(
CREATE TABLE human_tasks (
  seq INTEGER PRIMARY KEY,
  task_id TEXT NOT NULL UNIQUE,
  prompt TEXT NOT NULL,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL,
  status TEXT NOT NULL,
  notes TEXT NOT NULL DEFAULT ''
);
CREATE TABLE agent_tasks (
  seq INTEGER PRIMARY KEY,
  task_id TEXT NOT NULL UNIQUE,
  human_task_id TEXT NOT NULL,
  agent_name TEXT NOT NULL,
  role TEXT NOT NULL,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL,
  status TEXT NOT NULL,
  notes TEXT NOT NULL DEFAULT '',
  context_summary TEXT NOT NULL DEFAULT '',
  files_modified BLOB,
  qdrant_collections BLOB,
  prior_work_summary TEXT NOT NULL DEFAULT '',
  prompt_notes TEXT NOT NULL DEFAULT '',
  prompt_notes_added_at INTEGER,
  prompt_notes_updated_at INTEGER
);
CREATE INDEX agent_tasks_by_agent_name ON agent_tasks (agent_name);
CREATE INDEX agent_tasks_by_human_task_id ON agent_tasks (human_task_id);
CREATE TABLE todo_items (
  task_seq INTEGER NOT NULL,
  position INTEGER NOT NULL,
  todo_id TEXT NOT NULL,
  description TEXT NOT NULL,
  status TEXT NOT NULL,
  created_at INTEGER NOT NULL,
  completed_at INTEGER,
  notes TEXT NOT NULL DEFAULT '',
  file_path TEXT NOT NULL DEFAULT '',
  function_name TEXT NOT NULL DEFAULT '',
  context_hint TEXT NOT NULL DEFAULT '',
  prompt_notes TEXT NOT NULL DEFAULT '',
  prompt_notes_added_at INTEGER,
  prompt_notes_updated_at INTEGER,
  PRIMARY KEY (task_seq, position)
) WITHOUT ROWID;
CREATE TABLE knowledge_entries (
  seq INTEGER PRIMARY KEY,
  entry_id TEXT NOT NULL UNIQUE,
  collection TEXT NOT NULL,
  text TEXT NOT NULL,
  metadata TEXT,
  created_at INTEGER NOT NULL
);
CREATE INDEX knowledge_entries_by_collection ON knowledge_entries (collection);
CREATE VIRTUAL TABLE knowledge_text USING fts5(
  text,
  content = 'knowledge_entries',
  content_rowid = 'seq',
  tokenize = 'porter unicode61 remove_diacritics 2'
);
CREATE TRIGGER knowledge_entries_insert AFTER INSERT ON knowledge_entries BEGIN
  INSERT INTO knowledge_text (rowid, text) VALUES (new.seq, new.text);
END;
CREATE TRIGGER knowledge_entries_delete AFTER DELETE ON knowledge_entries BEGIN
  INSERT INTO knowledge_text (knowledge_text, rowid, text) VALUES ('delete', old.seq, old.text);
END;
CREATE TRIGGER knowledge_entries_update AFTER UPDATE OF text ON knowledge_entries BEGIN
  INSERT INTO knowledge_text (knowledge_text, rowid, text) VALUES ('delete', old.seq, old.text);
  INSERT INTO knowledge_text (rowid, text) VALUES (new.seq, new.text);
END;
)sql",
};
static_assert(std::size(kMigrations) == SqliteDatabase::kSchemaVersion);

Result<int> ReadSchemaVersion(sqlite::Connection& conn) {
  Result<sqlite::Statement> stmt = conn.Prepare("PRAGMA user_version");
  if (!stmt.ok()) return stmt.error();
  Result<bool> row = stmt->Step();
  if (!row.ok()) return row.error();
  if (!*row) return Error("no result");
  return static_cast<int>(stmt->Int64(0));
}

Error NewerSchema(const std::string& path, int version) {
  return Error("the embedded store " + path + " has schema version " + std::to_string(version) +
               ", newer than the version " + std::to_string(SqliteDatabase::kSchemaVersion) +
               " this program understands; use a newer release");
}

// Switching to WAL needs a moment of exclusive access; when another process
// opens the same new file at the same time, one of them waits its turn.
Status EnableWal(sqlite::Connection& conn) {
  constexpr int kAttempts = 50;
  for (int attempt = 1;; ++attempt) {
    Status s = conn.Exec("PRAGMA journal_mode=WAL");
    if (s.ok()) return s;
    int code = sqlite3_extended_errcode(conn.handle()) & 0xFF;
    if ((code != SQLITE_BUSY && code != SQLITE_LOCKED) || attempt == kAttempts) return s;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

Status Migrate(sqlite::Connection& conn, const std::string& path) {
  // A file already at this version needs no write, so one that cannot be
  // written (a read-only file) still opens: reads work and writes are
  // answered with errors instead of the program refusing to start.
  Result<int> current = ReadSchemaVersion(conn);
  if (!current.ok()) return current.error().Wrap("failed to read the schema version");
  if (*current > SqliteDatabase::kSchemaVersion) return NewerSchema(path, *current);
  if (*current == SqliteDatabase::kSchemaVersion) return Status::Ok();

  // The version is read again inside the write transaction, so of two
  // processes opening a new file together exactly one builds the schema.
  Result<sqlite::Transaction> tx = sqlite::Transaction::BeginWrite(conn);
  if (!tx.ok()) return tx.error().Wrap("failed to lock the schema");
  Result<int> version = ReadSchemaVersion(conn);
  if (!version.ok()) return version.error().Wrap("failed to read the schema version");
  if (*version > SqliteDatabase::kSchemaVersion) return NewerSchema(path, *version);
  if (*version == SqliteDatabase::kSchemaVersion) return Status::Ok();
  for (int v = *version; v < SqliteDatabase::kSchemaVersion; ++v) {
    if (Status s = conn.Exec(kMigrations[v]); !s.ok()) {
      return s.error().Wrap("failed to bring the schema to version " + std::to_string(v + 1));
    }
  }
  if (Status s = conn.Exec("PRAGMA user_version = " + std::to_string(SqliteDatabase::kSchemaVersion)); !s.ok()) {
    return s.error().Wrap("failed to record the schema version");
  }
  if (Status s = tx->Commit(); !s.ok()) return s.error().Wrap("failed to commit the schema");
  return Status::Ok();
}

}  // namespace

Result<std::shared_ptr<SqliteDatabase>> SqliteDatabase::Open(const std::string& path) {
  return Open(path, Options{});
}

Result<std::shared_ptr<SqliteDatabase>> SqliteDatabase::Open(const std::string& path, const Options& options) {
  std::shared_ptr<SqliteDatabase> db(new SqliteDatabase(path, options));
  Result<Lease> lease = db->Acquire();
  if (!lease.ok()) return lease.error();
  sqlite::Connection& conn = **lease;
  if (options.readOnly) {
    Result<int> version = ReadSchemaVersion(conn);
    if (!version.ok()) return version.error().Wrap("failed to read the schema version");
    if (*version > kSchemaVersion) return NewerSchema(path, *version);
    if (*version < kSchemaVersion) {
      return Error("the embedded store " + path + " has schema version " + std::to_string(*version) +
                   " and cannot be upgraded when opened read-only");
    }
    return db;
  }
  if (Status s = EnableWal(conn); !s.ok()) return s.error().Wrap("failed to switch to the WAL journal");
  if (Status s = Migrate(conn, path); !s.ok()) return s.error();
  return db;
}

SqliteDatabase::~SqliteDatabase() = default;

Result<SqliteDatabase::Lease> SqliteDatabase::Acquire() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Once the file is known to be gone, reads would show data a restart
    // will not find and a new connection would open whatever is at the path
    // now: every call gets the error instead.
    if (moved_) return *moved_;
    if (!idle_.empty()) {
      std::unique_ptr<sqlite::Connection> conn = std::move(idle_.back());
      idle_.pop_back();
      return Lease(this, std::move(conn));
    }
  }
  sqlite::Connection::Options connOptions;
  connOptions.readOnly = options_.readOnly;
  connOptions.busyTimeoutMillis = options_.busyTimeoutMillis;
  Result<std::unique_ptr<sqlite::Connection>> conn = sqlite::Connection::Open(path_, connOptions);
  if (!conn.ok()) return conn.error().Wrap("failed to open " + path_);
  return Lease(this, std::move(*conn));
}

Result<SqliteDatabase::Lease> SqliteDatabase::AcquireForWrite() {
  std::unique_lock<std::mutex> turn(writeMu_);
  Result<Lease> lease = Acquire();
  if (!lease.ok()) return lease.error();
  lease->writeTurn_ = std::move(turn);
  return lease;
}

void SqliteDatabase::Release(std::unique_ptr<sqlite::Connection> conn) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (conn->movedError() && !moved_) {
      moved_ = conn->movedError();
      LOG_ERROR("Embedded store file moved", {{"error", moved_->message()}, {"path", path_}});
      for (auto& idle : idle_) idle->KeepJournalFilesOnClose();
      idle_.clear();
    }
    if (moved_) {
      conn->KeepJournalFilesOnClose();
      return;
    }
  }
  // A connection left inside a transaction (a bug elsewhere) would hold locks
  // for ever if reused; drop it instead.
  if (conn->InTransaction()) return;
  // SQLite opens a file it may not write (or whose shared-memory file it may
  // not write) read-only, and the connection stays so after the files become
  // writable again. Dropping it lets a later call open the file afresh, so
  // writes work again once the files allow them.
  if (!options_.readOnly && (conn->writeRefused() || sqlite3_db_readonly(conn->handle(), "main") == 1)) return;
  std::lock_guard<std::mutex> lock(mu_);
  idle_.push_back(std::move(conn));
}

SqliteDatabase::Lease::~Lease() {
  if (db_ != nullptr && conn_ != nullptr) db_->Release(std::move(conn_));
}

}  // namespace qc
