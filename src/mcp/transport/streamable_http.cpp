#include "mcp/transport/streamable_http.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <deque>
#include <cerrno>
#include <cstring>
#include <exception>
#include <functional>
#include <mutex>
#include <new>
#include <optional>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "mcp/transport/http_handler.h"
#include "mcp/transport/http_route.h"
#include "mcp/transport/http_rules.h"
#include "log/logger.h"
#include "mcp/transport/session_table.h"

namespace mcp {

namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
using tcp = net::ip::tcp;

// How long a closing connection waits for the client to finish sending
// before the socket is shut hard; reading what is left lets the client see
// the last answer instead of a reset.
constexpr auto kLingerTime = std::chrono::seconds(2);
constexpr char kLastChunk[] = "0\r\n\r\n";
// The kernel's send buffer of a route's event stream.
constexpr int kStreamSendBuffer = 64 * 1024;
// The most read from a socket at once.
constexpr size_t kReadSize = 64 * 1024;

using Clock = std::chrono::steady_clock;
constexpr Clock::time_point kNever = Clock::time_point::max();

using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

// Workers hand replies to connections through this, and only while it is
// open: once the server stops, the io side may be gone.
struct ReplyGate {
  std::mutex Mu;
  bool Open = true;
};

class Connection;
class RouteExchange;

HttpOptions WithThrottle(HttpOptions options) {
  if (!options.Throttle) options.Throttle = std::make_shared<AuthThrottle>();
  return options;
}

// What every connection of one server shares.
struct State {
  State(Server& s, HttpOptions o)
      : Options(WithThrottle(std::move(o))),
        Sessions(Options.MaxSessions, Options.EvictIdleSessionsAfter, Options.Now),
        Handler(s, Options, Sessions),
        Gate(std::make_shared<ReplyGate>()) {}

  const HttpOptions Options;
  SessionTable Sessions;
  const HttpHandler Handler;
  std::shared_ptr<ReplyGate> Gate;

  // Set once the server stops taking connections; `drained` then runs when
  // the last connection has gone.
  bool Draining = false;  // under ConnectionsMu
  std::function<void()> Drained;

  // Every open connection, kept alive here while it waits on workers with no
  // network operation in flight.
  std::mutex ConnectionsMu;
  std::unordered_map<const Connection*, std::shared_ptr<Connection>> Connections;

  void Adopt(const std::shared_ptr<Connection>& c) {
    std::lock_guard<std::mutex> lock(ConnectionsMu);
    Connections.emplace(c.get(), c);
  }
  void Release(const Connection* c) {
    std::shared_ptr<Connection> last;
    bool allGone = false;
    {
      std::lock_guard<std::mutex> lock(ConnectionsMu);
      auto it = Connections.find(c);
      if (it == Connections.end()) return;
      last = std::move(it->second);  // destroyed after the lock is released
      Connections.erase(it);
      allGone = Draining && Connections.empty();
    }
    if (allGone && Drained) Drained();
  }
  // Starts draining; returns the connections open at that moment.
  std::vector<std::shared_ptr<Connection>> BeginDraining() {
    std::lock_guard<std::mutex> lock(ConnectionsMu);
    Draining = true;
    std::vector<std::shared_ptr<Connection>> open;
    open.reserve(Connections.size());
    for (auto& [key, c] : Connections) open.push_back(c);
    return open;
  }
  std::unordered_map<const Connection*, std::shared_ptr<Connection>> TakeAll() {
    std::lock_guard<std::mutex> lock(ConnectionsMu);
    return std::exchange(Connections, {});
  }
};

bool IsHttpParseError(const beast::error_code& ec) {
  return ec.category() == http::make_error_code(http::error::bad_method).category() &&
         ec != http::error::end_of_stream && ec != http::error::partial_message;
}

// One client connection: reads requests one after another, has the handler
// decide each answer, writes them in order, and may turn into an event stream
// for a session. Everything it does runs on its strand.
class Connection : public std::enable_shared_from_this<Connection>, public EventStream {
 public:
  Connection(tcp::socket socket, State& state)
      : socket_(std::move(socket)), state_(state), timer_(socket_.get_executor()), linger_(socket_.get_executor()) {
    // Answers are first written straight away, from the thread that made
    // them; only what the socket does not take at once waits for the reactor.
    beast::error_code ec;
    socket_.non_blocking(true, ec);
    const tcp::endpoint peer = socket_.remote_endpoint(ec);
    if (!ec) clientKey_ = ThrottleKey(peer.address().to_string());
  }

