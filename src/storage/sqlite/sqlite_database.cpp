#include "storage/sqlite/sqlite_database.h"

#include <sys/stat.h>

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "log/logger.h"
#include "storage/sqlite/text_rank.h"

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
    // Version 2: the board's history, one row per change of a task, written
    // in the transaction of the change. Read by task (newest first) and, for
    // each agent, its latest change of one origin.
    R"sql(
CREATE TABLE task_events (
  seq INTEGER PRIMARY KEY,
  at INTEGER NOT NULL,
  task_id TEXT NOT NULL,
  todo_id TEXT NOT NULL DEFAULT '',
  agent_name TEXT NOT NULL DEFAULT '',
  kind TEXT NOT NULL,
  old_value TEXT NOT NULL DEFAULT '',
  new_value TEXT NOT NULL DEFAULT '',
  origin TEXT NOT NULL
);
CREATE INDEX task_events_by_task ON task_events (task_id, seq);
CREATE INDEX task_events_by_origin_agent ON task_events (origin, agent_name, seq);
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

// SQLite's process-wide settings, made once before the first connection
// (they can only be made before the library initialises; a process that
// initialised it already keeps its own). Memory statistics off: with them
// every allocation SQLite makes (and the library this program links has no
// lookaside, so a search makes hundreds) takes a global mutex to count
// bytes that nothing here reads; about 8% of a text search's instructions.
void ConfigureLibraryOnce() {
  static std::once_flag once;
  std::call_once(once, [] { (void)sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0); });
}

}  // namespace

Result<std::shared_ptr<SqliteDatabase>> SqliteDatabase::Open(const std::string& path) {
  return Open(path, Options{});
}

