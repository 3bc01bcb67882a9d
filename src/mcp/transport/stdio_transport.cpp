#include "mcp/transport/stdio_transport.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "json/json_reader.h"
#include "mcp/era.h"
#include "mcp/json_stream.h"
#include "mcp/jsonrpc.h"
#include "mcp/message_size.h"
#include "mcp/payload.h"
#include "mcp/transport/nonblocking_output.h"
#include "mcp/transport/payload_rules.h"

namespace mcp {

namespace {

constexpr size_t kReadBufferSize = 1 << 16;
// How often a session waiting at end of input for its last answers looks
// for a stop request.
constexpr auto kStopCheckInterval = std::chrono::milliseconds(100);
// How long the thread that read a call serves it alone before an idle thread
// takes the reading over. A call on the embedded store mostly ends well
// within it and so costs no wake-up of a second thread; a longer one holds
// up the messages after it by this much at most.
constexpr auto kTakeOverAfter = std::chrono::milliseconds(1);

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
//
// Writes never block: a client that stops reading holds a writer only until
// a stop request's grace period is over (counted from when the stop was
// first seen, by the reader or by a waiting writer); then the output is
// abandoned and the session can end.
class Output {
 public:
  Output(int fd, int wakeFd, int stopFd, std::chrono::milliseconds grace)
      : out_(std::in_place, fd),
        wakeFd_(wakeFd),
        stopFd_(stopFd),
        grace_(grace),
        closingFd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~Output() {
    if (closingFd_ >= 0) ::close(closingFd_);
  }
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;

  // Writes `text` and a line feed, gathered into one system call (so a large
  // text is not copied to add the line feed) under one lock. A failure
  // becomes the session's fault. An empty text (no answer, or one that could
  // not be built) writes nothing.
  void WriteLine(std::string_view text) {
    if (text.empty()) return;
    std::lock_guard lock(writeMu_);
    if (closed_) return;
    WriteAll(text, "\n");
  }

  // Ends the output for good. A writer waiting for room (the session ended
  // by a fault while the client read nothing) is woken to give up first.
  void Close() {
    if (closingFd_ >= 0) {
      const uint64_t one = 1;
      [[maybe_unused]] const ssize_t n = ::write(closingFd_, &one, sizeof one);
    }
    std::lock_guard lock(writeMu_);
    closed_ = true;
    out_.reset();
  }

  // A stop request has been seen: from now on the session ends by
  // StopDeadline(), written or not.
  void NoteStop() {
    std::lock_guard lock(stateMu_);
    if (!stopDeadline_) stopDeadline_ = std::chrono::steady_clock::now() + grace_;
  }
  std::optional<std::chrono::steady_clock::time_point> StopDeadline() {
    std::lock_guard lock(stateMu_);
    return stopDeadline_;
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

  // Waits until every expected reply is written or the session has failed;
  // false when `deadline` came first.
  bool WaitForRepliesUntil(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(stateMu_);
    return changed_.wait_until(lock, deadline, [this] { return pending_ == 0 || fault_.has_value(); });
  }

 private:
  // Under writeMu_: `text` then `tail`. False once the output has failed.
  bool WriteAll(std::string_view text, std::string_view tail) {
    iovec parts[2] = {{const_cast<char*>(text.data()), text.size()}, {const_cast<char*>(tail.data()), tail.size()}};
    iovec* part = parts;
    size_t left = 2;
    while (left > 0) {
      if (part->iov_len == 0) {
        ++part;
        --left;
        continue;
      }
      const ssize_t n = out_->WriteSome(part, static_cast<int>(left));
      if (n > 0) {
        // Step past what went out, which may end inside a part.
        auto done = static_cast<size_t>(n);
        while (left > 0 && done >= part->iov_len) {
          done -= part->iov_len;
          ++part;
          --left;
        }
        if (left > 0) {
          part->iov_base = static_cast<char*>(part->iov_base) + done;
          part->iov_len -= done;
        }
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        if (WaitForRoom()) continue;
        // The grace period is over and the reader still takes nothing: the
        // output is given up, and the orderly end goes on without it.
        closed_ = true;
        return false;
      }
      const int err = n < 0 ? errno : EIO;
      closed_ = true;
      SetFault(qc::Error("failed to write output: " + ErrnoText(err)));
      return false;
    }
    return true;
  }

  // Under writeMu_: waits until the reader makes room (true) or a stop
  // request's grace period is over (false).
  bool WaitForRoom() {
    for (;;) {
      const std::optional<std::chrono::steady_clock::time_point> deadline = StopDeadline();
      int timeoutMs = -1;
      if (deadline) {
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0) return false;
        timeoutMs = static_cast<int>(std::min<int64_t>(left, INT32_MAX));
      }
      // The stop descriptor stays readable once a stop was asked for; after
      // that only the deadline counts. A descriptor of -1 is ignored.
      pollfd fds[3] = {{out_->fd(), POLLOUT, 0}, {deadline ? -1 : stopFd_, POLLIN, 0}, {closingFd_, POLLIN, 0}};
      if (::poll(fds, 3, timeoutMs) < 0 && errno != EINTR) return false;
      if (fds[2].revents != 0) return false;
      if (fds[1].revents != 0) NoteStop();
      // Room, or an error or hang-up that the next write reports.
      if (fds[0].revents != 0) return true;
    }
  }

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

