#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace mcp {

// A bounded set of threads that run posted work in posting order. Tool calls
// and resource reads block on the database, so they must never run on a
// transport's own thread, and a thread per request would let a burst of
// requests exhaust the process. Threads start as work first needs them (a
// task posted while every started thread is busy starts one more, up to the
// bound) and then stay: a process that is only asked to initialize never
// pays for them.
class WorkerPool {
 public:
  explicit WorkerPool(size_t threads);
  // Runs whatever is still queued, then joins the threads.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // `task` must not throw; anything it throws is swallowed so that one bad
  // task cannot take a worker down.
  void Post(std::function<void()> task);

  // Counts `task` as the pool's own work, without queueing it: the caller
  // runs the returned function on a thread of its own, and the work counts
  // as finished once that function has run and been destroyed. So Drain,
  // DrainUntil and the destructor wait for work a transport serves on the
  // thread that read it as for queued work.
  std::function<void()> Hold(std::function<void()> task);

  // Blocks until every task posted so far has finished. Must not be called
  // from a worker.
  void Drain();

  // Drain() with a bound: false when tasks were still unfinished at
  // `deadline`.
  bool DrainUntil(std::chrono::steady_clock::time_point deadline);

  // The most threads the pool will run.
  size_t size() const { return maxThreads_; }

 private:
  void Run();
  void Finished();

  const size_t maxThreads_;
  std::mutex mu_;
  std::condition_variable wake_;
  std::condition_variable idle_;
  std::deque<std::function<void()>> queue_;
  size_t unfinished_ = 0;
  size_t busy_ = 0;  // started threads running a task
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace mcp
