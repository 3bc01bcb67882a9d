// Writers in one process share commits: a queue of operations run by the
// first writer in line, each in a savepoint of one transaction, each caller
// answered after the commit that holds its changes. Checkpoints run on the
// database's own thread, never inside a write.

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "storage/sqlite/sqlite_database.h"
#include "sqlite_test_util.h"
#include "store_test_util.h"

namespace qc::testing {
namespace {

// Safety bound on every wait below; never an assertion on speed.
constexpr auto kPatience = std::chrono::seconds(20);

template <typename Pred>
bool WaitFor(Pred pred) {
  const auto giveUp = std::chrono::steady_clock::now() + kPatience;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > giveUp) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

Status Exec(sqlite::Connection& conn, const char* sql, const std::string& text) {
  Result<sqlite::Statement> stmt = conn.Prepare(sql);
  if (!stmt.ok()) return stmt.error();
  stmt->Bind(1, text);
  return stmt->Run();
}

int CountCommits(void* counter) {
  static_cast<std::atomic<int>*>(counter)->fetch_add(1);
  return 0;  // let the commit go ahead
}

class SqliteGroupCommitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.ok());
    path_ = dir_.File("group.sqlite3");
    ASSERT_OK_AND_ASSIGN(db_, SqliteDatabase::Open(path_));
    raw_ = std::make_unique<RawSqlite>(path_);
    ASSERT_TRUE(raw_->ok());
    ASSERT_EQ(raw_->Exec("CREATE TABLE t (seq INTEGER PRIMARY KEY, name TEXT NOT NULL)"), "");
  }

  // The names in table t, in insertion order.
  std::vector<std::string> Names() {
    // RawSqlite reads integers only; the texts come through a connection of
    // the test's own.
    std::vector<std::string> names;
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(path_.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
      sqlite3_stmt* stmt = nullptr;
      if (sqlite3_prepare_v2(db, "SELECT name FROM t ORDER BY seq", -1, &stmt, nullptr) == SQLITE_OK) {
        while (sqlite3_step(stmt) == SQLITE_ROW) {
          names.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)));
        }
      }
      sqlite3_finalize(stmt);
    }
    sqlite3_close(db);
    return names;
  }

  ScratchDir dir_{"qc-store"};
  std::string path_;
  std::shared_ptr<SqliteDatabase> db_;
  std::unique_ptr<RawSqlite> raw_;
};

TEST_F(SqliteGroupCommitTest, AWriterAloneRunsItsOperationOnItsOwnThreadAndCommitsBeforeReturning) {
  const std::thread::id caller = std::this_thread::get_id();
  std::thread::id ranOn;
  ASSERT_OK(db_->Write([&](sqlite::Connection& conn) {
    ranOn = std::this_thread::get_id();
    return Exec(conn, "INSERT INTO t (name) VALUES (?1)", "alone");
  }));
  EXPECT_EQ(ranOn, caller);
  EXPECT_EQ(Names(), std::vector<std::string>{"alone"});
}

