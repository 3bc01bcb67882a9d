#pragma once

// The real server binary (QC_BINARY) as a child process, for tests that
// must see what a client sees: started with a chosen environment (and, if
// asked, an address-space limit), its standard output and error in files,
// its input a file or a pipe left open, stopped with SIGKILL or a signal of
// the test's choice, or waited for with a bound. Every wait has a limit.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/http_client.h"
#include "support/scratch_dir.h"

namespace qc::testing {

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A port that was free a moment ago on loopback. Another process may take
// it in between; Start() then fails and the caller tries another.
inline uint16_t PickPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return 0;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  uint16_t port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  ::close(fd);
  return port;
}

class ServerProcess {
 public:
  ServerProcess() = default;
  ~ServerProcess() {
    CloseInput();
    Kill();
    if (unreadOut_ >= 0) ::close(unreadOut_);
  }
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  // Limits the address space of processes started from now on (RLIMIT_AS,
  // set in the child just before it runs the binary).
  void LimitAddressSpace(rlim_t bytes) { addressSpaceLimit_ = bytes; }

  // Starts the binary with exactly `env` (plus nothing inherited), `input`
  // as its whole standard input. False when QC_BINARY is unset or fork fails.
  bool Start(const std::vector<std::string>& env, const std::string& input = "") {
    return StartWith(env, input, false);
  }

  // Like Start, with standard input a pipe that stays open: WriteInput adds
  // to it, CloseInput ends it.
  bool StartWithOpenInput(const std::vector<std::string>& env) { return StartWith(env, "", true); }

  // Like StartWithOpenInput, with standard output a pipe that this object
  // holds open and never reads: a client that has stopped reading.
  bool StartWithUnreadOutput(const std::vector<std::string>& env) { return StartWith(env, "", true, true); }

  // Writes what the input pipe takes within `limit`, never blocking past
  // it; false when not all of `bytes` went in.
  bool WriteInputWithin(const std::string& bytes, std::chrono::milliseconds limit) {
    const auto giveUp = std::chrono::steady_clock::now() + limit;
    size_t done = 0;
    while (done < bytes.size()) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(giveUp - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{inWrite_, POLLOUT, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      const ssize_t n = ::write(inWrite_, bytes.data() + done, std::min<size_t>(bytes.size() - done, 4096));
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  }

  // The process's resident set in bytes (VmRSS), 0 once it is gone.
  size_t RssBytes() const {
    if (pid_ <= 0) return 0;
    std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.rfind("VmRSS:", 0) == 0) return static_cast<size_t>(std::stoull(line.substr(6))) * 1024;
    }
    return 0;
  }

  bool WriteInput(const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::write(inWrite_, bytes.data() + done, bytes.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) {
        pollfd p{inWrite_, POLLOUT, 0};
        ::poll(&p, 1, -1);
        continue;
      }
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  }

  void CloseInput() {
    if (inWrite_ >= 0) ::close(inWrite_);
    inWrite_ = -1;
  }

  bool Signal(int sig) { return pid_ > 0 && ::kill(pid_, sig) == 0; }

