#include "mcp/worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

namespace mcp {
namespace {

using namespace std::chrono_literals;

// A gate that blocked tasks wait at, with a bounded wait on either side so a
// broken pool fails the test instead of hanging it.
class Gate {
 public:
  // Called by a task: counts itself in, then waits for Open (at most 10 s).
  void Enter() {
    std::unique_lock lock(mu_);
    ++inside_;
    changed_.notify_all();
    changed_.wait_for(lock, 10s, [this] { return open_; });
  }
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    changed_.notify_all();
  }
  // Waits (at most 10 s) until `n` tasks are inside; returns how many are.
  int WaitInside(int n) {
    std::unique_lock lock(mu_);
    changed_.wait_for(lock, 10s, [&] { return inside_ >= n; });
    return inside_;
  }
  int Inside() {
    std::lock_guard lock(mu_);
    return inside_;
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  int inside_ = 0;
  bool open_ = false;
};

TEST(WorkerPoolTest, RunsAsManyTasksAtOnceAsItsBoundAndNoMore) {
  Gate gate;
  std::atomic<int> done{0};
  {
    WorkerPool pool(3);
    for (int i = 0; i < 4; ++i) {
      pool.Post([&] {
        gate.Enter();
        ++done;
      });
    }
    // Three start at once, each on a thread started for it; the fourth waits
    // for one of them to finish.
    EXPECT_EQ(gate.WaitInside(3), 3);
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(gate.Inside(), 3);
    gate.Open();
    pool.Drain();
    EXPECT_EQ(done.load(), 4);
  }
}

TEST(WorkerPoolTest, ReusesAFreeThreadInsteadOfStartingAnother) {
  WorkerPool pool(8);
  std::mutex mu;
  std::set<std::thread::id> seen;
  // One task at a time: the thread that ran the last one counts as free as
  // soon as its task is done, so every task runs on that same thread.
  for (int i = 0; i < 20; ++i) {
    pool.Post([&] {
      std::lock_guard lock(mu);
      seen.insert(std::this_thread::get_id());
    });
    pool.Drain();
  }
  EXPECT_EQ(seen.size(), 1u);
}

TEST(WorkerPoolTest, QueuedWorkStillRunsWhenThePoolIsDestroyed) {
  Gate gate;
  std::atomic<int> done{0};
  {
    WorkerPool pool(1);
    pool.Post([&] { gate.Enter(); });
    for (int i = 0; i < 5; ++i) pool.Post([&] { ++done; });
    ASSERT_EQ(gate.WaitInside(1), 1);
    gate.Open();
  }  // the destructor runs the five queued tasks before joining
  EXPECT_EQ(done.load(), 5);
}

TEST(WorkerPoolTest, DrainWaitsForHeldWorkUntilItHasRunAndIsGone) {
  WorkerPool pool(1);
  bool ran = false;
  std::function<void()> held = pool.Hold([&ran] { ran = true; });
  EXPECT_FALSE(ran);  // held, not queued
  EXPECT_FALSE(pool.DrainUntil(std::chrono::steady_clock::now() + 20ms));
  held();
  EXPECT_TRUE(ran);
  EXPECT_FALSE(pool.DrainUntil(std::chrono::steady_clock::now() + 20ms));  // still held
  held = nullptr;
  EXPECT_TRUE(pool.DrainUntil(std::chrono::steady_clock::now() + 10s));
  // Queued work counts as before.
  pool.Post([] {});
  pool.Drain();
}

TEST(WorkerPoolTest, ZeroThreadsMeansOne) {
  WorkerPool pool(0);
  EXPECT_EQ(pool.size(), 1u);
  std::atomic<bool> ran{false};
  pool.Post([&] { ran = true; });
  pool.Drain();
  EXPECT_TRUE(ran.load());
}

}  // namespace
}  // namespace mcp