  std::optional<NonBlockingOutput> out_;  // under writeMu_; gone once closed
  const int wakeFd_;
  const int stopFd_;
  const std::chrono::milliseconds grace_;
  const int closingFd_;  // readable once Close has begun
  std::mutex writeMu_;
  bool closed_ = false;

  std::mutex stateMu_;
  std::condition_variable changed_;
  size_t pending_ = 0;
  std::optional<qc::Error> fault_;
  std::optional<std::chrono::steady_clock::time_point> stopDeadline_;
};

// How a session's reading ended.
struct End {
  enum Kind { kFault, kEndOfInput, kStop };
  Kind Kind = kFault;
  qc::Status Status;
};

// One session, served by threads that take turns at reading (leader and
// followers). The thread whose turn it is reads and serves messages; a cheap
// one (initialize, ping, the lists) it answers at once and reads on. One
// that blocks (a tool call or a resource read) it serves itself, still
// holding the reading: most calls end within kTakeOverAfter, and then no
// other thread was woken at all. An idle thread watches a timer armed for
// each call and takes the reading over only when the call outlasts it, so a
// slow call never holds up the messages after it for longer than that. This
// holds for calls that wait on the network too (the MongoDB store): handing
// the reading over at once woke a second thread for every call, and on a
// machine with few cores that thread took the core the database's answer
// needed (a find by id over loopback cost 130 µs more, a listing of 100
// several hundred). Threads start as they are first needed, up to the
// server's worker count; past that the call goes to the workers.
class StdioSession : public std::enable_shared_from_this<StdioSession> {
 public:
  StdioSession(Server& server, int inFd, int outFd, int wakeFd, int stopFd, std::chrono::milliseconds grace)
      : server_(server),
        inFd_(inFd),
        wakeFd_(wakeFd),
        stopFd_(stopFd),
        maxThreads_(std::max<size_t>(1, server.WorkerThreads())),
        timerFd_(::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK)),
        out_(std::make_shared<Output>(outFd, wakeFd, stopFd, grace)),
        session_(server.NewSession()),
        buf_(kReadBufferSize) {
    // The session's notifications share standard output with its answers.
    session_->SetNotifier([out = out_](const std::string& message) {
      out->WriteLine(message);
      return true;
    });
  }
  // The last thread out closes the timer: a thread still in a call when the
  // session ended keeps it alive.
  ~StdioSession() {
    if (timerFd_ >= 0) ::close(timerFd_);
  }
  StdioSession(const StdioSession&) = delete;
  StdioSession& operator=(const StdioSession&) = delete;

  // On the caller's thread, which only waits for the end: it must be free to
  // return once a stop request's grace is over, whatever is still running.
  qc::Status Run() {
    if (timerFd_ < 0) return qc::Error("failed to create a timer: " + ErrnoText(errno));
    End end;
    {
      std::unique_lock lock(mu_);
      if (qc::Status s = StartThread(Role::kRead); !s) return s;
      ended_.wait(lock, [this] { return over_; });
      end = end_;
    }
    // A stop ends each subscription with its completion result; any other
    // end (the client closed its input, a fault) just forgets them.
    EndListens(end.Kind == End::kStop);
    qc::Status result = Conclude(end);
    // Nothing more is written: the caller may close the descriptor.
    out_->Close();
    std::vector<std::thread> threads;
    bool allAnswered = false;
    {
      std::lock_guard lock(mu_);
      threads = std::move(threads_);
      allAnswered = running_ == 0;
    }
    // A thread still running a call (a fault, or a stop whose grace ran out)
    // keeps the session alive and ends after the call; the server's Drain
    // waits for the call.
    for (std::thread& t : threads) {
      if (allAnswered) {
        t.join();
      } else {
        t.detach();
      }
    }
    return result;
  }

 private:
  enum class Role { kRead, kWatch };

