#include "main/termination.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "log/logger.h"

namespace qc {

namespace {

sigset_t TerminationSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  return set;
}

Error SystemError(const char* what) { return Error(std::string(what) + ": " + std::strerror(errno)); }

}  // namespace

Result<std::unique_ptr<TerminationSignals>> TerminationSignals::Install() {
  const sigset_t set = TerminationSet();
  if (const int err = pthread_sigmask(SIG_BLOCK, &set, nullptr); err != 0) {
    errno = err;
    return SystemError("failed to block termination signals");
  }
  const int signalFd = ::signalfd(-1, &set, SFD_CLOEXEC);
  if (signalFd < 0) return SystemError("failed to receive termination signals");
  const int requestFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  const int quitFd = requestFd < 0 ? -1 : ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (quitFd < 0) {
    Error error = SystemError("failed to create event descriptor");
    ::close(signalFd);
    if (requestFd >= 0) ::close(requestFd);
    return error;
  }
  return std::unique_ptr<TerminationSignals>(new TerminationSignals(signalFd, requestFd, quitFd));
}

TerminationSignals::TerminationSignals(int signalFd, int requestFd, int quitFd)
    : signalFd_(signalFd), requestFd_(requestFd), quitFd_(quitFd), thread_([this] { Run(); }) {}

TerminationSignals::~TerminationSignals() {
  const uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = ::write(quitFd_, &one, sizeof one);
  thread_.join();
  ::close(signalFd_);
  ::close(requestFd_);
  ::close(quitFd_);
}

std::chrono::steady_clock::time_point TerminationSignals::RequestedAt() const {
  return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(requestedAt_.load()));
}

void TerminationSignals::Run() {
  for (;;) {
    pollfd fds[2] = {{signalFd_, POLLIN, 0}, {quitFd_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    signalfd_siginfo info{};
    if (::read(signalFd_, &info, sizeof info) != static_cast<ssize_t>(sizeof info)) continue;
    const char* name = info.ssi_signo == SIGINT ? "SIGINT" : "SIGTERM";
    if (requested_.load()) {
      LOG_FATAL("Second termination signal, exiting at once", {{"signal", name}});
    }
    requestedAt_.store(std::chrono::steady_clock::now().time_since_epoch().count());
    requested_.store(true);
    LOG_INFO("Termination signal received, shutting down", {{"signal", name}});
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(requestFd_, &one, sizeof one);
  }
}

}  // namespace qc