Result<std::shared_ptr<SqliteDatabase>> SqliteDatabase::Open(const std::string& path, const Options& options) {
  ConfigureLibraryOnce();
  std::shared_ptr<SqliteDatabase> db(new SqliteDatabase(path, options));
  Result<Lease> lease = db->Acquire();
  if (!lease.ok()) return lease.error();
  sqlite::Connection& conn = **lease;
  if (options.ReadOnly) {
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

SqliteDatabase::~SqliteDatabase() { Stop(); }

Result<std::unique_ptr<sqlite::Connection>> SqliteDatabase::OpenConnection() {
  sqlite::Connection::Options connOptions;
  connOptions.ReadOnly = options_.ReadOnly;
  connOptions.BusyTimeoutMillis = options_.BusyTimeoutMillis;
  Result<std::unique_ptr<sqlite::Connection>> conn = sqlite::Connection::Open(path_, connOptions);
  if (!conn.ok()) return conn.error().Wrap("failed to open " + path_);
  if (Status s = sqlite::RegisterTextRank((*conn)->handle()); !s.ok()) return s.error().Wrap("failed to open " + path_);
  return conn;
}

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
  // A file moved before any commit noticed must not be opened anew: a
  // connection on what is at the path now would take writes no restart of
  // this store's readers expects, or read another store.
  struct stat st {};
  const bool present = ::stat(path_.c_str(), &st) == 0;
  {
    std::lock_guard<std::mutex> lock(mu_);
    const std::pair<uint64_t, uint64_t> identity{st.st_dev, st.st_ino};
    if (fileIdentity_ && (!present || identity != *fileIdentity_)) {
      if (!moved_) {
        moved_ = sqlite::MovedFileError(path_, !present);
        LOG_ERROR("Embedded store file moved", {{"error", moved_->message()}, {"path", path_}});
      }
      return *moved_;
    }
  }
  Result<std::unique_ptr<sqlite::Connection>> conn = OpenConnection();
  if (!conn.ok()) return conn.error();
  {
    std::lock_guard<std::mutex> lock(mu_);
    struct stat opened {};
    if (!fileIdentity_ && ::stat(path_.c_str(), &opened) == 0) {
      fileIdentity_ = std::pair<uint64_t, uint64_t>{opened.st_dev, opened.st_ino};
    }
  }
  // Replaces SQLite's automatic checkpoint, which would run inside whichever
  // commit crosses the bound.
  if (!options_.ReadOnly) sqlite3_wal_hook((*conn)->handle(), &SqliteDatabase::OnWalCommit, this);
  return Lease(this, std::move(*conn));
}

// --- Group commit --------------------------------------------------------------

namespace {

// A bound on one batch, so the writer running it answers its own caller
// within a bounded time even under a steady stream of writers.
constexpr size_t kMaxBatch = 128;

Status RunStatementOnce(sqlite::Connection& conn, const char* sql) {
  Result<sqlite::Statement> stmt = conn.Prepare(sql);
  if (!stmt.ok()) return stmt.error();
  return stmt->Run();
}

// The operations of a batch whose changes were lost with its transaction
// (a failed commit, or SQLite abandoning the transaction after a failure
// such as a full disk) get the cause as their error.
void FailApplied(std::vector<Status*>& applied, const Error& error) {
  for (Status* result : applied) *result = error;
  applied.clear();
}

int64_t SteadyNowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

Status SqliteDatabase::Enqueue(PendingWrite&& self) {
  if (self.Own == nullptr) lastWriteNs_.store(SteadyNowNs(), std::memory_order_relaxed);
  std::unique_lock<std::mutex> lock(writeMu_);
  writers_.push_back(&self);
  self.Turn.wait(lock, [&] { return self.Done || writers_.front() == &self; });
  if (self.Done) return std::move(self.Result);

  // First in line: run everything queued so far, in arrival order, up to a
  // turn that is taken alone.
  batch_.clear();
  if (self.Own != nullptr) {
    batch_.push_back(&self);
    lock.unlock();
    self.Result = self.Run(self.Fn, *self.Own);
  } else {
    for (PendingWrite* w : writers_) {
      if (w->Own != nullptr || batch_.size() == kMaxBatch) break;
      batch_.push_back(w);
    }
    lock.unlock();
    RunBatch(batch_);
  }
  lock.lock();
  for (size_t i = 0; i < batch_.size(); ++i) {
    PendingWrite* w = writers_.front();
    writers_.pop_front();
    w->Done = true;
    // Under the lock: the waiter owns `w` and may return the moment it sees
    // `done`.
    if (w != &self) w->Turn.notify_one();
  }
  batch_.clear();
  if (!writers_.empty()) writers_.front()->Turn.notify_one();
  return std::move(self.Result);
}

size_t SqliteDatabase::queuedWrites() {
  std::lock_guard<std::mutex> lock(writeMu_);
  return writers_.size();
}

void SqliteDatabase::RunBatch(const std::vector<PendingWrite*>& batch) {
  Result<Lease> lease = Acquire();
  if (!lease.ok()) {
    for (PendingWrite* w : batch) w->Result = lease.error();
    return;
  }
  sqlite::Connection& conn = **lease;
  // One operation alone needs no savepoint: the transaction is its own.
  const bool savepoints = batch.size() > 1;
  std::vector<Status*> applied;
  applied.reserve(batch.size());
  std::optional<sqlite::Transaction> tx;

  for (size_t i = 0; i < batch.size(); ++i) {
    PendingWrite* w = batch[i];
    if (!tx) {
      // The lock that other processes' writers hold too, waited for once for
      // the whole batch.
      Result<sqlite::Transaction> begun = sqlite::Transaction::BeginWrite(conn);
      if (!begun.ok()) {
        for (size_t k = i; k < batch.size(); ++k) batch[k]->Result = begun.error();
        break;
      }
      tx.emplace(std::move(*begun));
    }
    Status s = savepoints ? RunStatementOnce(conn, "SAVEPOINT write") : Status::Ok();
    if (s.ok()) s = w->Run(w->Fn, conn);
    if (!conn.InTransaction()) {
      // SQLite gave the whole transaction up: the cause, in its own words,
      // for everyone whose changes went with it.
      const Error cause = sqlite::ErrorFrom(conn.handle(), sqlite3_extended_errcode(conn.handle()));
      w->Result = s.ok() ? Status(cause) : s;
      FailApplied(applied, cause);
      tx.reset();
      continue;
    }
    if (s.ok()) {
      if (savepoints) s = RunStatementOnce(conn, "RELEASE write");
      if (s.ok()) {
        applied.push_back(&w->Result);
        continue;
      }
    }
    w->Result = s;
    if (!savepoints) {
      tx.reset();  // rolls back this operation, the only one
      continue;
    }
    // Undo this operation alone and go on with the others.
    Status undone = RunStatementOnce(conn, "ROLLBACK TO write");
    if (undone.ok()) undone = RunStatementOnce(conn, "RELEASE write");
    if (!undone.ok()) {
      FailApplied(applied, undone.error());
      tx.reset();
    }
  }
  if (!tx) return;
  // Every operation that stands is acknowledged by this one commit.
  Status committed = tx->Commit();
  if (!committed.ok()) FailApplied(applied, committed.error());
}

// --- Checkpoints -------------------------------------------------------------

namespace {

// A checkpoint that could not copy every page is tried again this much later,
// a few times; then it waits for the next commit past the bound.
constexpr auto kCheckpointRetry = std::chrono::milliseconds(200);
constexpr int kCheckpointRetries = 25;
// Writes count as paused when none has arrived for this long; then the last
// pass of a checkpoint is likely to hold up nobody.
constexpr int64_t kPauseNs = 50'000'000;

struct PassResult {
  bool Ok = false;
  int WalPages = 0;  // the WAL's length when the pass began
  int Copied = 0;    // how much of it is now in the file
  bool Whole() const { return Ok && Copied == WalPages; }
};

// Copies what no reader still needs into the file, without waiting for
// readers or writers (another process's checkpoint makes it return busy).
// A pass syncs the WAL before copying, and the file only when it reaches the
// WAL's current end.
PassResult PassiveCheckpoint(sqlite::Connection& conn) {
  PassResult r;
  r.Ok = sqlite3_wal_checkpoint_v2(conn.handle(), nullptr, SQLITE_CHECKPOINT_PASSIVE, &r.WalPages, &r.Copied) ==
         SQLITE_OK;
  return r;
}

// Writes what the system still holds of one of the connection's files (the
// database with SQLITE_FCNTL_FILE_POINTER, its WAL with
// SQLITE_FCNTL_JOURNAL_POINTER) to the disk, through SQLite's own file
// object: a descriptor of this program's own on the same file would, once
// closed, drop the locks SQLite holds on it. Only moves work ahead of a sync
// SQLite makes anyway, so a failure is left for that sync to report.
void SyncAhead(sqlite::Connection& conn, int fileOp) {
  sqlite3_file* file = nullptr;
  if (sqlite3_file_control(conn.handle(), "main", fileOp, &file) != SQLITE_OK || file == nullptr ||
      file->pMethods == nullptr) {
    return;
  }
  (void)file->pMethods->xSync(file, SQLITE_SYNC_NORMAL);
}

}  // namespace

int SqliteDatabase::OnWalCommit(void* self, sqlite3*, const char*, int pages) {
  auto* db = static_cast<SqliteDatabase*>(self);
  db->walPages_.store(pages, std::memory_order_release);
  if (pages >= db->options_.WalCheckpointPages) db->RequestCheckpoint(pages >= db->options_.WalRestartPages);
  return SQLITE_OK;
}

void SqliteDatabase::RequestCheckpoint(bool pastRestartBound) {
  // Every commit past the bound calls here until the WAL starts over; one
  // request is enough, and one more once the WAL passes its restart bound,
  // which cuts short the wait between two tries.
  const bool first = !checkpointPending_.exchange(true, std::memory_order_acq_rel);
  const bool due = pastRestartBound && !restartDue_.exchange(true, std::memory_order_acq_rel);
  if (!first && !due) return;
  std::lock_guard<std::mutex> lock(checkpointMu_);
  if (checkpointer_.StopRequested()) return;
  checkpointWanted_ = true;
  if (!checkpointer_.Started()) {
    try {
      checkpointer_.Start([this] { CheckpointLoop(); });
    } catch (const std::system_error&) {
      // No thread to be had: the WAL grows until a later commit asks again.
      checkpointPending_.store(false, std::memory_order_release);
      restartDue_.store(false, std::memory_order_release);
    }
    return;
  }
  checkpointWake_.notify_one();
}

bool SqliteDatabase::WritesPaused() {
  return queuedWrites() == 0 && SteadyNowNs() - lastWriteNs_.load(std::memory_order_relaxed) >= kPauseNs;
}

// True when the whole WAL is in the file, so that the next commit starts it
// over.
bool SqliteDatabase::RunCheckpoint(sqlite::Connection& conn) {
  // No commit of this process since the pass began: the pass reached the
  // WAL's end and synced the file.
  auto reachedEnd = [this](const PassResult& pass) {
    return pass.Whole() && pass.WalPages >= walPages_.load(std::memory_order_acquire);
  };
  // First the bulk, while this process's writers go on.
  const PassResult bulk = PassiveCheckpoint(conn);
  if (reachedEnd(bulk)) return true;
  // Commits meanwhile left the WAL's end past what was copied, and a WAL
  // starts over only once all of it is in the file; under a steady stream of
  // writes it would never do so. So the rest is copied in a turn of the write
  // queue of its own, with every writer of this process waiting through its
  // two syncs (the WAL's, then the file's). Taken when writes have paused, or
  // when the WAL has grown past its bound; otherwise the WAL goes on growing
  // and the next try copies what was added meanwhile.
  if (!WritesPaused() && bulk.WalPages < options_.WalRestartPages && !restartDue_.load(std::memory_order_acquire)) {
    return false;
  }
  // What the turn's syncs have to write is made small first, with writers
  // going on: a second pass copies what came in during the first, then the
  // file gets the pages that the passes copied (a pass that falls short of
  // the WAL's end leaves them to the system) and the WAL what came in since.
  const PassResult second = PassiveCheckpoint(conn);
  if (reachedEnd(second)) return true;
  SyncAhead(conn, SQLITE_FCNTL_FILE_POINTER);
  SyncAhead(conn, SQLITE_FCNTL_JOURNAL_POINTER);
  bool whole = false;
  auto rest = [&](sqlite::Connection& own) -> Status {
    whole = PassiveCheckpoint(own).Whole();
    return Status::Ok();
  };
  Status ignored = Enqueue(PendingWrite(&rest, [](void* f, sqlite::Connection& own) -> Status {
    return (*static_cast<decltype(rest)*>(f))(own);
  }, &conn));
  (void)ignored;
  return whole;
}

void SqliteDatabase::CheckpointLoop() {
  std::unique_ptr<sqlite::Connection> conn;
  int retries = 0;
  std::unique_lock<std::mutex> lock(checkpointMu_);
  while (true) {
    checkpointWake_.wait(lock, [this] { return checkpointer_.StopRequested() || checkpointWanted_; });
    if (checkpointer_.StopRequested()) return;
    checkpointWanted_ = false;
    lock.unlock();
    // A connection of its own, so a checkpoint never waits for a request's
    // connection nor holds one back.
    if (conn == nullptr) {
      Result<std::unique_ptr<sqlite::Connection>> opened = OpenConnection();
      if (opened.ok()) conn = std::move(*opened);
    }
    const bool whole = conn != nullptr && RunCheckpoint(*conn);
    if (whole) {
      checkpoints_.fetch_add(1, std::memory_order_relaxed);
      restartDue_.store(false, std::memory_order_release);
    }
    lock.lock();
    if (!whole && retries < kCheckpointRetries) {
      // Fell short (writes went on, a reader still needed old pages, another
      // process was checkpointing): try again shortly, whether or not more
      // commits come, or as soon as the WAL passes its restart bound.
      ++retries;
      checkpointWake_.wait_for(lock, kCheckpointRetry,
                               [this] { return checkpointer_.StopRequested() || checkpointWanted_; });
      checkpointWanted_ = true;
      continue;
    }
    retries = 0;
    // From here on the next commit past the bound asks again.
    checkpointPending_.store(false, std::memory_order_release);
  }
}

void SqliteDatabase::Stop() { checkpointer_.Stop(); }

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
  if (!options_.ReadOnly && (conn->writeRefused() || sqlite3_db_readonly(conn->handle(), "main") == 1)) return;
  std::lock_guard<std::mutex> lock(mu_);
  idle_.push_back(std::move(conn));
}

SqliteDatabase::Lease::~Lease() {
  if (db_ != nullptr && conn_ != nullptr) db_->Release(std::move(conn_));
}

}  // namespace qc
