#pragma once

// Drives mcp::RunStdio through real pipes: the test writes client bytes in
// chunks of a chosen size and reads the server's lines as they come.
// Every wait is bounded; a session that does not end in time aborts the test
// binary rather than hang it.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "mcp/server.h"
#include "mcp/transport/stdio_transport.h"

namespace mcp::testing {

inline constexpr std::chrono::seconds kWait{10};

class StdioHarness {
 public:
  explicit StdioHarness(Server& server) {
    // Writes into a pipe whose reader has gone must fail, not kill the test.
    signal(SIGPIPE, SIG_IGN);
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) std::abort();
    inRead_ = in[0];
    inWrite_ = in[1];
    outRead_ = out[0];
    outWrite_ = out[1];
    fcntl(inWrite_, F_SETFL, O_NONBLOCK);
    run_ = std::async(std::launch::async, [&server, this] { return RunStdio(server, inRead_, outWrite_); });
    collector_ = std::thread([this] { Collect(); });
  }

  ~StdioHarness() {
    CloseInput();
    if (!finished_) {
      if (run_.wait_for(kWait * 2) != std::future_status::ready) {
        std::fprintf(stderr, "RunStdio did not end after its input closed\n");
        std::abort();
      }
      (void)run_.get();
      finished_ = true;
    }
    CloseOutputWriter();
    collector_.join();
    CloseFd(inRead_);
    CloseFd(outRead_);
  }

  // Writes `bytes` in pieces of `chunk` bytes (0: all at once).
  void Send(std::string_view bytes, size_t chunk = 0) {
    if (chunk == 0) chunk = bytes.empty() ? 1 : bytes.size();
    size_t done = 0;
    while (done < bytes.size()) {
      const size_t want = std::min(chunk, bytes.size() - done);
      size_t sent = 0;
      while (sent < want) {
        pollfd p{inWrite_, POLLOUT, 0};
        if (::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kWait).count())) <= 0) {
          ADD_FAILURE() << "the server stopped reading its input";
          return;
        }
        const ssize_t n = ::write(inWrite_, bytes.data() + done + sent, want - sent);
        if (n < 0) {
          if (errno == EAGAIN || errno == EINTR) continue;
          ADD_FAILURE() << "write to the server failed: " << std::strerror(errno);
          return;
        }
        sent += static_cast<size_t>(n);
      }
      done += want;
    }
  }

  // The next line the server wrote, without its line feed.
  std::optional<std::string> ReadLine(std::chrono::milliseconds timeout = kWait) {
    std::unique_lock lock(mu_);
    if (!changed_.wait_for(lock, timeout, [this] { return !lines_.empty() || outputEnded_; })) {
      return std::nullopt;
    }
    if (lines_.empty()) return std::nullopt;
    std::string line = std::move(lines_.front());
    lines_.pop_front();
    return line;
  }

  void CloseInput() { CloseFd(inWrite_); }

  // Closes the input and waits for the session's result.
  qc::Status Finish() {
    CloseInput();
    return Wait();
  }

  // Waits for the session to end by itself (a fault), input left open.
  qc::Status Wait() {
    if (run_.wait_for(kWait) != std::future_status::ready) {
      ADD_FAILURE() << "the session did not end in time";
      CloseInput();
      if (run_.wait_for(kWait) != std::future_status::ready) {
        std::fprintf(stderr, "RunStdio did not end after its input closed\n");
        std::abort();
      }
    }
    finished_ = true;
    return run_.get();
  }

  // After Finish() or Wait(): every line not read yet. Checks that the
  // output ended on a line feed.
  std::vector<std::string> RemainingLines() {
    CloseOutputWriter();
    std::unique_lock lock(mu_);
    if (!changed_.wait_for(lock, kWait, [this] { return outputEnded_; })) {
      ADD_FAILURE() << "the output did not end";
    }
    EXPECT_EQ(partial_, "") << "output ended inside a line";
    std::vector<std::string> rest(lines_.begin(), lines_.end());
    lines_.clear();
    return rest;
  }

 private:
  static void CloseFd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }

  void CloseOutputWriter() {
    // Only once the session has ended: RunStdio writes nothing after it.
    if (finished_) CloseFd(outWrite_);
  }

  void Collect() {
    char buf[1 << 16];
    for (;;) {
      const ssize_t n = ::read(outRead_, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      std::lock_guard lock(mu_);
      if (n <= 0) {
        outputEnded_ = true;
        changed_.notify_all();
        return;
      }
      partial_.append(buf, static_cast<size_t>(n));
      size_t start = 0;
      for (size_t nl; (nl = partial_.find('\n', start)) != std::string::npos; start = nl + 1) {
        lines_.push_back(partial_.substr(start, nl - start));
      }
      partial_.erase(0, start);
      changed_.notify_all();
    }
  }

  int inRead_ = -1, inWrite_ = -1, outRead_ = -1, outWrite_ = -1;
  std::future<qc::Status> run_;
  bool finished_ = false;
  std::thread collector_;
  std::mutex mu_;
  std::condition_variable changed_;
  std::deque<std::string> lines_;
  std::string partial_;
  bool outputEnded_ = false;
};

// A latch a blocking fake handler waits on, bounded so a broken test cannot
// hang: a handler left waiting gives up after kWait.
class Gate {
 public:
  void Open() {
    {
      std::lock_guard lock(mu_);
      open_ = true;
    }
    cv_.notify_all();
  }
  // True when opened in time.
  bool Pass() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kWait, [this] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

}  // namespace mcp::testing
