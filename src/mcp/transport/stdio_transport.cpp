#include "stdio_transport.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "json_reader.h"
#include "json_stream.h"

namespace mcp {

namespace {

constexpr size_t kReadBufferSize = 1 << 16;

std::string ErrnoText(int err) { return std::strerror(err); }

// A closed reader must surface as a failed write (EPIPE), not as a signal
// that kills the process before the failure can be reported. A handler the
// embedding program installed is left alone.
void IgnoreBrokenPipeSignal() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction current {};
    if (sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_DFL) {
      signal(SIGPIPE, SIG_IGN);
    }
  });
}

// The session's output side, shared with the reply callbacks that workers run
// after the reader has moved on. Every message is written whole under one
// mutex, so lines never interleave. Once the session has ended, nothing more
// is written: the caller may already have closed the descriptor.
class Output {
 public:
  Output(int fd, int wakeFd) : fd_(fd), wakeFd_(wakeFd) {}

  // Writes `text` and a line feed. A failure becomes the session's fault.
  void WriteLine(std::string text) {
    text += '\n';
    std::lock_guard lock(writeMu_);
    if (closed_) return;
    size_t done = 0;
    while (done < text.size()) {
      const ssize_t n = ::write(fd_, text.data() + done, text.size() - done);
      if (n > 0) {
        done += static_cast<size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        pollfd p{fd_, POLLOUT, 0};
        ::poll(&p, 1, -1);
        continue;
      }
      const int err = n < 0 ? errno : EIO;
      closed_ = true;
      SetFault(qc::Error("failed to write output: " + ErrnoText(err)));
      return;
    }
  }

  void Close() {
    std::lock_guard lock(writeMu_);
    closed_ = true;
  }

  void ExpectReply() {
    std::lock_guard lock(stateMu_);
    ++pending_;
  }
  void ReplyDone() {
    {
      std::lock_guard lock(stateMu_);
      --pending_;
    }
    changed_.notify_all();
  }

  std::optional<qc::Error> Fault() {
    std::lock_guard lock(stateMu_);
    return fault_;
  }

  // Waits until every expected reply is written or the session has failed.
  void WaitForReplies() {
    std::unique_lock lock(stateMu_);
    changed_.wait(lock, [this] { return pending_ == 0 || fault_.has_value(); });
  }

 private:
  void SetFault(qc::Error error) {
    {
      std::lock_guard lock(stateMu_);
      if (!fault_) fault_ = std::move(error);
    }
    changed_.notify_all();
    // Wake the reader, which may be waiting for input that never comes.
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(wakeFd_, &one, sizeof one);
  }

  const int fd_;
  const int wakeFd_;
  std::mutex writeMu_;
  bool closed_ = false;

  std::mutex stateMu_;
  std::condition_variable changed_;
  size_t pending_ = 0;
  std::optional<qc::Error> fault_;
};

// Collects the answers to one batch and writes them as one array once the
// last has come in, in the order of the requests in the batch.
class BatchReplies {
 public:
  BatchReplies(std::shared_ptr<Output> out, size_t count)
      : out_(std::move(out)), slots_(count), remaining_(count) {}

  void Set(size_t slot, std::string response) {
    std::string line;
    {
      std::lock_guard lock(mu_);
      slots_[slot] = std::move(response);
      if (--remaining_ != 0) return;
      size_t size = slots_.size() + 1;
      for (const std::string& part : slots_) size += part.size();
      line.reserve(size);
      line.push_back('[');
      for (size_t i = 0; i < slots_.size(); ++i) {
        if (i > 0) line.push_back(',');
        line.append(slots_[i]);
      }
      line.push_back(']');
    }
    out_->WriteLine(std::move(line));
  }

 private:
  std::shared_ptr<Output> out_;
  std::mutex mu_;
  std::vector<std::string> slots_;
  size_t remaining_;
};

class StdioSession {
 public:
  StdioSession(Server& server, int inFd, int outFd, int wakeFd)
      : server_(server),
        inFd_(inFd),
        wakeFd_(wakeFd),
        out_(std::make_shared<Output>(outFd, wakeFd)),
        session_(server.NewSession()) {}

  ~StdioSession() { out_->Close(); }

