// Writers in one process queue for the database's shared commits instead of
// colliding inside SQLite. With no busy timeout at all, a collision would be
// an immediate "database is locked" failure; taking turns, there is none.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "storage/sqlite/sqlite_database.h"
#include "storage/knowledge/sqlite_knowledge_storage.h"
#include "storage/tasks/sqlite_task_storage.h"
#include "sqlite_test_util.h"
#include "support/embedded_store.h"

namespace qc {
namespace {

using testing::RawSqlite;
using testing::ScratchDir;

class SqliteWriteTurnTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.ok());
    SqliteDatabase::Options options;
    options.BusyTimeoutMillis = 0;  // any collision fails at once
    auto stores = testing::OpenEmbeddedStores(dir_.File("turns.sqlite3"), options);
    ASSERT_TRUE(stores.ok()) << stores.error().message();
    db_ = stores->Db;
    tasks_ = std::move(stores->Tasks);
    knowledge_ = std::move(stores->Knowledge);
  }

  // Runs `op` `perThread` times on each of `threads` threads; the failures'
  // messages, if any.
  template <typename Op>
  std::vector<std::string> RunConcurrently(int threads, int perThread, Op op) {
    std::vector<std::vector<std::string>> failures(static_cast<size_t>(threads));
    std::vector<std::thread> pool;
    std::atomic<bool> go{false};
    for (int t = 0; t < threads; ++t) {
      pool.emplace_back([&, t] {
        while (!go.load()) std::this_thread::yield();
        for (int i = 0; i < perThread; ++i) {
          Status s = op(t, i);
          if (!s.ok()) failures[static_cast<size_t>(t)].push_back(s.error().message());
        }
      });
    }
    go = true;
    for (auto& th : pool) th.join();
    std::vector<std::string> all;
    for (auto& f : failures) all.insert(all.end(), f.begin(), f.end());
    return all;
  }

  ScratchDir dir_{"qc-store"};
  std::shared_ptr<SqliteDatabase> db_;
  std::unique_ptr<TaskStorage> tasks_;
  std::unique_ptr<KnowledgeStorage> knowledge_;
};

TEST_F(SqliteWriteTurnTest, ConcurrentWritersOfEveryKindNeverCollide) {
  auto human = tasks_->CreateHumanTask("parent");
  ASSERT_TRUE(human.ok());
  auto agent = tasks_->CreateAgentTask({human->ID, "a", "r", {{"one", "", "", "", ""}, {"two", "", "", "", ""}}, "",
                                        {}, {}, ""});
  ASSERT_TRUE(agent.ok());
  const std::string todo = (*agent->Todos)[0].ID;

  const std::vector<std::string> failures = RunConcurrently(6, 100, [&](int t, int i) -> Status {
    switch ((t + i) % 5) {
      case 0: {
        auto created = tasks_->CreateHumanTask("p" + std::to_string(t) + "-" + std::to_string(i));
        return created.ok() ? Status::Ok() : Status(created.error());
      }
      case 1:
        return tasks_->UpdateTodoStatus(agent->ID, todo, i % 2 ? "in_progress" : "pending", "");
      case 2:
        return tasks_->UpdateTaskStatus(human->ID, "in_progress", "n" + std::to_string(i));
      case 3:
        return tasks_->UpdateTaskPromptNotes(agent->ID, "notes " + std::to_string(i));
      default: {
        auto entry = knowledge_->Upsert("c", "text " + std::to_string(i), std::nullopt);
        return entry.ok() ? Status::Ok() : Status(entry.error());
      }
    }
  });
  EXPECT_TRUE(failures.empty()) << failures.size() << " failed, first: " << failures.front();

  // Every write landed: 120 of the 600 operations created a human task and
  // 120 an entry.
  RawSqlite raw(dir_.File("turns.sqlite3"));
  ASSERT_TRUE(raw.ok());
  EXPECT_EQ(raw.QueryInt("SELECT COUNT(*) FROM human_tasks"), 1 + 120);
  EXPECT_EQ(raw.QueryInt("SELECT COUNT(*) FROM knowledge_entries"), 120);
}

TEST_F(SqliteWriteTurnTest, AWriterInAnotherConnectionStillMakesAStoreWriteBusy) {
  // The turn is this process's; a lock held elsewhere is met as before.
  RawSqlite raw(dir_.File("turns.sqlite3"));
  ASSERT_TRUE(raw.ok());
  ASSERT_EQ(raw.Exec("BEGIN IMMEDIATE"), "");
  auto created = tasks_->CreateHumanTask("blocked");
  ASSERT_FALSE(created.ok());
  EXPECT_EQ(created.error().message(), "failed to insert human task: database is locked");
  ASSERT_EQ(raw.Exec("ROLLBACK"), "");
  EXPECT_TRUE(tasks_->CreateHumanTask("free again").ok());
}

}  // namespace
}  // namespace qc
