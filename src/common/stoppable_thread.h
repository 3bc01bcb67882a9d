#pragma once

// A background thread that runs until its owner asks it to stop, as
// std::jthread, but with the stop request kept under the owner's own mutex
// and announced on the owner's own condition variable: the thread's waits
// guard the owner's other state with that same mutex, so their predicates
// read StopRequested() beside it and no request can slip between a check and a
// wait.

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace qc {

class StoppableThread {
 public:
  // `mu` guards StopRequested() and `wake` is what the thread waits on; both
  // belong to the owner and must outlive this object.
  StoppableThread(std::mutex& mu, std::condition_variable& wake) : mu_(mu), wake_(wake) {}
  ~StoppableThread() { Stop(); }

  StoppableThread(const StoppableThread&) = delete;
  StoppableThread& operator=(const StoppableThread&) = delete;

  // Starts `body` on a new thread. Call with `mu` held, only while nothing
  // runs and no stop was asked for. Throws std::system_error as std::thread
  // does when no thread can be had.
  void Start(std::function<void()> body) { thread_ = std::thread(std::move(body)); }

  // Whether a thread was started (and not yet stopped); read with `mu` held.
  bool Started() const { return thread_.joinable(); }

  // Whether the owner asked the thread to stop; read with `mu` held.
  bool StopRequested() const { return stopping_; }

  // Asks the thread to stop, wakes it and waits for it to end; a thread
  // started later is not possible. Call without `mu` held, never from the
  // thread itself. Safe to call more than once.
  void Stop() {
    std::thread running;
    {
      std::lock_guard<std::mutex> lock(mu_);
      stopping_ = true;
      running = std::move(thread_);
    }
    wake_.notify_all();
    if (running.joinable()) running.join();
  }

 private:
  std::mutex& mu_;
  std::condition_variable& wake_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace qc