  qc::Status Run() {
    std::vector<char> buf(kReadBufferSize);
    for (;;) {
      // Serve every whole message already buffered before reading more.
      for (;;) {
        auto next = splitter_.Next();
        if (!next.ok()) return next.error();
        if (!next->has_value()) break;
        if (auto s = Serve(**next); !s.ok()) return s;
        if (auto f = out_->Fault()) return *f;
      }
      if (auto f = out_->Fault()) return *f;

      pollfd fds[2] = {{inFd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return qc::Error("failed to wait for input: " + ErrnoText(errno));
      }
      if (fds[1].revents != 0) {
        if (auto f = out_->Fault()) return *f;
      }
      if (fds[0].revents == 0) continue;
      const ssize_t n = ::read(inFd_, buf.data(), buf.size());
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
        return qc::Error("failed to read input: " + ErrnoText(errno));
      }
      if (n == 0) break;
      splitter_.Append(std::string_view(buf.data(), static_cast<size_t>(n)));
    }
    if (auto s = splitter_.Finish(); !s.ok()) return s;
    // End of input ends the session only once every request has its answer.
    out_->WaitForReplies();
    if (auto f = out_->Fault()) return *f;
    return qc::Status::Ok();
  }

 private:
  qc::Status Serve(const std::string& text) {
    auto parsed = qc::ParseJson(text);
    if (!parsed.ok()) return parsed.error().Wrap("undecodable message");
    Json message = std::move(parsed.value());
    if (message.is_array()) return ServeBatch(std::move(message));
    auto kind = ClassifyMessage(message);
    if (!kind.ok()) return kind.error();
    if (*kind != MessageKind::kRequest) {
      server_.Handle(session_, std::move(message), [](std::string) {});
      return qc::Status::Ok();
    }
    out_->ExpectReply();
    server_.Handle(session_, std::move(message), [out = out_](std::string response) {
      out->WriteLine(std::move(response));
      out->ReplyDone();
    });
    return qc::Status::Ok();
  }

  qc::Status ServeBatch(Json batch) {
    // Before initialize the session stands at the revision it would get by
    // default, the newest, so a batch is refused there too.
    std::string version = session_->ProtocolVersion();
    if (version.empty()) version = kLatestProtocolVersion;
    if (version >= std::string_view(kLatestProtocolVersion)) {
      return qc::Error(std::string("JSON-RPC batching is not supported in ") + kLatestProtocolVersion +
                       " and later (request version: " + version + ")");
    }
    if (batch.empty()) return qc::Error("invalid JSON-RPC batch: empty array");
    // The batch is checked whole before any of it is served.
    std::vector<MessageKind> kinds;
    kinds.reserve(batch.size());
    for (const auto& m : batch) {
      auto kind = ClassifyMessage(m);
      if (!kind.ok()) return kind.error();
      kinds.push_back(*kind);
    }
    const size_t requests =
        static_cast<size_t>(std::count(kinds.begin(), kinds.end(), MessageKind::kRequest));
    auto replies = requests > 0 ? std::make_shared<BatchReplies>(out_, requests) : nullptr;
    size_t slot = 0;
    for (size_t i = 0; i < batch.size(); ++i) {
      if (kinds[i] != MessageKind::kRequest) {
        server_.Handle(session_, std::move(batch[i]), [](std::string) {});
        continue;
      }
      out_->ExpectReply();
      server_.Handle(session_, std::move(batch[i]),
                     [out = out_, replies, slot](std::string response) {
                       replies->Set(slot, std::move(response));
                       out->ReplyDone();
                     });
      ++slot;
    }
    return qc::Status::Ok();
  }

  Server& server_;
  const int inFd_;
  const int wakeFd_;
  std::shared_ptr<Output> out_;
  std::shared_ptr<Session> session_;
  JsonStreamSplitter splitter_;
};

}  // namespace

qc::Status RunStdio(Server& server, int inFd, int outFd) {
  IgnoreBrokenPipeSignal();
  const int wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wakeFd < 0) return qc::Error("failed to create event descriptor: " + ErrnoText(errno));
  qc::Status result;
  {
    StdioSession session(server, inFd, outFd, wakeFd);
    result = session.Run();
  }
  ::close(wakeFd);
  return result;
}

}  // namespace mcp