  void Start() {
    net::dispatch(socket_.get_executor(), beast::bind_front_handler(&Connection::ReadRequest, shared_from_this()));
  }

  void EndStream() override {
    net::post(socket_.get_executor(), [self = shared_from_this()] { self->FinishStream(); });
  }

  // The server is shutting down: a request being served is answered (with
  // the connection then closed), an event stream is ended, and a connection
  // waiting for its next request, or still receiving one, is closed.
  void Drain() {
    net::post(socket_.get_executor(), [self = shared_from_this()] {
      self->draining_ = true;
      if (self->closed_) return;
      if (self->streaming_) return self->FinishStream();
      if (!self->serving_) self->Close();
    });
  }

 private:
  void ReadRequest() {
    if (closed_) return;
    serving_ = false;
    if (draining_) return CloseGracefully();
    parser_.emplace();
    headerHandled_ = false;
    // Refuse oversized heads and bodies while reading the head, before any
    // body byte is taken in.
    parser_->header_limit(static_cast<std::uint32_t>(std::min<size_t>(state_.Options.MaxHeaderBytes, UINT32_MAX)));
    parser_->body_limit(static_cast<std::uint64_t>(state_.Options.MaxBodyBytes));
    // A client gets a bounded time to deliver the next request head.
    SetReadDeadline(state_.Options.RequestHeadTimeout);
    Parse();
  }

  // Feeds the parser what is buffered (a body that came with its head, a
  // request sent before the last answer) and reads from the socket only
  // when that is not enough.
  void Parse() {
    while (buffer_.size() > 0) {
      beast::error_code ec;
      const size_t used = parser_->put(buffer_.data(), ec);
      buffer_.consume(used);
      if (ec == http::error::need_more) break;
      if (ec) {
        readExpiry_ = kNever;
        return OnReadError(ec);
      }
      if (!headerHandled_ && parser_->is_header_done()) {
        headerHandled_ = true;
        readExpiry_ = kNever;
        return OnHeader();
      }
      if (parser_->is_done()) {
        readExpiry_ = kNever;
        return OnRequest();
      }
      if (used == 0) break;
    }
    socket_.async_read_some(buffer_.prepare(beast::read_size(buffer_, kReadSize)),
                            [self = shared_from_this()](beast::error_code ec, size_t n) {
                              if (self->closed_) return;
                              if (ec) {
                                // End of input or a network failure: nothing to answer.
                                self->readExpiry_ = kNever;
                                return self->Close();
                              }
                              self->buffer_.commit(n);
                              self->Parse();
                            });
  }

  void OnHeader() {
    if (std::optional<HeadProblem> problem = CheckHead(parser_->get())) {
      return Reject(static_cast<http::status>(problem->Status), problem->Text);
    }
    if (parser_->is_done()) return OnRequest();
    if (beast::iequals(parser_->get()[http::field::expect], "100-continue")) {
      auto go = std::make_shared<http::response<http::empty_body>>(http::status::continue_, parser_->get().version());
      auto serializer = std::make_shared<http::response_serializer<http::empty_body>>(*go);
      SetWriteDeadline(state_.Options.TransferTimeout);
      http::async_write(socket_, *serializer, [self = shared_from_this(), go, serializer](beast::error_code wec, size_t) {
        self->writeExpiry_ = kNever;
        if (self->closed_) return;
        if (wec) return self->Close();
        self->ReadBody();
      });
      return;
    }
    ReadBody();
  }

  static std::optional<HeadProblem> CheckHead(const Request& head) {
    size_t hosts = 0;
    for (auto range = head.equal_range(http::field::host); range.first != range.second; ++range.first) ++hosts;
    std::vector<std::string_view> codings;
    for (auto range = head.equal_range(http::field::transfer_encoding); range.first != range.second; ++range.first) {
      codings.emplace_back(range.first->value().data(), range.first->value().size());
    }
    return CheckRequestHead(head.version(), hosts, codings);
  }

  void ReadBody() {
    SetReadDeadline(state_.Options.TransferTimeout);
    Parse();
  }

  void OnReadError(const beast::error_code& ec) {
    if (ec == http::error::header_limit) {
      return Reject(http::status::request_header_fields_too_large, "Request Header Fields Too Large");
    }
    if (ec == http::error::body_limit) return Reject(http::status::payload_too_large, "Request Entity Too Large");
    if (IsHttpParseError(ec)) return Reject(http::status::bad_request, "Bad Request");
    // End of input, the head time-out, or a network failure: nothing to answer.
    Close();
  }