  qc::Status Conclude(const End& end) {
    switch (end.Kind) {
      case End::kFault:
        return end.Status;
      case End::kStop:
        return Stop();
      case End::kEndOfInput:
        // End of input ends the session only once every request has its
        // answer, however long that takes, unless a stop request bounds the
        // wait.
        while (!out_->WaitForRepliesUntil(std::chrono::steady_clock::now() + kStopCheckInterval)) {
          if (StopRequested()) return Stop();
        }
        if (auto f = out_->Fault()) return *f;
        return qc::Status::Ok();
    }
    return qc::Status::Ok();
  }

  // Under mu_.
  qc::Status StartThread(Role role) {
    try {
      threads_.emplace_back([self = shared_from_this(), role] { self->TakeTurns(role); });
    } catch (const std::system_error& e) {
      return qc::Error(std::string("failed to start a thread: ") + e.what());
    }
    return qc::Status::Ok();
  }

  // A thread's life: it reads while it holds the turn, watches the reader's
  // timer when no other thread does, and otherwise waits until it is wanted.
  void TakeTurns(Role first) {
    std::unique_lock lock(mu_);
    bool watch = first == Role::kWatch;
    for (;;) {
      if (!watch) {
        // Back from a call whose reading was taken over: watch at once when
        // nobody does, without a wake-up for it later.
        if (reading_ && !watcherTaken_ && !watcherWanted_) {
          watcherTaken_ = true;
          watch = true;
        } else {
          ++idle_;
          turn_.wait(lock, [this] { return over_ || !reading_ || watcherWanted_; });
          --idle_;
          if (over_) return;
          if (!reading_) {
            reading_ = true;
          } else {
            watcherWanted_ = false;
            watcherTaken_ = true;
            watch = true;
          }
        }
      }
      if (watch) {
        watch = false;
        if (!Watch(lock)) return;
      }
      if (!HoldTurn(lock)) return;
    }
  }

  // Under mu_, as the watcher: waits for the reader's timer. True once this
  // thread has taken the reading over from a call that outlasted it; false
  // once the session is over.
  bool Watch(std::unique_lock<std::mutex>& lock) {
    for (;;) {
      lock.unlock();
      pollfd p{timerFd_, POLLIN, 0};
      if (::poll(&p, 1, -1) > 0) {
        uint64_t expirations = 0;
        [[maybe_unused]] const ssize_t n = ::read(timerFd_, &expirations, sizeof expirations);
      }
      lock.lock();
      if (over_) return false;
      // Not in a call: it ended before this thread looked, so watch on.
      if (inCall_) {
        inCall_ = false;
        ++turnNumber_;
        watcherTaken_ = false;
        if (idle_ > 0) {
          watcherWanted_ = true;
          turn_.notify_one();
        }
        return true;
      }
    }
  }

  // Under mu_, holding the reading: reads and serves, running each blocking
  // call itself under the timer. True when a watcher took the reading over
  // during a call (this thread is then free); false once the reading is over.
  bool HoldTurn(std::unique_lock<std::mutex>& lock) {
    const uint64_t myTurn = turnNumber_;
    for (;;) {
      // Idle threads and the watcher only leave by taking the reading over
      // during a call, and only the reader starts threads, so what holds now
      // holds until Read returns.
      const bool canHandOff = watcherTaken_ || watcherWanted_ || idle_ > 0 || threads_.size() < maxThreads_;
      lock.unlock();
      std::function<void()> call;
      std::optional<End> end = Read(canHandOff ? &call : nullptr);
      lock.lock();
      if (end) {
        over_ = true;
        end_ = std::move(*end);
        // Wakes the watcher, which waits on the timer alone.
        ArmTimer(std::chrono::nanoseconds(1));
        turn_.notify_all();
        ended_.notify_all();
        return false;
      }
      if (!watcherTaken_ && !watcherWanted_) {
        if (idle_ > 0) {
          watcherWanted_ = true;
          turn_.notify_one();
        } else if (threads_.size() < maxThreads_ && StartThread(Role::kWatch)) {
          watcherTaken_ = true;
        }
        // Out of threads: this one reads again once its call is done.
      }
      inCall_ = true;
      ++running_;
      ArmTimer(kTakeOverAfter);
      lock.unlock();
      call();
      call = nullptr;
      lock.lock();
      --running_;
      if (turnNumber_ != myTurn) return true;
      inCall_ = false;
      // Only the thread holding the reading arms or disarms the timer.
      ArmTimer(std::chrono::nanoseconds(0));
    }
  }