// While one writer's operation runs, six more queue up one after another.
// They run as one batch in arrival order and share one commit; the one that
// fails is undone alone and its caller gets its own error.
TEST_F(SqliteGroupCommitTest, QueuedWritersShareOneCommitInArrivalOrderAndAFailureRollsBackAlone) {
  constexpr int kQueued = 6;
  constexpr int kFailing = 3;
  std::atomic<int> commits{0};
  std::vector<int> ranInOrder;  // touched only by the thread running a batch
  std::vector<Status> results(kQueued);

  std::thread first([&] {
    ASSERT_OK(db_->Write([&](sqlite::Connection& conn) -> Status {
      sqlite3_commit_hook(conn.handle(), &CountCommits, &commits);
      // Holds the commit until every other writer waits behind it.
      EXPECT_TRUE(WaitFor([&] { return db_->queuedWrites() == 1 + kQueued; }));
      return Exec(conn, "INSERT INTO t (name) VALUES (?1)", "first");
    }));
  });
  ASSERT_TRUE(WaitFor([&] { return db_->queuedWrites() == 1; }));

  std::vector<std::thread> queued;
  for (int k = 0; k < kQueued; ++k) {
    queued.emplace_back([&, k] {
      results[static_cast<size_t>(k)] = db_->Write([&, k](sqlite::Connection& conn) -> Status {
        sqlite3_commit_hook(conn.handle(), &CountCommits, &commits);
        ranInOrder.push_back(k);
        Status s = Exec(conn, "INSERT INTO t (name) VALUES (?1)", "w" + std::to_string(k));
        if (!s.ok()) return s;
        if (k == kFailing) return Error("operation " + std::to_string(k) + " refused after its insert");
        return Status::Ok();
      });
    });
    // The next one arrives only once this one is in the queue. (The last
    // one's arrival lets the first writer go on at once.)
    if (k + 1 < kQueued) {
      ASSERT_TRUE(WaitFor([&] { return db_->queuedWrites() == static_cast<size_t>(2 + k); }));
    }
  }
  first.join();
  for (std::thread& t : queued) t.join();

  EXPECT_EQ(ranInOrder, (std::vector<int>{0, 1, 2, 3, 4, 5}));
  for (int k = 0; k < kQueued; ++k) {
    SCOPED_TRACE(k);
    if (k == kFailing) {
      EXPECT_ERROR(results[static_cast<size_t>(k)], "operation 3 refused after its insert");
    } else {
      EXPECT_OK(results[static_cast<size_t>(k)]);
    }
  }
  // Everything acknowledged is in the file; the failed insert is not.
  EXPECT_EQ(Names(), (std::vector<std::string>{"first", "w0", "w1", "w2", "w4", "w5"}));
  // The first writer's commit, then one for the six queued behind it.
  EXPECT_EQ(commits.load(), 2);
}

// The write lock held elsewhere: the operation never runs, and the failure
// reads as the caller words a failure to begin.
TEST_F(SqliteGroupCommitTest, ABatchThatCannotBeginFailsEveryOperationWithItsOwnWording) {
  ASSERT_EQ(raw_->Exec("BEGIN IMMEDIATE"), "");
  SqliteDatabase::Options options;
  options.BusyTimeoutMillis = 0;
  ASSERT_OK_AND_ASSIGN(auto impatient, SqliteDatabase::Open(path_, options));
  Status s = impatient->Write("failed to begin", "failed to commit", [](sqlite::Connection& conn) {
    return Exec(conn, "INSERT INTO t (name) VALUES (?1)", "never");
  });
  EXPECT_ERROR(s, "failed to begin: database is locked");
  ASSERT_EQ(raw_->Exec("ROLLBACK"), "");
  EXPECT_TRUE(Names().empty());
}

// --- checkpoints ----------------------------------------------------------------

int64_t WalBytes(const std::string& path) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(path + "-wal", ec);
  return ec ? -1 : static_cast<int64_t>(size);
}

