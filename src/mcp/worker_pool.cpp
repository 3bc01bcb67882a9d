#include "mcp/worker_pool.h"

#include <memory>
#include <system_error>

namespace mcp {

WorkerPool::WorkerPool(size_t threads) : maxThreads_(threads == 0 ? 1 : threads) { threads_.reserve(maxThreads_); }

WorkerPool::~WorkerPool() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (auto& t : threads_) t.join();
  // Held work runs on threads the pool does not own.
  Drain();
}

std::function<void()> WorkerPool::Hold(std::function<void()> task) {
  {
    std::lock_guard lock(mu_);
    ++unfinished_;
  }
  struct Ticket {
    explicit Ticket(WorkerPool* p) : Pool(p) {}
    Ticket(const Ticket&) = delete;
    Ticket& operator=(const Ticket&) = delete;
    ~Ticket() { Pool->Finished(); }
    WorkerPool* Pool;
  };
  return [task = std::move(task), ticket = std::make_shared<Ticket>(this)]() mutable {
    try {
      task();
    } catch (...) {
    }
    task = nullptr;
  };
}

void WorkerPool::Finished() {
  // Notified under the lock: a destructor waiting in Drain may free the
  // pool as soon as it can take the lock.
  std::lock_guard lock(mu_);
  if (--unfinished_ == 0) idle_.notify_all();
}

void WorkerPool::Post(std::function<void()> task) {
  {
    std::lock_guard lock(mu_);
    queue_.push_back(std::move(task));
    ++unfinished_;
    // Every free thread already has a queued task to take: start another
    // while the bound allows. It takes the lock once this Post lets go.
    if (queue_.size() > threads_.size() - busy_ && threads_.size() < maxThreads_) {
      try {
        threads_.emplace_back([this] { Run(); });
        return;
      } catch (const std::system_error&) {
        // Out of threads: the started ones will get to the task. With none
        // at all nothing ever would, which is as fatal as it was when every
        // thread started up front.
        if (threads_.empty()) throw;
      }
    }
  }
  wake_.notify_one();
}

void WorkerPool::Drain() {
  std::unique_lock lock(mu_);
  idle_.wait(lock, [this] { return unfinished_ == 0; });
}

bool WorkerPool::DrainUntil(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mu_);
  return idle_.wait_until(lock, deadline, [this] { return unfinished_ == 0; });
}

void WorkerPool::Run() {
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock lock(mu_);
      wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      // Queued work still runs when stopping: each task owes someone a reply.
      if (queue_.empty()) return;
      task = std::move(queue_.front());
      queue_.pop_front();
      ++busy_;
    }
    try {
      task();
    } catch (...) {
    }
    // Destroy the task's captures before it counts as finished, so Drain()
    // also waits for whatever they hold.
    task = nullptr;
    bool idle = false;
    {
      std::lock_guard lock(mu_);
      --busy_;
      idle = --unfinished_ == 0;
    }
    if (idle) idle_.notify_all();
  }
}

}  // namespace mcp