  // Waits up to `limit` for standard output to hold `lines` whole lines.
  bool WaitForOutputLines(size_t lines, std::chrono::milliseconds limit) {
    const auto giveUp = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < giveUp) {
      const std::string out = Stdout();
      if (static_cast<size_t>(std::count(out.begin(), out.end(), '\n')) >= lines) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

 private:
  bool StartWith(const std::vector<std::string>& env, const std::string& input, bool openInput,
                 bool unreadOutput = false) {
    const char* binary = std::getenv("QC_BINARY");
    if (binary == nullptr || io_.path().empty()) return false;
    const std::string inPath = io_.path() + "/in";
    std::ofstream(inPath, std::ios::binary) << input;
    outPath_ = io_.path() + "/out";
    errPath_ = io_.path() + "/err";
    int pipeFds[2] = {-1, -1};
    if (openInput && ::pipe2(pipeFds, O_CLOEXEC) != 0) return false;
    int outFds[2] = {-1, -1};
    if (unreadOutput && ::pipe2(outFds, O_CLOEXEC) != 0) return false;
    pid_ = ::fork();
    if (pid_ < 0) return false;
    if (pid_ == 0) {
      const int in = openInput ? pipeFds[0] : ::open(inPath.c_str(), O_RDONLY);
      if (addressSpaceLimit_ > 0) {
        const rlimit limit{addressSpaceLimit_, addressSpaceLimit_};
        ::setrlimit(RLIMIT_AS, &limit);
      }
      const int out = unreadOutput ? outFds[1] : ::open(outPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      const int err = ::open(errPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(in, 0);
      ::dup2(out, 1);
      ::dup2(err, 2);
      // Sanitizer settings follow the test into the child, so a report
      // there stops it the same way.
      std::vector<std::string> all = env;
      for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS", "LSAN_OPTIONS"}) {
        if (const char* v = std::getenv(name)) all.push_back(std::string(name) + "=" + v);
      }
      std::vector<char*> envp;
      for (const auto& e : all) envp.push_back(const_cast<char*>(e.c_str()));
      envp.push_back(nullptr);
      char* argv[] = {const_cast<char*>(binary), nullptr};
      ::execve(binary, argv, envp.data());
      ::_exit(127);
    }
    if (openInput) {
      ::close(pipeFds[0]);
      inWrite_ = pipeFds[1];
      // Writes that the child does not take never hold the test forever.
      ::fcntl(inWrite_, F_SETFL, ::fcntl(inWrite_, F_GETFL) | O_NONBLOCK);
    }
    if (unreadOutput) {
      ::close(outFds[1]);
      unreadOut_ = outFds[0];
    }
    return true;
  }

 public:

  // Starts the HTTP mode on a free loopback port with the embedded store in
  // `dataDir`, and waits until /health answers. Tries a few ports in case
  // one is taken meanwhile.
  bool StartHttp(const std::string& dataDir, std::vector<std::string> extraEnv = {}) {
    for (int attempt = 0; attempt < 5; ++attempt) {
      port_ = PickPort();
      if (port_ == 0) continue;
      std::vector<std::string> env = {"TRANSPORT_MODE=http", "MCP_PORT=" + std::to_string(port_),
                                      "COORDINATOR_DATA_DIR=" + dataDir, "TZ=UTC"};
      env.insert(env.end(), extraEnv.begin(), extraEnv.end());
      if (!Start(env)) return false;
      if (WaitForHealth()) return true;
      Kill();
    }
    return false;
  }

  // Polls /health until it answers 200, the process dies, or 60 s pass
  // (sanitizer builds start slowly).
  bool WaitForHealth() {
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < giveUp) {
      if (Exited()) return false;
      RawClient client(port_);
      if (client.connected() && client.Send(RawRequest("GET", "/health", {}))) {
        auto r = client.ReadResponse(false, std::chrono::milliseconds(2000));
        if (r && r->Status == 200) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  // The exit code once the process has ended by itself within `limit`;
  // nullopt when it had to be killed or ended by a signal.
  std::optional<int> WaitForExit(std::chrono::milliseconds limit) {
    if (pid_ <= 0) return exitCode_;
    const auto giveUp = std::chrono::steady_clock::now() + limit;
    int status = 0;
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > giveUp) {
        Kill();
        return std::nullopt;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    pid_ = -1;
    signal_ = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    if (WIFEXITED(status)) exitCode_ = WEXITSTATUS(status);
    return exitCode_;
  }

  // The signal that ended the process, 0 if none (valid after WaitForExit).
  int TermSignal() const { return signal_; }

  bool Exited() {
    if (pid_ <= 0) return true;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) != pid_) return false;
    pid_ = -1;
    signal_ = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    if (WIFEXITED(status)) exitCode_ = WEXITSTATUS(status);
    return true;
  }

  void Kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }

  uint16_t port() const { return port_; }
  std::string Stdout() const { return ReadFile(outPath_); }
  std::string Stderr() const { return ReadFile(errPath_); }

 private:
  ScratchDir io_{"qc_hardening"};
  pid_t pid_ = -1;
  uint16_t port_ = 0;
  std::string outPath_;
  std::string errPath_;
  std::optional<int> exitCode_;
  int signal_ = 0;
  int inWrite_ = -1;
  int unreadOut_ = -1;  // read end of an output pipe nobody reads
  rlim_t addressSpaceLimit_ = 0;
};

// The first line of a sanitizer report in `log`, or "" when there is none.
inline std::string SanitizerReport(const std::string& log) {
  for (const char* mark : {"WARNING: ThreadSanitizer", "ERROR: AddressSanitizer", "ERROR: LeakSanitizer",
                           "runtime error:"}) {
    const size_t at = log.find(mark);
    if (at != std::string::npos) return log.substr(at, log.find('\n', at) - at);
  }
  return "";
}

}  // namespace qc::testing
