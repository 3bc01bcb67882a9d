#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "common/result.h"
#include "common/stoppable_thread.h"
#include "storage/sqlite/sqlite_connection.h"

namespace qc {

// The embedded store's database file. Open() creates the file and its schema
// (or migrates an older one), switches it to WAL so readers never wait for
// the writer, and refuses a file written by a newer release.
//
// Safe for concurrent use: each thread borrows a connection of its own for the
// length of one store operation (Acquire), with that connection's prepared
// statements kept between operations; writes in this process share commits
// (Write). Several processes may open the same file; SQLite's locks serialise
// their writes, and every connection waits up to the busy timeout for a lock
// before giving up. Each process checkpoints the WAL on a thread of its own,
// never inside a request. Copying the WAL into the file goes on beside the
// writers; the WAL starts over only once a checkpoint has copied all of it,
// which under a steady stream of writes takes a last pass in a turn of the
// write queue, with every writer of this process waiting. That turn costs two
// syncs, so it is taken only when writes have paused or the WAL has grown
// past its bound (Options).
class SqliteDatabase {
 public:
  // The schema this program reads and writes, kept in PRAGMA user_version.
  static constexpr int kSchemaVersion = 2;

  struct Options {
    // Opens without write access: nothing is created or migrated, and every
    // write fails. For inspecting a file that must not change.
    bool ReadOnly = false;
    int BusyTimeoutMillis = 5000;
    // The WAL's bounds, in pages. Past WalCheckpointPages the background
    // thread copies the WAL into the file while writers go on; the WAL starts
    // over once writes pause, and past WalRestartPages even under a steady
    // stream of writes. It stays near WalRestartPages plus what is written
    // during one checkpoint.
    int WalCheckpointPages = 1000;
    int WalRestartPages = 8000;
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
    Lease(Lease&& other) noexcept : db_(other.db_), conn_(std::move(other.conn_)) { other.db_ = nullptr; }
    Lease& operator=(Lease&&) = delete;
    ~Lease();
    sqlite::Connection& operator*() const { return *conn_; }
    sqlite::Connection* operator->() const { return conn_.get(); }

   private:
    friend class SqliteDatabase;
    Lease(SqliteDatabase* db, std::unique_ptr<sqlite::Connection> conn) : db_(db), conn_(std::move(conn)) {}
    SqliteDatabase* db_;
    std::unique_ptr<sqlite::Connection> conn_;
  };

  // An idle connection, or a new one when every connection is in use (so
  // there are at most as many as there were concurrent callers). For reads;
  // writes go through Write.
  Result<Lease> Acquire();

  // Runs `op` inside a write transaction and returns once the transaction
  // that holds its changes is committed (or once it failed). Writers that
  // arrive while a commit is under way queue up, and the first of them runs
  // the whole queue in one transaction, in arrival order, each operation in
  // a savepoint of its own: an operation that fails is rolled back alone and
  // its caller gets its own error; the others share one WAL commit. A writer
  // that finds nobody ahead of it runs its operation at once, on its own
  // thread. `op` must not call Write itself, and must not throw.
  //
  // Writers in other processes take their turn through SQLite's lock, waited
  // for up to the busy timeout.
  template <typename Op>
  Status Write(Op&& op) {
    return Enqueue(PendingWrite(const_cast<void*>(static_cast<const void*>(&op)),
                              [](void* f, sqlite::Connection& conn) -> Status {
      return (*static_cast<std::remove_reference_t<Op>*>(f))(conn);
    }));
  }

  // Write, for a store operation with its own wording: `op` returns its
  // errors as its caller should see them; a failure of the transaction
  // around it reads "<beginFailed>: <cause>" when the operation never ran
  // (the write lock could not be had) and "<commitFailed>: <cause>" when it
  // ran but its changes could not be committed.
  template <typename Op>
  Status Write(const char* beginFailed, const char* commitFailed, Op&& op) {
    bool ran = false;
    Status own;
    Status s = Write([&](sqlite::Connection& conn) -> Status {
      ran = true;
      own = op(conn);
      return own;
    });
    if (s.ok() || !own.ok()) return s;
    return s.error().Wrap(ran ? commitFailed : beginFailed);
  }

  // How many writers are queued, the one running a batch included.
  size_t queuedWrites();

  // Ends the background checkpoints: runs none after this returns. Writes
  // still work, and the WAL is checkpointed when the last connection to the
  // file closes. Called by the destructor too; safe to call more than once.
  void Stop();

  // Background checkpoints so far in this process that copied the whole WAL
  // into the file (after which the next write starts the WAL over).
  uint64_t checkpoints() const { return checkpoints_.load(std::memory_order_relaxed); }

  const std::string& path() const { return path_; }

 private:
  struct PendingWrite {
    PendingWrite(void* fn, Status (*run)(void*, sqlite::Connection&), sqlite::Connection* own = nullptr)
        : Fn(fn), Run(run), Own(own) {}
    void* Fn;
    Status (*Run)(void*, sqlite::Connection&);
    // Set for a turn taken alone, outside any transaction, on this
    // connection: no writer of this process runs meanwhile.
    sqlite::Connection* Own;
    Status Result = Status::Ok();
    bool Done = false;
    std::condition_variable Turn;
  };

  SqliteDatabase(std::string path, const Options& options) : path_(std::move(path)), options_(options) {}
  Result<std::unique_ptr<sqlite::Connection>> OpenConnection();
  void Release(std::unique_ptr<sqlite::Connection> conn);
  Status Enqueue(PendingWrite&& self);
  void RunBatch(const std::vector<PendingWrite*>& batch);
  static int OnWalCommit(void* self, sqlite3* db, const char* schema, int pages);
  void RequestCheckpoint(bool pastRestartBound);
  void CheckpointLoop();
  bool RunCheckpoint(sqlite::Connection& conn);
  bool WritesPaused();

  const std::string path_;
  const Options options_;
  std::mutex mu_;
  std::vector<std::unique_ptr<sqlite::Connection>> idle_;
  std::optional<Error> moved_;  // set for good once a commit found the file moved
  // The device and inode of the file the first connection opened: a later
  // connection must open that same file, not whatever is at the path now.
  std::optional<std::pair<uint64_t, uint64_t>> fileIdentity_;

  // The queue of writers, first in line first; the first is the one running
  // a batch (or about to).
  std::mutex writeMu_;
  std::deque<PendingWrite*> writers_;
  std::vector<PendingWrite*> batch_;  // used by the writer running a batch only

  // Checkpoints off the request path: connections never checkpoint when
  // they commit; a commit that leaves the WAL past its bound wakes this
  // process's checkpoint thread instead, started on first need.
  std::mutex checkpointMu_;
  std::condition_variable checkpointWake_;
  StoppableThread checkpointer_{checkpointMu_, checkpointWake_};
  bool checkpointWanted_ = false;
  std::atomic<bool> checkpointPending_{false};
  std::atomic<bool> restartDue_{false};  // the WAL is past WalRestartPages
  std::atomic<uint64_t> checkpoints_{0};
  // The WAL's length after this process's latest commit, and when the latest
  // writer arrived (steady clock, nanoseconds).
  std::atomic<int> walPages_{0};
  std::atomic<int64_t> lastWriteNs_{0};
};

}  // namespace qc
