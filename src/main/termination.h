#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "common/result.h"

namespace qc {

// SIGTERM and SIGINT, the way service managers, containers and a terminal
// ask a server to stop. The first asks for an orderly shutdown: the
// descriptor fd() becomes readable (and stays so) for the transport to see.
// A second means the operator will not wait: FATAL, exit status 1 at once.
class TerminationSignals {
 public:
  // Blocks both signals in the calling thread, and so in every thread it
  // starts afterwards, and starts the thread that receives them. Call before
  // any other thread exists, or that thread would still die of them.
  static Result<std::unique_ptr<TerminationSignals>> Install();
  ~TerminationSignals();
  TerminationSignals(const TerminationSignals&) = delete;
  TerminationSignals& operator=(const TerminationSignals&) = delete;

  int fd() const { return requestFd_; }
  bool Requested() const { return requested_.load(); }
  // When the first signal came; meaningful once Requested().
  std::chrono::steady_clock::time_point RequestedAt() const;

 private:
  TerminationSignals(int signalFd, int requestFd, int quitFd);
  void Run();

  const int signalFd_;   // signalfd for SIGTERM and SIGINT
  const int requestFd_;  // readable after the first signal
  const int quitFd_;     // readable when this object goes away
  std::atomic<bool> requested_{false};
  std::atomic<std::chrono::steady_clock::rep> requestedAt_{0};
  std::thread thread_;
};

}  // namespace qc