  // Answers a request that could not be read whole, then closes: the rest of
  // it is still on the wire.
  void Reject(http::status status, std::string_view text) {
    // A refused HEAD request still gets a head only: body bytes after it
    // would read as the start of the next response.
    const bool head = parser_ && parser_->is_header_done() && parser_->get().method() == http::verb::head;
    request_ = Request{};
    if (head) request_.method(http::verb::head);
    Response res{status, 11};
    res.set(http::field::content_type, "text/plain; charset=utf-8");
    res.body() = std::string(text);
    Send(std::move(res), /*close=*/true);
  }

  void OnRequest() {
    serving_ = true;
    request_ = parser_->release();
    parser_.reset();
    try {
      Route();
    } catch (const std::exception& e) {
      LOG_ERROR("HTTP request failed", {{"error", e.what()}});
      Response res{http::status::internal_server_error, request_.version()};
      res.set(http::field::content_type, "text/plain; charset=utf-8");
      res.body() = "Internal Server Error";
      Send(std::move(res), /*close=*/true);
    }
  }

  void Route() {
    HttpAction action = state_.Handler.Handle(request_, Later(), clientKey_);
    switch (action.Kind) {
      case HttpAction::Kind::kRespond: return Send(std::move(action.Response));
      case HttpAction::Kind::kLater: awaiting_ = true; return;
      case HttpAction::Kind::kEventStream: return OpenEventStream(action.SessionId);
      case HttpAction::Kind::kRoute: return ServeRoute();
      case HttpAction::Kind::kClose: return Close();
    }
  }

  void ServeRoute();

  // The callback for an answer that comes later. It may run on a worker
  // thread, so it only hands the response to the strand. It keeps no strong
  // hold on the connection: State does that while the server runs.
  HttpHandler::Later Later() {
    return [weak = weak_from_this(), gate = state_.Gate](std::optional<Response> response) {
      std::lock_guard<std::mutex> lock(gate->Mu);
      if (!gate->Open) return;
      std::shared_ptr<Connection> self = weak.lock();
      if (!self) return;
      net::post(self->socket_.get_executor(), [self, response = std::move(response)]() mutable {
        self->OnAnswer(std::move(response));
      });
    };
  }

  void OnAnswer(std::optional<Response> response) {
    if (closed_ || !awaiting_) return;
    awaiting_ = false;
    if (!response) return Close();
    Send(std::move(*response));
  }

  // The server starts no messages of its own, so the stream carries nothing;
  // it stays open until the session is deleted or the client leaves.
  void OpenEventStream(const std::string& sessionId) {
    streaming_ = true;
    auto res = std::make_shared<http::response<http::empty_body>>(http::status::ok, request_.version());
    res->set(http::field::content_type, "text/event-stream");
    res->set(http::field::cache_control, "no-cache, no-transform");
    if (request_.version() >= 11) {
      res->keep_alive(true);
      res->chunked(true);
    } else {
      // HTTP/1.0 has no chunks: the end of the stream is the end of the connection.
      res->keep_alive(false);
    }
    auto serializer = std::make_shared<http::response_serializer<http::empty_body>>(*res);
    SetWriteDeadline(state_.Options.TransferTimeout);
    headPending_ = true;
    http::async_write_header(
        socket_, *serializer, [self = shared_from_this(), res, serializer, sessionId](beast::error_code ec, size_t) {
          self->writeExpiry_ = kNever;
          self->headPending_ = false;
          if (self->closed_) return;
          if (ec) return self->Close();
          // A shutdown that began while the head was on its way ends the
          // stream now, as it would have then.
          if (self->draining_) return self->FinishStream();
          // The session may have been deleted while the head was on its way.
          if (!self->state_.Sessions.AddStream(sessionId, self->weak_from_this())) return self->FinishStream();
          // Watching for input is how a client that leaves is noticed.
          self->DiscardInput();
        });
  }

  void FinishStream() {
    if (closed_ || !streaming_ || streamEnding_) return;
    // The end may not be written beside the head; the head's completion
    // looks again.
    if (headPending_) return;
    streamEnding_ = true;
    if (routeStream_) {
      // A route's stream may have a chunk on its way; the last chunk must
      // not be written beside it.
      EndRouteStream();
      if (writing_) return CloseGracefully();
    }
    if (request_.version() < 11) return CloseGracefully();
    SetWriteDeadline(state_.Options.TransferTimeout);
    net::async_write(socket_, net::buffer(kLastChunk, sizeof kLastChunk - 1),
                     [self = shared_from_this()](beast::error_code ec, size_t) {
                       self->writeExpiry_ = kNever;
                       if (self->closed_) return;
                       if (ec) return self->Close();
                       self->CloseGracefully();
                     });
  }