  // Under mu_: the timer fires once after `after`; zero disarms it and
  // forgets an expiry nobody has read.
  void ArmTimer(std::chrono::nanoseconds after) {
    itimerspec when{};
    when.it_value.tv_sec = static_cast<time_t>(after.count() / 1000000000);
    when.it_value.tv_nsec = static_cast<long>(after.count() % 1000000000);
    [[maybe_unused]] const int rc = ::timerfd_settime(timerFd_, 0, &when, nullptr);
  }

  // Reads and serves until a message leaves a blocking call in `*call` (then
  // nullopt) or the reading ends. `call` null: blocking calls go to the
  // server's workers.
  std::optional<End> Read(std::function<void()>* call) {
    // True from a wait that found no stop request until the first message
    // read after it: that one needs no second look (a system call) at once.
    bool stopJustChecked = false;
    for (;;) {
      // Serve every whole message already buffered before reading more.
      for (;;) {
        auto next = splitter_.Next();
        if (!next.ok()) return Fault(next.error());
        if (std::optional<size_t> dropped = splitter_.TakeOversized()) {
          // Too long to be read at all: the session goes on after the answer.
          out_->WriteLine(ErrorResponse(Json(), kInvalidRequest,
                                        "message too large: " + std::to_string(*dropped) + " bytes (limit " +
                                            std::to_string(kMaxMessageBytes) + ")"));
          continue;
        }
        if (!next->has_value()) break;
        if (!std::exchange(stopJustChecked, false) && StopRequested()) return End{End::kStop, qc::Status::Ok()};
        if (auto s = Serve(**next, call); !s.ok()) return Fault(s.error());
        if (auto f = out_->Fault()) return Fault(*f);
        if (call != nullptr && *call) return std::nullopt;
      }
      if (auto f = out_->Fault()) return Fault(*f);

      // A stopFd_ of -1 is ignored by poll.
      pollfd fds[3] = {{inFd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}, {stopFd_, POLLIN, 0}};
      if (::poll(fds, 3, -1) < 0) {
        if (errno == EINTR) continue;
        return Fault(qc::Error("failed to wait for input: " + ErrnoText(errno)));
      }
      if (fds[1].revents != 0) {
        if (auto f = out_->Fault()) return Fault(*f);
      }
      if (fds[2].revents != 0) return End{End::kStop, qc::Status::Ok()};
      if (fds[0].revents == 0) continue;
      stopJustChecked = true;
      const ssize_t n = ::read(inFd_, buf_.data(), buf_.size());
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
        return Fault(qc::Error("failed to read input: " + ErrnoText(errno)));
      }
      if (n == 0) {
        if (auto s = splitter_.Finish(); !s.ok()) return Fault(s.error());
        return End{End::kEndOfInput, qc::Status::Ok()};
      }
      splitter_.Append(std::string_view(buf_.data(), static_cast<size_t>(n)));
    }
  }

  static End Fault(qc::Error error) { return End{End::kFault, std::move(error)}; }