TEST_F(SqliteGroupCommitTest, WritesNeverCheckpointAndTheBackgroundKeepsTheWalBounded) {
  {
    // A request's connection has SQLite's automatic checkpoint off.
    ASSERT_OK_AND_ASSIGN(auto lease, db_->Acquire());
    ASSERT_OK_AND_ASSIGN(auto stmt, lease->Prepare("PRAGMA wal_autocheckpoint"));
    ASSERT_OK_AND_ASSIGN(bool row, stmt.Step());
    ASSERT_TRUE(row);
    EXPECT_EQ(stmt.Int64(0), 0);
  }
  ASSERT_EQ(raw_->Exec("CREATE TABLE blobs (b BLOB)"), "");
  // About 1200 pages of 4 KiB: past the WAL's bound of 1000.
  auto writeRound = [&] {
    for (int i = 0; i < 40; ++i) {
      ASSERT_OK(db_->Write([](sqlite::Connection& conn) -> Status {
        Result<sqlite::Statement> stmt = conn.Prepare("INSERT INTO blobs (b) SELECT zeroblob(4000) FROM "
                                                      "(SELECT 1 UNION ALL SELECT 2 UNION ALL SELECT 3) AS a, "
                                                      "(SELECT 1 UNION ALL SELECT 2 UNION ALL SELECT 3 UNION ALL "
                                                      "SELECT 4 UNION ALL SELECT 5 UNION ALL SELECT 6 UNION ALL "
                                                      "SELECT 7 UNION ALL SELECT 8 UNION ALL SELECT 9 UNION ALL "
                                                      "SELECT 10) AS b");
        if (!stmt.ok()) return stmt.error();
        return stmt->Run();
      }));
    }
  };
  // Each round crosses the bound and so sets off at least one checkpoint;
  // the writes after a checkpoint start the WAL over instead of growing it.
  // The test's own connection never commits meanwhile: only the store's
  // thread checkpoints.
  constexpr int64_t kRoundBytes = 1200 * 4096;
  for (int round = 0; round < 3; ++round) {
    const uint64_t before = db_->checkpoints();
    writeRound();
    ASSERT_TRUE(WaitFor([&] { return db_->checkpoints() > before; })) << "no background checkpoint";
  }
  EXPECT_LT(WalBytes(path_), kRoundBytes * 5 / 2);

  // A clean stop: the thread ends, writes still work, a second stop is fine.
  db_->Stop();
  db_->Stop();
  EXPECT_OK(db_->Write([](sqlite::Connection& conn) { return Exec(conn, "INSERT INTO t (name) VALUES (?1)", "late"); }));
  EXPECT_EQ(Names(), std::vector<std::string>{"late"});
}

TEST_F(SqliteGroupCommitTest, UnderASteadyStreamOfWritesTheWalStillStartsOverPastItsBound) {
  // Small bounds, so that the stream crosses them many times in a short test.
  SqliteDatabase::Options options;
  options.WalCheckpointPages = 20;
  options.WalRestartPages = 100;
  db_->Stop();
  db_.reset();
  ASSERT_OK_AND_ASSIGN(db_, SqliteDatabase::Open(path_, options));
  // Ten rows of about one page each, rewritten by every write with new bytes
  // (SQLite leaves a page alone when a row's bytes do not change): the file
  // stays small and every write adds ten pages to the WAL.
  ASSERT_EQ(raw_->Exec("CREATE TABLE pages (n INTEGER PRIMARY KEY, b BLOB)"), "");
  ASSERT_EQ(raw_->Exec("WITH RECURSIVE c (n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM c WHERE n < 10) "
                       "INSERT INTO pages (n, b) SELECT n, zeroblob(4000) FROM c"),
            "");

  // Writes follow each other with never a pause long enough to count as one,
  // so the WAL starts over only because it passed its bound. Without that,
  // it would hold the whole stream: 60 times the bound.
  constexpr int kWrites = 600;
  const uint64_t before = db_->checkpoints();
  const auto giveUp = std::chrono::steady_clock::now() + kPatience;
  for (int i = 0; i < kWrites && std::chrono::steady_clock::now() < giveUp; ++i) {
    ASSERT_OK(db_->Write([](sqlite::Connection& conn) -> Status {
      Result<sqlite::Statement> stmt = conn.Prepare("UPDATE pages SET b = randomblob(4000)");
      if (!stmt.ok()) return stmt.error();
      return stmt->Run();
    }));
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_GT(db_->checkpoints(), before) << "the WAL never started over during the stream";
  // The WAL's file keeps the largest size it reached: well below what the
  // stream wrote, even with a checkpoint held up by slow syncs meanwhile.
  EXPECT_LT(WalBytes(path_), int64_t{kWrites} * 10 * 4096 / 2);
}

}  // namespace
}  // namespace qc::testing