  void Send(Response res, bool close = false) {
    res.keep_alive(!close && !draining_ && request_.keep_alive());
    if (res.result() == http::status::no_content) {
      res.body().clear();
    } else {
      res.content_length(res.body().size());
      if (request_.method() == http::verb::head) res.body().clear();
    }
    response_.emplace(std::move(res));
    serializer_.emplace(*response_);
    // Head and body leave in one write, mostly whole and at once; a client
    // that reads slowly gets the rest from the reactor.
    beast::error_code ec;
    http::write(socket_, *serializer_, ec);
    if (ec == net::error::would_block || ec == net::error::try_again) {
      SetWriteDeadline(state_.Options.TransferTimeout);
      http::async_write(socket_, *serializer_, [self = shared_from_this()](beast::error_code wec, size_t) {
        self->writeExpiry_ = kNever;
        if (self->closed_) return;
        self->OnSent(wec);
      });
      return;
    }
    OnSent(ec, /*inline=*/true);
  }

  void OnSent(const beast::error_code& ec, bool inLine = false) {
    if (ec) return Close();
    const bool last = response_->need_eof();
    serializer_.reset();
    response_.reset();
    if (last) return CloseGracefully();
    // Written at once, the next request is read on from here, unless one is
    // already buffered: that one goes through the executor, so a client
    // sending many at once cannot make this call stack grow with each.
    if (inLine && buffer_.size() > 0) {
      return net::post(socket_.get_executor(), [self = shared_from_this()] { self->ReadRequest(); });
    }
    ReadRequest();
  }

  // Reads and drops whatever the client sends until it closes or fails.
  void DiscardInput() {
    readExpiry_ = kNever;
    readPending_ = true;
    socket_.async_read_some(net::buffer(scratch_), [self = shared_from_this()](beast::error_code ec, size_t) {
      self->readPending_ = false;
      if (self->closed_) return;
      if (ec) return self->Close();
      self->DiscardInput();
    });
  }

  // Stops sending, lets the client read what was sent, then closes.
  void CloseGracefully() {
    if (closed_ || shuttingDown_) return;
    shuttingDown_ = true;
    beast::error_code ec;
    socket_.shutdown(tcp::socket::shutdown_send, ec);
    linger_.expires_after(kLingerTime);
    linger_.async_wait([self = shared_from_this()](beast::error_code wec) {
      if (!wec) self->Close();
    });
    if (!readPending_) DiscardInput();
  }

  void Close() {
    if (closed_) return;
    closed_ = true;
    beast::error_code ec;
    socket_.shutdown(tcp::socket::shutdown_both, ec);
    socket_.close(ec);
    timer_.cancel();
    linger_.cancel();
    EndRouteStream();
    state_.Release(this);
  }

  void EndRouteStream();

  friend class RouteExchange;

  // The route's side of the connection, all on the strand.
  void RouteRespond(Response res) {
    if (closed_) return;
    Send(std::move(res));
  }
  void RouteOpenStream(Response head, std::shared_ptr<RouteExchange> exchange, std::function<void()> onClose);
  void RoutePush(std::string data, size_t counted);
  void WriteNextChunk();

  // Deadlines of the read and the write in progress (kNever: none, or no
  // such operation), all kept by one timer: moving a deadline later costs a
  // clock read, and the timer, which only ever fires early, looks again then.
  void SetReadDeadline(std::chrono::milliseconds timeout) {
    readExpiry_ = Clock::now() + timeout;
    ArmTimer(readExpiry_);
  }
  void SetWriteDeadline(std::chrono::milliseconds timeout) {
    writeExpiry_ = Clock::now() + timeout;
    ArmTimer(writeExpiry_);
  }
  void ArmTimer(Clock::time_point at) {
    if (armedFor_ <= at) return;
    armedFor_ = at;
    timer_.expires_at(at);  // ends a later wait, whose handler then sees it was moved
    // The wait holds the connection weakly: State keeps it while it is open,
    // and once the server stops, dropping it there must close its socket
    // even with a deadline pending.
    timer_.async_wait([weak = weak_from_this(), at](beast::error_code ec) {
      if (std::shared_ptr<Connection> self = weak.lock()) self->OnTimer(ec, at);
    });
  }
  void OnTimer(const beast::error_code& ec, Clock::time_point at) {
    if (ec || closed_ || at != armedFor_) return;
    armedFor_ = kNever;
    const Clock::time_point next = std::min(readExpiry_, writeExpiry_);
    if (next == kNever) return;
    // Out of time: what a timed-out read or write leads to everywhere.
    if (Clock::now() >= next) return Close();
    ArmTimer(next);
  }

