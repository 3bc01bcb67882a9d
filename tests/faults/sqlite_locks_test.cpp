// The embedded store when another connection holds its lock, or when SQLite
// refuses writes on a connection: bounded waits, and connections that do not
// stay broken after the cause has gone.

#include <sqlite3.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <thread>

#include <gtest/gtest.h>

#include "storage/sqlite/sqlite_connection.h"
#include "storage/sqlite/sqlite_database.h"
#include "storage/tasks/sqlite_task_storage.h"
#include "support/scratch_dir.h"

namespace qc {
namespace {

// A connection of the test's own that takes the write lock and keeps it.
class LockHolder {
 public:
  explicit LockHolder(const std::string& path) {
    if (sqlite3_open(path.c_str(), &db_) != SQLITE_OK) return;
    locked_ = sqlite3_exec(db_, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr) == SQLITE_OK;
  }
  ~LockHolder() {
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(db_);
  }
  bool locked() const { return locked_; }

 private:
  sqlite3* db_ = nullptr;
  bool locked_ = false;
};

// A busy handler that counts lock attempts: SQLite calls it with a count of
// 0 at the first refusal of each attempt. It waits `waits` times `pauseMillis`
// per attempt before giving up, like a busy timeout of that length.
class LockAttempts {
 public:
  LockAttempts(sqlite3* db, int waits, int pauseMillis) : waits_(waits), pauseMillis_(pauseMillis) {
    sqlite3_busy_handler(db, &LockAttempts::Busy, this);
  }
  int count() const { return attempts_; }

 private:
  static int Busy(void* self, int previous) {
    auto* counter = static_cast<LockAttempts*>(self);
    if (previous == 0) ++counter->attempts_;
    if (previous >= counter->waits_) return 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(counter->pauseMillis_));
    return 1;
  }
  const int waits_;
  const int pauseMillis_;
  int attempts_ = 0;
};

class SqliteLocksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.ok());
    // Builds the schema, so later opens find the current version.
    auto db = SqliteDatabase::Open(StorePath());
    ASSERT_TRUE(db.ok()) << db.error().message();
  }

  std::unique_ptr<sqlite::Connection> Connect(int busyTimeoutMillis) {
    sqlite::Connection::Options options;
    options.BusyTimeoutMillis = busyTimeoutMillis;
    auto conn = sqlite::Connection::Open(StorePath(), options);
    EXPECT_TRUE(conn.ok()) << conn.error().message();
    return conn.ok() ? std::move(*conn) : nullptr;
  }

  std::string StorePath() const { return dir_.File("store.sqlite3"); }
  testing::ScratchDir dir_{"qc-faults"};
};

// A lock held longer than the busy timeout is reported once that wait is
// over: the begin is not repeated, each time waiting the whole timeout again.
TEST_F(SqliteLocksTest, ALockHeldPastTheBusyTimeoutIsReportedAfterOneWait) {
  auto conn = Connect(100);
  ASSERT_NE(conn, nullptr);
  // Waits as the 100 ms busy timeout would: 5 x 20 ms.
  LockAttempts attempts(conn->handle(), 5, 20);
  LockHolder holder(StorePath());
  ASSERT_TRUE(holder.locked());

  auto tx = sqlite::Transaction::BeginWrite(*conn);
  ASSERT_FALSE(tx.ok());
  EXPECT_EQ(tx.error().message(), "database is locked");
  EXPECT_EQ(attempts.count(), 1);
}

// A begin refused without any wait (SQLite does so in some states, such as
// another process recovering the WAL) is tried again a few times.
TEST_F(SqliteLocksTest, ABeginRefusedAtOnceIsRetried) {
  auto conn = Connect(60000);
  ASSERT_NE(conn, nullptr);
  LockAttempts attempts(conn->handle(), 0, 0);
  LockHolder holder(StorePath());
  ASSERT_TRUE(holder.locked());

  auto tx = sqlite::Transaction::BeginWrite(*conn);
  ASSERT_FALSE(tx.ok());
  EXPECT_EQ(tx.error().message(), "database is locked");
  EXPECT_EQ(attempts.count(), 5);
}

// Opening a file whose schema is current writes nothing, so a process that
// starts while another holds a long write transaction opens the store and
// can read it.
TEST_F(SqliteLocksTest, OpeningACurrentFileNeedsNoWriteLock) {
  LockHolder holder(StorePath());
  ASSERT_TRUE(holder.locked());
  SqliteDatabase::Options options;
  options.BusyTimeoutMillis = 50;
  auto db = SqliteDatabase::Open(StorePath(), options);
  ASSERT_TRUE(db.ok()) << db.error().message();
  auto tasks = NewSqliteTaskStorage(*db);
  ASSERT_TRUE(tasks.ok());
  auto listed = (*tasks)->ListAllHumanTasks();
  ASSERT_TRUE(listed.ok()) << listed.error().message();
  EXPECT_FALSE(listed->has_value());
  auto created = (*tasks)->CreateHumanTask("while locked");
  ASSERT_FALSE(created.ok());
  EXPECT_EQ(created.error().message(), "failed to insert human task: database is locked");
}

// A connection on which SQLite refused a write (here by query_only, as it
// does for a file or shared-memory file that was read-only when opened) is
// not handed out again: the next call gets a fresh connection, so writes
// work again once the cause is gone.
TEST_F(SqliteLocksTest, AConnectionThatRefusedAWriteIsNotReused) {
  auto db = SqliteDatabase::Open(StorePath());
  ASSERT_TRUE(db.ok()) << db.error().message();
  auto tasks = NewSqliteTaskStorage(*db);
  ASSERT_TRUE(tasks.ok());
  {
    auto lease = (*db)->Acquire();
    ASSERT_TRUE(lease.ok());
    ASSERT_TRUE((*lease)->Exec("PRAGMA query_only = 1").ok());
    EXPECT_FALSE((*lease)->writeRefused());
  }
  // The only idle connection is the refusing one.
  auto refused = (*tasks)->CreateHumanTask("refused");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "failed to insert human task: attempt to write a readonly database");

  auto accepted = (*tasks)->CreateHumanTask("accepted");
  ASSERT_TRUE(accepted.ok()) << accepted.error().message();
  auto listed = (*tasks)->ListAllHumanTasks();
  ASSERT_TRUE(listed.ok() && listed->has_value());
  ASSERT_EQ((*listed)->size(), 1u);
  EXPECT_EQ((**listed)[0].Prompt, "accepted");
}

// A connection that only read keeps its place in the pool.
TEST_F(SqliteLocksTest, AHealthyConnectionIsReused) {
  auto db = SqliteDatabase::Open(StorePath());
  ASSERT_TRUE(db.ok()) << db.error().message();
  sqlite3* first = nullptr;
  {
    auto lease = (*db)->Acquire();
    ASSERT_TRUE(lease.ok());
    first = (*lease)->handle();
    ASSERT_TRUE((*lease)->Exec("SELECT 1").ok());
  }
  auto lease = (*db)->Acquire();
  ASSERT_TRUE(lease.ok());
  EXPECT_EQ((*lease)->handle(), first);
}

}  // namespace
}  // namespace qc