  bool StopRequested() const {
    if (stopFd_ < 0) return false;
    pollfd p{stopFd_, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0 && p.revents != 0;
  }

  // An orderly end on request: nothing more is read, and the requests
  // already running get the grace period to have their answers written.
  // Whatever is still running after it is answered nowhere.
  qc::Status Stop() {
    out_->NoteStop();
    out_->WaitForRepliesUntil(*out_->StopDeadline());
    if (auto f = out_->Fault()) return *f;
    return qc::Status::Ok();
  }

  // Under no lock: the subscriptions/listen streams this session keeps open,
  // by the compact text of their request ids.
  void EndListens(bool farewell) {
    std::map<std::string, std::shared_ptr<ListenStream>> listens;
    {
      std::lock_guard lock(listensMu_);
      listens.swap(listens_);
    }
    for (auto& [key, listen] : listens) {
      if (!farewell) {
        listen->Cancel();
      } else if (std::string last = listen->Close(); !last.empty()) {
        out_->WriteLine(last);
      }
    }
  }

  // On stdio the client ends a subscription with notifications/cancelled
  // naming the subscriptions/listen request; the notification is then
  // served as any other.
  void CancelListen(std::string_view text) {
    {
      std::lock_guard lock(listensMu_);
      if (listens_.empty()) return;
    }
    if (text.find("notifications/cancelled") == std::string_view::npos) return;
    qc::Result<Json> message = qc::ParseJson(text);
    if (!message || !message->is_object()) return;
    const auto method = message->find("method");
    const auto params = message->find("params");
    if (method == message->end() || *method != "notifications/cancelled" || params == message->end() ||
        !params->is_object() || !params->contains("requestId")) {
      return;
    }
    std::shared_ptr<ListenStream> listen;
    {
      std::lock_guard lock(listensMu_);
      auto it = listens_.find((*params)["requestId"].dump(-1, ' ', false, Json::error_handler_t::replace));
      if (it == listens_.end()) return;
      listen = std::move(it->second);
      listens_.erase(it);
    }
    listen->Cancel();
  }

  qc::Status Serve(const std::string& text, std::function<void()>* call) {
    CancelListen(text);
    // The era is chosen per message: one that claims the stateless era is
    // answered on its own, before or beside a session.
    if (std::optional<Json> modern = ParseIfStateless(text); modern && ClassifyMessage(*modern).ok()) {
      Deliver(server_.ServeStateless(std::move(*modern)), call);
      return qc::Status::Ok();
    }
    std::variant<Payload, Refusal> read =
        Payload::Read(text, kStreamPayloadRules, session_->ProtocolVersion(), server_);
    if (Refusal* refusal = std::get_if<Refusal>(&read)) {
      if (!refusal->GoesOn) return refusal->Error;
      out_->WriteLine(refusal->Answer);
      return qc::Status::Ok();
    }
    Deliver(std::move(std::get<Payload>(read)).Serve(server_, session_), call);
    return qc::Status::Ok();
  }

  // Writes an answer ready at once (an answer that could not be built, or
  // none, writes nothing); a pending call goes to `*call` (this thread runs
  // it after handing on the reading) or to the worker pool.
  void Deliver(Outcome outcome, std::function<void()>* call) {
    if (auto* answer = std::get_if<Answer>(&outcome)) {
      out_->WriteLine(answer->Text);
      return;
    }
    if (auto* listen = std::get_if<ListenCall>(&outcome)) {
      std::string key = listen->Id().dump(-1, ' ', false, Json::error_handler_t::replace);
      std::lock_guard lock(listensMu_);
      if (listens_.count(key) != 0) {
        // Its messages could not be told from the open one's.
        out_->WriteLine(ErrorResponse(listen->Id(), kInvalidRequest,
                                      "request id " + key + " is already in use by an open subscription"));
        return;
      }
      ListenSink sink;
      sink.Send = [out = out_](const std::string& message) {
        out->WriteLine(message);
        return true;
      };
      ListenCall::Opened opened = std::move(*listen).Open(std::move(sink));
      listens_.emplace(std::move(key), std::move(opened.Stream));
      outcome = std::move(opened.Setup);
    }
    out_->ExpectReply();
    auto done = [out = out_](Answer answer) {
      out->WriteLine(answer.Text);
      out->ReplyDone();
    };
    auto pending = std::make_shared<PendingCall>(std::move(std::get<PendingCall>(outcome)));
    if (call != nullptr) {
      *call = [pending, done] { done(std::move(*pending).Run()); };
    } else {
      server_.Post(std::move(*pending), done);
    }
  }

  Server& server_;
  const int inFd_;
  const int wakeFd_;
  const int stopFd_;
  const size_t maxThreads_;
  const int timerFd_;  // the reader's timer for its call, watched by one idle thread
  std::shared_ptr<Output> out_;
  std::shared_ptr<Session> session_;
  std::mutex listensMu_;
  std::map<std::string, std::shared_ptr<ListenStream>> listens_;
  // The reader's alone: only the thread whose turn it is touches them.
  JsonStreamSplitter splitter_;
  std::vector<char> buf_;

  std::mutex mu_;
  std::condition_variable turn_;   // an idle thread may take the reading
  std::condition_variable ended_;  // the reading is over
  std::vector<std::thread> threads_;
  size_t idle_ = 0;     // threads waiting to be wanted
  size_t running_ = 0;  // threads running a call
  bool reading_ = false;
  bool inCall_ = false;         // the reader runs a call, its timer armed
  uint64_t turnNumber_ = 0;     // counts the takeovers of the reading
  bool watcherTaken_ = false;   // a thread watches the timer, or is starting to
  bool watcherWanted_ = false;  // an idle thread was woken to watch it
  bool over_ = false;
  End end_;
};

}  // namespace

qc::Status RunStdio(Server& server, int inFd, int outFd, int stopFd, std::chrono::milliseconds grace) {
  IgnoreBrokenPipeSignal();
  const int wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wakeFd < 0) return qc::Error("failed to create event descriptor: " + ErrnoText(errno));
  qc::Status result;
  {
    auto session = std::make_shared<StdioSession>(server, inFd, outFd, wakeFd, stopFd, grace);
    result = session->Run();
  }
  ::close(wakeFd);
  return result;
}

}  // namespace mcp