  tcp::socket socket_;
  State& state_;
  std::string clientKey_;  // ThrottleKey of the peer's address; empty when unknown
  net::steady_timer timer_;
  Clock::time_point readExpiry_ = kNever;
  Clock::time_point writeExpiry_ = kNever;
  Clock::time_point armedFor_ = kNever;  // when the timer's wait ends; kNever: no wait
  // An open route stream: its exchange, told when the connection closes, and
  // the chunks still to write.
  std::shared_ptr<RouteExchange> routeStream_;
  std::function<void()> routeOnClose_;
  // Each chunk with the size its exchange counted for it.
  std::deque<std::pair<std::string, size_t>> outbox_;
  bool writing_ = false;
  net::steady_timer linger_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  bool headerHandled_ = false;  // the current request's head has been checked
  Request request_;
  // The answer being written.
  std::optional<Response> response_;
  std::optional<http::response_serializer<http::string_body>> serializer_;
  bool awaiting_ = false;  // the handler answers the current request later
  char scratch_[4096];
  bool readPending_ = false;
  bool streaming_ = false;
  bool streamEnding_ = false;
  bool shuttingDown_ = false;
  bool closed_ = false;
  bool serving_ = false;   // a whole request is in, its answer not yet sent
  bool headPending_ = false;  // an event stream's head is being written
  bool draining_ = false;  // the server is shutting down
};

// A routed request as its handler sees it. It holds the connection weakly:
// a handler may keep the exchange (an open stream) long after the client is
// gone.
class RouteExchange : public HttpExchange, public std::enable_shared_from_this<RouteExchange> {
 public:
  RouteExchange(std::weak_ptr<Connection> connection, std::shared_ptr<ReplyGate> gate, Request request,
                bool loopback, std::string clientKey, const HttpOptions& options)
      : connection_(std::move(connection)),
        gate_(std::move(gate)),
        request_(std::move(request)),
        loopback_(loopback),
        clientKey_(std::move(clientKey)),
        maxBacklogBytes_(options.MaxStreamBacklogBytes),
        maxBacklogEvents_(options.MaxStreamBacklogEvents) {}

  const HttpRequest& request() const override { return request_; }
  bool FromLoopback() const override { return loopback_; }
  std::string ClientKey() const override { return clientKey_; }

  void Respond(HttpResponse response) override {
    if (answered_.exchange(true)) return;
    OnStrand([response = std::move(response)](Connection& c) mutable { c.RouteRespond(std::move(response)); });
  }

  void OpenStream(HttpResponse head, std::function<void()> onClose) override {
    if (answered_.exchange(true)) return;
    auto self = shared_from_this();
    OnStrand([head = std::move(head), self, onClose = std::move(onClose)](Connection& c) mutable {
      c.RouteOpenStream(std::move(head), self, std::move(onClose));
    });
  }

  // What waits for the client is counted from here until the connection
  // hands it to the socket: a client that stops reading makes it grow, and
  // past the bound its stream is closed rather than kept in memory.
  bool Push(std::string data) override {
    if (ended_.load()) return false;
    const size_t size = data.size();
    const size_t bytes = backlogBytes_.fetch_add(size) + size;
    const size_t events = backlogEvents_.fetch_add(1) + 1;
    if (bytes > maxBacklogBytes_ || events > maxBacklogEvents_) {
      if (ended_.exchange(true)) return false;
      LOG_INFO("Closing an event stream whose client fell behind",
               {{"path", std::string(request_.target())},
                {"queued_bytes", static_cast<int64_t>(bytes)},
                {"queued_events", static_cast<int64_t>(events)}});
      OnStrand([](Connection& c) { c.Close(); });
      return false;
    }
    return OnStrand([data = std::move(data), size](Connection& c) mutable { c.RoutePush(std::move(data), size); });
  }

  // `size` bytes of one pushed event have left the queue.
  void Dequeued(size_t size) {
    backlogBytes_.fetch_sub(size);
    backlogEvents_.fetch_sub(1);
  }

  void MarkEnded() { ended_.store(true); }

 private:
  // Runs `step` on the connection's strand while the server still runs and
  // the connection still exists.
  template <typename Step>
  bool OnStrand(Step step) {
    std::lock_guard<std::mutex> lock(gate_->Mu);
    if (!gate_->Open) return false;
    std::shared_ptr<Connection> c = connection_.lock();
    if (!c) return false;
    net::post(c->socket_.get_executor(), [c, step = std::move(step)]() mutable { step(*c); });
    return true;
  }

  std::weak_ptr<Connection> connection_;
  std::shared_ptr<ReplyGate> gate_;
  const Request request_;
  const bool loopback_;
  const std::string clientKey_;
  const size_t maxBacklogBytes_;
  const size_t maxBacklogEvents_;
  std::atomic<bool> answered_{false};
  std::atomic<bool> ended_{false};
  std::atomic<size_t> backlogBytes_{0};
  std::atomic<size_t> backlogEvents_{0};
};

bool IsLoopback(const net::ip::address& address) {
  if (address.is_loopback()) return true;
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return net::ip::make_address_v4(net::ip::v4_mapped, address.to_v6()).is_loopback();
  }
  return false;
}

void Connection::ServeRoute() {
  beast::error_code ec;
  const tcp::endpoint peer = socket_.remote_endpoint(ec);
  auto exchange = std::make_shared<RouteExchange>(weak_from_this(), state_.Gate, request_,
                                                  !ec && IsLoopback(peer.address()), clientKey_, state_.Options);
  state_.Options.Route.Handler(exchange);
}

void Connection::RouteOpenStream(Response head, std::shared_ptr<RouteExchange> exchange, std::function<void()> onClose) {
  if (closed_) {
    exchange->MarkEnded();
    if (onClose) onClose();
    return;
  }
  streaming_ = true;
  routeStream_ = std::move(exchange);
  routeOnClose_ = std::move(onClose);
  // A stream's events are small; a fixed send buffer (no growth to
  // megabytes) keeps what the kernel holds for a client that stopped
  // reading small, and lets the backlog bound notice such a client soon.
  beast::error_code ignored;
  socket_.set_option(net::socket_base::send_buffer_size(kStreamSendBuffer), ignored);
  head.body().clear();
  if (request_.version() >= 11) {
    head.keep_alive(true);
    head.chunked(true);
  } else {
    head.keep_alive(false);
  }
  auto res = std::make_shared<Response>(std::move(head));
  auto serializer = std::make_shared<http::response_serializer<http::string_body>>(*res);
  writing_ = true;
  SetWriteDeadline(state_.Options.TransferTimeout);
  http::async_write_header(socket_, *serializer, [self = shared_from_this(), res, serializer](beast::error_code ec, size_t) {
    self->writeExpiry_ = kNever;
    self->writing_ = false;
    if (self->closed_) return;
    if (ec) return self->Close();
    self->DiscardInput();
    self->WriteNextChunk();
  });
}

void Connection::RoutePush(std::string data, size_t counted) {
  if (closed_ || !routeStream_) return;
  if (data.empty()) {
    routeStream_->Dequeued(counted);
    return;
  }
  if (request_.version() >= 11) {
    char size[32];
    const int n = std::snprintf(size, sizeof size, "%zx\r\n", data.size());
    data.insert(0, size, static_cast<size_t>(n));
    data += "\r\n";
  }
  outbox_.emplace_back(std::move(data), counted);
  WriteNextChunk();
}

void Connection::WriteNextChunk() {
  if (closed_ || writing_ || outbox_.empty()) return;
  writing_ = true;
  auto chunk = std::make_shared<std::string>(std::move(outbox_.front().first));
  if (routeStream_) routeStream_->Dequeued(outbox_.front().second);
  outbox_.pop_front();
  SetWriteDeadline(state_.Options.TransferTimeout);
  net::async_write(socket_, net::buffer(*chunk), [self = shared_from_this(), chunk](beast::error_code ec, size_t) {
    self->writeExpiry_ = kNever;
    self->writing_ = false;
    if (self->closed_) return;
    if (ec) return self->Close();
    self->WriteNextChunk();
  });
}

void Connection::EndRouteStream() {
  outbox_.clear();
  if (!routeStream_) return;
  routeStream_->MarkEnded();
  routeStream_.reset();
  if (std::function<void()> onClose = std::exchange(routeOnClose_, nullptr)) onClose();
}

// Accept failures that say something about one connection or a passing
// shortage, not about the listener: retried after a pause.
bool IsListenerFatal(const beast::error_code& ec) {
  return ec == net::error::bad_descriptor || ec == net::error::invalid_argument || ec == net::error::not_socket ||
         ec == net::error::fault;
}

void LogIoFailure(const char* what) noexcept {
  try {
    LOG_ERROR("HTTP io handler failed", {{"error", what}});
  } catch (...) {
    // Not even the log line fits in memory; the connection is lost either way.
  }
}

bool AllDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

struct HttpServer::Impl {
  Impl(Server& server, HttpOptions options) : State(server, std::move(options)) {
    State.Drained = [this] { Ioc.stop(); };
  }

  mcp::State State;
  net::io_context Ioc;
  // The listener, its retry timer and the stop watch share one strand, so
  // closing the listener never races an accept completing.
  net::strand<net::io_context::executor_type> AcceptStrand = net::make_strand(Ioc);
  tcp::acceptor Acceptor{AcceptStrand};
  net::steady_timer Retry{AcceptStrand};
  std::optional<net::posix::stream_descriptor> StopWatch;
  net::steady_timer GraceTimer{Ioc};
  bool Stopping = false;  // on AcceptStrand
  std::vector<std::thread> Threads;
  std::mutex FailureMu;
  std::optional<qc::Error> Failure;

  // Watches Options.StopFd (a copy of it, which the watch owns).
  qc::Status WatchStopFd() {
    const int fd = State.Options.StopFd;
    if (fd < 0) return qc::Status::Ok();
    const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) return qc::Error(std::string("failed to watch for a stop request: ") + std::strerror(errno));
    StopWatch.emplace(AcceptStrand, copy);
    StopWatch->async_wait(net::posix::descriptor_base::wait_read, [this](beast::error_code ec) {
      if (!ec) BeginShutdown();
    });
    return qc::Status::Ok();
  }

  // No new connections; the requests being served are answered within the
  // grace period, then the io threads end (Wait returns success).
  void BeginShutdown() {
    if (Stopping) return;
    Stopping = true;
    beast::error_code ec;
    Acceptor.close(ec);
    Retry.cancel();
    GraceTimer.expires_after(State.Options.ShutdownGrace);
    GraceTimer.async_wait([this](beast::error_code wec) {
      if (!wec) Ioc.stop();
    });
    std::vector<std::shared_ptr<Connection>> open = State.BeginDraining();
    if (open.empty()) return Ioc.stop();
    for (const std::shared_ptr<Connection>& c : open) c->Drain();
  }

  void Accept() {
    Acceptor.async_accept(net::make_strand(Ioc), [this](beast::error_code ec, tcp::socket socket) {
      OnAccept(ec, std::move(socket));
    });
  }

  void OnAccept(beast::error_code ec, tcp::socket socket) {
    if (ec == net::error::operation_aborted || Stopping) return;
    if (ec) {
      if (IsListenerFatal(ec)) {
        {
          std::lock_guard<std::mutex> lock(FailureMu);
          Failure = qc::Error("failed to accept connections: " + ec.message());
        }
        Ioc.stop();
        return;
      }
      // Out of descriptors or memory, or a connection that died in the
      // queue: wait a moment rather than spin.
      Retry.expires_after(std::chrono::milliseconds(100));
      Retry.async_wait([this](beast::error_code wec) {
        if (!wec) Accept();
      });
      return;
    }
    auto connection = std::make_shared<Connection>(std::move(socket), State);
    State.Adopt(connection);
    connection->Start();
    Accept();
  }
};

HttpServer::HttpServer(Server& server, HttpOptions options)
    : impl_(std::make_unique<Impl>(server, std::move(options))) {}

HttpServer::~HttpServer() { Stop(); }

qc::Status HttpServer::Listen(const std::string& host) {
  const std::string& port = impl_->State.Options.Port;
  const std::string address = ListenAddress(host, port);
  auto fail = [&address](const std::string& why) { return qc::Error("failed to listen on " + address + ": " + why); };

  // The name lookup also takes service names ("http"); a number beyond the
  // port range must not wrap around to some other port.
  if (AllDigits(port)) {
    if (port.size() > 5 || std::stoul(port) > 65535) return fail("invalid port");
  } else if (port.empty() || !std::isalpha(static_cast<unsigned char>(port[0]))) {
    // The C library would read "-1" or "80x" as some number; only names
    // starting with a letter go to the service lookup.
    return fail("invalid port");
  }
  beast::error_code ec;
  tcp::resolver resolver(impl_->Ioc);
  auto results = resolver.resolve(host, port, tcp::resolver::passive, ec);
  if (ec) return fail(ec.message());
  if (results.empty()) return fail("no address to listen on");

  std::vector<tcp::endpoint> candidates;
  const uint16_t portNumber = results.begin()->endpoint().port();
  if (host.empty()) {
    // One dual-stack socket covers every interface; IPv4 alone where the
    // machine has no IPv6.
    candidates = {tcp::endpoint(net::ip::address_v6::any(), portNumber),
                  tcp::endpoint(net::ip::address_v4::any(), portNumber)};
  } else {
    for (const auto& r : results) candidates.push_back(r.endpoint());
  }

  tcp::acceptor& acceptor = impl_->Acceptor;
  for (const tcp::endpoint& endpoint : candidates) {
    acceptor.open(endpoint.protocol(), ec);
    if (ec) continue;  // that address family is missing here
    if (endpoint.address().is_v6() && host.empty()) acceptor.set_option(net::ip::v6_only(false), ec);
    acceptor.set_option(net::socket_base::reuse_address(true), ec);
    acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(net::socket_base::max_listen_connections, ec);
    if (!ec) return qc::Status::Ok();
    beast::error_code ignored;
    acceptor.close(ignored);
    return fail(ec.message());
  }
  return fail(ec ? ec.message() : "no address to listen on");
}

uint16_t HttpServer::Port() const {
  beast::error_code ec;
  const tcp::endpoint endpoint = impl_->Acceptor.local_endpoint(ec);
  return ec ? 0 : endpoint.port();
}

void HttpServer::Start() {
  if (!impl_->Threads.empty()) return;
  if (qc::Status s = impl_->WatchStopFd(); !s) {
    std::lock_guard<std::mutex> lock(impl_->FailureMu);
    impl_->Failure = s.error();
    return;
  }
  impl_->Accept();
  const size_t count = std::max<size_t>(1, impl_->State.Options.IoThreads);
  for (size_t i = 0; i < count; ++i) {
    impl_->Threads.emplace_back([this] {
      // A handler that throws (out of memory, most likely) fails the
      // connection it served, not the server: the thread goes back to the
      // other connections. run() returns normally only once stopped.
      for (;;) {
        try {
          impl_->Ioc.run();
          return;
        } catch (const std::exception& e) {
          LogIoFailure(e.what());
        } catch (...) {
          LogIoFailure("unknown exception");
        }
      }
    });
  }
}

qc::Status HttpServer::Adopt(int fd) {
  tcp::socket socket(net::make_strand(impl_->Ioc));
  beast::error_code ec;
  // The protocol only tells asio how to open a socket; this one is open.
  socket.assign(tcp::v6(), fd, ec);
  if (ec) {
    ::close(fd);
    return qc::Error("failed to adopt a connection: " + ec.message());
  }
  auto connection = std::make_shared<Connection>(std::move(socket), impl_->State);
  impl_->State.Adopt(connection);
  connection->Start();
  return qc::Status::Ok();
}

qc::Status HttpServer::Wait() {
  for (std::thread& t : impl_->Threads) {
    if (t.joinable()) t.join();
  }
  std::lock_guard<std::mutex> lock(impl_->FailureMu);
  if (impl_->Failure) return *impl_->Failure;
  return qc::Status::Ok();
}

void HttpServer::Stop() {
  {
    std::lock_guard<std::mutex> lock(impl_->State.Gate->Mu);
    impl_->State.Gate->Open = false;
  }
  impl_->Ioc.stop();
  for (std::thread& t : impl_->Threads) {
    if (t.joinable()) t.join();
  }
  beast::error_code ec;
  impl_->Acceptor.close(ec);
  impl_->Retry.cancel();
  impl_->GraceTimer.cancel();
  impl_->StopWatch.reset();
  // Dropped here, on this thread, now that no io thread can touch them.
  auto connections = impl_->State.TakeAll();
  connections.clear();
}

size_t HttpServer::SessionCount() const { return impl_->State.Sessions.size(); }

qc::Status ServeHttp(Server& server, const HttpOptions& options) {
  HttpServer http(server, options);
  if (qc::Status s = http.Listen(options.Host); !s) return s;
  http.Start();
  return http.Wait();
}

}  // namespace mcp
