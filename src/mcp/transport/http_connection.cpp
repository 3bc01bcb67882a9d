#include "mcp/transport/http_connection.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <utility>
#include <vector>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "log/logger.h"
#include "mcp/transport/http_listener.h"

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
// The most read from a socket at once.
constexpr size_t kReadSize = 64 * 1024;

bool IsHttpParseError(const beast::error_code& ec) {
  return ec.category() == http::make_error_code(http::error::bad_method).category() &&
         ec != http::error::end_of_stream && ec != http::error::partial_message;
}

std::optional<HeadProblem> CheckHead(const HttpRequest& head) {
  size_t hosts = 0;
  for (auto range = head.equal_range(http::field::host); range.first != range.second; ++range.first) ++hosts;
  std::vector<std::string_view> codings;
  for (auto range = head.equal_range(http::field::transfer_encoding); range.first != range.second; ++range.first) {
    codings.emplace_back(range.first->value().data(), range.first->value().size());
  }
  return CheckRequestHead(head.version(), hosts, codings);
}

bool IsLoopback(const net::ip::address& address) {
  if (address.is_loopback()) return true;
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return net::ip::make_address_v4(net::ip::v4_mapped, address.to_v6()).is_loopback();
  }
  return false;
}

}  // namespace

// A routed request as its handler sees it. It holds the connection weakly:
// a handler may keep the exchange (an open stream) long after the client is
// gone.
class RouteExchange : public HttpExchange, public std::enable_shared_from_this<RouteExchange> {
 public:
  RouteExchange(std::weak_ptr<HttpConnection> connection, std::shared_ptr<ReplyGate> gate, HttpRequest request,
                bool loopback, std::string clientKey, const HttpOptions& options)
      : connection_(std::move(connection)),
        gate_(std::move(gate)),
        request_(std::move(request)),
        loopback_(loopback),
        clientKey_(std::move(clientKey)),
        backlog_(std::make_shared<StreamBacklog>(options.MaxStreamBacklogBytes, options.MaxStreamBacklogEvents,
                                                 std::string(request_.target()))) {}

  const HttpRequest& request() const override { return request_; }
  bool FromLoopback() const override { return loopback_; }
  std::string ClientKey() const override { return clientKey_; }

  void Respond(HttpResponse response) override {
    if (answered_.exchange(true)) return;
    OnStrand([response = std::move(response)](HttpConnection& c) mutable { c.RouteRespond(std::move(response)); });
  }

  void OpenStream(HttpResponse head, std::function<void()> onClose) override {
    if (answered_.exchange(true)) return;
    auto self = shared_from_this();
    OnStrand([head = std::move(head), self, onClose = std::move(onClose)](HttpConnection& c) mutable {
      c.RouteOpenStream(std::move(head), self, std::move(onClose));
    });
  }

  // What waits for the client is counted from here until the connection
  // hands it to the socket: a client that stops reading makes it grow, and
  // past the bound its stream is closed rather than kept in memory.
  bool Push(std::string data) override {
    const size_t size = data.size();
    switch (backlog_->Admit(size)) {
      case StreamBacklog::Admission::kEnded:
        return false;
      case StreamBacklog::Admission::kFellBehind:
        OnStrand([](HttpConnection& c) { c.Close(); });
        return false;
      case StreamBacklog::Admission::kQueued:
        break;
    }
    return OnStrand([data = std::move(data), size](HttpConnection& c) mutable { c.RoutePush(std::move(data), size); });
  }

  const std::shared_ptr<StreamBacklog>& backlog() const { return backlog_; }

 private:
  // Runs `step` on the connection's strand while the server still runs and
  // the connection still exists.
  template <typename Step>
  bool OnStrand(Step step) {
    std::lock_guard<std::mutex> lock(gate_->Mu);
    if (!gate_->Open) return false;
    std::shared_ptr<HttpConnection> c = connection_.lock();
    if (!c) return false;
    net::post(c->socket_.get_executor(), [c, step = std::move(step)]() mutable { step(*c); });
    return true;
  }

  std::weak_ptr<HttpConnection> connection_;
  std::shared_ptr<ReplyGate> gate_;
  const HttpRequest request_;
  const bool loopback_;
  const std::string clientKey_;
  const std::shared_ptr<StreamBacklog> backlog_;
  std::atomic<bool> answered_{false};
};

HttpConnection::HttpConnection(tcp::socket socket, HttpServerState& state)
    : socket_(std::move(socket)), state_(state), timer_(socket_.get_executor()), linger_(socket_.get_executor()) {
  // Answers are first written straight away, from the thread that made
  // them; only what the socket does not take at once waits for the reactor.
  beast::error_code ec;
  socket_.non_blocking(true, ec);
  const tcp::endpoint peer = socket_.remote_endpoint(ec);
  if (!ec) clientKey_ = ThrottleKey(peer.address().to_string());
}

void HttpConnection::Start() {
  net::dispatch(socket_.get_executor(), beast::bind_front_handler(&HttpConnection::ReadRequest, shared_from_this()));
}

void HttpConnection::EndStream() {
  net::post(socket_.get_executor(), [self = shared_from_this()] { self->FinishStream(); });
}

bool HttpConnection::Push(std::string event) { return PushFrom(weak_from_this(), state_.Gate, streamBacklog_, std::move(event)); }

bool HttpConnection::PushFrom(const std::weak_ptr<HttpConnection>& weak, const std::shared_ptr<ReplyGate>& gate,
                              const std::shared_ptr<StreamBacklog>& backlog, std::string event) {
  if (!backlog) return false;
  const size_t size = event.size();
  switch (backlog->Admit(size)) {
    case StreamBacklog::Admission::kEnded:
      return false;
    case StreamBacklog::Admission::kFellBehind: {
      std::lock_guard<std::mutex> lock(gate->Mu);
      if (std::shared_ptr<HttpConnection> c = gate->Open ? weak.lock() : nullptr) {
        net::post(c->socket_.get_executor(), [c] { c->Close(); });
      }
      return false;
    }
    case StreamBacklog::Admission::kQueued:
      break;
  }
  std::lock_guard<std::mutex> lock(gate->Mu);
  std::shared_ptr<HttpConnection> c = gate->Open ? weak.lock() : nullptr;
  if (!c) return false;
  net::post(c->socket_.get_executor(), [c, event = std::move(event), size]() mutable {
    if (c->IsClosed() || !c->stream_ || c->farewellQueued_) return;
    c->stream_->Push(std::move(event), size);
  });
  return true;
}

void HttpConnection::Drain() {
  net::post(socket_.get_executor(), [self = shared_from_this()] {
    self->draining_ = true;
    switch (self->phase_) {
      case Phase::kClosed:
      case Phase::kLingering:
        return;
      case Phase::kStreaming:
        // A subscription ends with its completion result.
        if (self->listen_) return self->SayFarewell();
        return self->FinishStream();
      case Phase::kStreamOpening:
      case Phase::kStreamEnding:
        return self->FinishStream();
      // Answered first; draining_ makes the answer the connection's last.
      case Phase::kServing:
      case Phase::kAwaitingAnswer:
      case Phase::kWriting:
        return;
      // Nothing of a whole request is owed here.
      case Phase::kReadingHead:
      case Phase::kReadingBody:
      case Phase::kRefusing:
      case Phase::kLingeringAfterRefusal:
        return self->Close();
    }
  });
}

void HttpConnection::ReadRequest() {
  if (IsClosed()) return;
  if (draining_) return CloseGracefully();
  // The last answer is out: the connection waits for the next request.
  phase_ = Phase::kReadingHead;
  parser_.emplace();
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
void HttpConnection::Parse() {
  while (buffer_.size() > 0) {
    beast::error_code ec;
    const size_t used = parser_->put(buffer_.data(), ec);
    buffer_.consume(used);
    if (ec == http::error::need_more) break;
    if (ec) {
      readExpiry_ = kNever;
      return OnReadError(ec);
    }
    if (phase_ == Phase::kReadingHead && parser_->is_header_done()) {
      // The head is in: it is checked once, and the body gets the transfer
      // time-out instead of the head's.
      phase_ = Phase::kReadingBody;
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
                            if (self->IsClosed()) return;
                            if (ec) {
                              // End of input or a network failure: nothing to answer.
                              self->readExpiry_ = kNever;
                              return self->Close();
                            }
                            self->buffer_.commit(n);
                            self->Parse();
                          });
}

void HttpConnection::OnHeader() {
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
      if (self->IsClosed()) return;
      if (wec) return self->Close();
      self->ReadBody();
    });
    return;
  }
  ReadBody();
}

void HttpConnection::ReadBody() {
  SetReadDeadline(state_.Options.TransferTimeout);
  Parse();
}

void HttpConnection::OnReadError(const beast::error_code& ec) {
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
void HttpConnection::Reject(http::status status, std::string_view text) {
  // Not a served request: a shutdown may close the connection at once.
  phase_ = Phase::kRefusing;
  // A refused HEAD request still gets a head only: body bytes after it
  // would read as the start of the next response.
  const bool head = parser_ && parser_->is_header_done() && parser_->get().method() == http::verb::head;
  request_ = HttpRequest{};
  if (head) request_.method(http::verb::head);
  HttpResponse res{status, 11};
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.body() = std::string(text);
  Send(std::move(res), /*close=*/true);
}

void HttpConnection::OnRequest() {
  // The request is whole: from here it is owed an answer, which a shutdown
  // waits for.
  phase_ = Phase::kServing;
  request_ = parser_->release();
  parser_.reset();
  try {
    Route();
  } catch (const std::exception& e) {
    LOG_ERROR("HTTP request failed", {{"error", e.what()}});
    HttpResponse res{http::status::internal_server_error, request_.version()};
    res.set(http::field::content_type, "text/plain; charset=utf-8");
    res.body() = "Internal Server Error";
    Send(std::move(res), /*close=*/true);
  }
}

void HttpConnection::Route() {
  HttpAction action = state_.Handler.Handle(request_, Later(), clientKey_);
  switch (action.Kind) {
    case HttpAction::Kind::kRespond: return Send(std::move(action.Response));
    // Only now may the answer that comes later be taken (OnAnswer).
    case HttpAction::Kind::kLater: phase_ = Phase::kAwaitingAnswer; return;
    case HttpAction::Kind::kEventStream: return OpenEventStream(action.SessionId);
    case HttpAction::Kind::kListen: return OpenListenStream(std::move(action.Listen));
    case HttpAction::Kind::kRoute: return ServeRoute();
    case HttpAction::Kind::kClose: return Close();
  }
}

void HttpConnection::ServeRoute() {
  beast::error_code ec;
  const tcp::endpoint peer = socket_.remote_endpoint(ec);
  auto exchange = std::make_shared<RouteExchange>(weak_from_this(), state_.Gate, request_,
                                                  !ec && IsLoopback(peer.address()), clientKey_, state_.Options);
  state_.Options.Route.Handler(exchange);
}

// The callback for an answer that comes later. It may run on a worker
// thread, so it only hands the response to the strand. It keeps no strong
// hold on the connection: the server's state does that while the server runs.
HttpHandler::Later HttpConnection::Later() {
  return [weak = weak_from_this(), gate = state_.Gate](std::optional<HttpResponse> response) {
    std::lock_guard<std::mutex> lock(gate->Mu);
    if (!gate->Open) return;
    std::shared_ptr<HttpConnection> self = weak.lock();
    if (!self) return;
    net::post(self->socket_.get_executor(), [self, response = std::move(response)]() mutable {
      self->OnAnswer(std::move(response));
    });
  };
}

void HttpConnection::OnAnswer(std::optional<HttpResponse> response) {
  if (phase_ != Phase::kAwaitingAnswer) return;
  // Taken once: the answer is being written (Send) or the connection closes.
  phase_ = Phase::kServing;
  if (!response) return Close();
  Send(std::move(*response));
}

// The server starts no messages of its own, so the stream carries nothing;
// it stays open until the session is deleted or the client leaves.
void HttpConnection::OpenEventStream(const std::string& sessionId) {
  HttpResponse head{http::status::ok, request_.version()};
  head.set(http::field::content_type, "text/event-stream");
  head.set(http::field::cache_control, "no-cache, no-transform");
  streamSession_ = sessionId;
  OpenStream(std::move(head),
             std::make_shared<StreamBacklog>(state_.Options.MaxStreamBacklogBytes,
                                             state_.Options.MaxStreamBacklogEvents, std::string(request_.target())),
             nullptr);
}

// The answer to subscriptions/listen is an event stream that stays open:
// the acknowledgment, then each change to what it follows, with keep-alive
// comments while it is quiet. It ends when the client closes it (the
// subscription is then cancelled) or at shutdown, after the completion result.
void HttpConnection::OpenListenStream(std::shared_ptr<ListenCall> call) {
  HttpResponse head{http::status::ok, request_.version()};
  head.set(http::field::content_type, "text/event-stream");
  head.set(http::field::cache_control, "no-cache, no-transform");
  // Proxies that buffer would hold the notifications back.
  head.set("X-Accel-Buffering", "no");
  auto backlog = std::make_shared<StreamBacklog>(state_.Options.MaxStreamBacklogBytes,
                                                 state_.Options.MaxStreamBacklogEvents, std::string(request_.target()));
  // The subscription ends with the stream, whoever ends it.
  auto listen = std::make_shared<std::shared_ptr<ListenStream>>();
  OpenStream(std::move(head), backlog, [listen] {
    if (*listen) (*listen)->Cancel();
  });
  ListenSink sink;
  sink.Send = [weak = weak_from_this(), gate = state_.Gate, backlog](const std::string& message) {
    return PushFrom(weak, gate, backlog, EventOf(message));
  };
  sink.KeepAlive = [weak = weak_from_this(), gate = state_.Gate, backlog] {
    return PushFrom(weak, gate, backlog, std::string(kKeepAliveEvent));
  };
  listen_ = state_.Handler.StartListen(std::move(*call), std::move(sink));
  *listen = listen_;
  // The stream may have ended while the subscription started.
  if (IsClosed() || phase_ == Phase::kStreamEnding) listen_->Cancel();
}

void HttpConnection::OpenStream(HttpResponse head, std::shared_ptr<StreamBacklog> backlog,
                                std::function<void()> onClose) {
  // Until the head is out, the stream's end may not be written (FinishStream
  // waits for OnStreamOpen).
  phase_ = Phase::kStreamOpening;
  streamBacklog_ = backlog;
  stream_.emplace(*this, std::move(backlog), std::move(onClose));
  stream_->Open(std::move(head));
}

bool HttpConnection::OnStreamOpen() {
  // The head is out: events may follow, and the end may be written.
  phase_ = Phase::kStreaming;
  // A shutdown that began while the head was on its way ends the stream
  // now, as it would have then.
  if (draining_) {
    FinishStream();
    return false;
  }
  // The session may have been deleted while the head was on its way.
  if (!streamSession_.empty() && !state_.Sessions.AddStream(streamSession_, weak_from_this())) {
    FinishStream();
    return false;
  }
  // Watching for input is how a client that leaves is noticed.
  DiscardInput();
  return true;
}

void HttpConnection::SayFarewell() {
  std::string farewell = EventOf(listen_->Close());
  const size_t size = farewell.size();
  if (farewellQueued_ || size == EventOf("").size() ||
      streamBacklog_->Admit(size) != StreamBacklog::Admission::kQueued) {
    return FinishStream();
  }
  farewellQueued_ = true;
  stream_->PushLast(std::move(farewell), size);
}

void HttpConnection::FinishStream() {
  // The end may not be written beside the head; OnStreamOpen looks again.
  if (phase_ == Phase::kStreamOpening) return;
  // Only an open stream ends, and only once.
  if (phase_ != Phase::kStreaming) return;
  phase_ = Phase::kStreamEnding;
  // A chunk may be on its way; the last chunk must not be written beside it,
  // and a client that is not taking what was sent is not waited for.
  if (stream_->End()) return CloseGracefully();
  // HTTP/1.0 has no chunks: the end of the connection ends the stream.
  if (request_.version() < 11) return CloseGracefully();
  stream_->WriteLastChunk();
}

void HttpConnection::Send(HttpResponse res, bool close) {
  // A refusal stays a refusal while it is written; anything else is the
  // answer to a served request.
  if (phase_ != Phase::kRefusing) phase_ = Phase::kWriting;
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
      if (self->IsClosed()) return;
      self->OnSent(wec);
    });
    return;
  }
  OnSent(ec, /*inline=*/true);
}

void HttpConnection::OnSent(const beast::error_code& ec, bool inLine) {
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
void HttpConnection::DiscardInput() {
  readExpiry_ = kNever;
  discarding_ = true;
  socket_.async_read_some(net::buffer(scratch_), [self = shared_from_this()](beast::error_code ec, size_t) {
    self->discarding_ = false;
    if (self->IsClosed()) return;
    if (ec) return self->Close();
    self->DiscardInput();
  });
}

// Stops sending, lets the client read what was sent, then closes.
void HttpConnection::CloseGracefully() {
  if (phase_ == Phase::kClosed || phase_ == Phase::kLingering || phase_ == Phase::kLingeringAfterRefusal) return;
  // After a refusal the client may still be sending the rest of its request,
  // and a shutdown need not wait for that (Drain).
  phase_ = phase_ == Phase::kRefusing ? Phase::kLingeringAfterRefusal : Phase::kLingering;
  beast::error_code ec;
  socket_.shutdown(tcp::socket::shutdown_send, ec);
  linger_.expires_after(kLingerTime);
  linger_.async_wait([self = shared_from_this()](beast::error_code wec) {
    if (!wec) self->Close();
  });
  if (!discarding_) DiscardInput();
}

void HttpConnection::Close() {
  if (IsClosed()) return;
  phase_ = Phase::kClosed;
  beast::error_code ec;
  socket_.shutdown(tcp::socket::shutdown_both, ec);
  socket_.close(ec);
  timer_.cancel();
  linger_.cancel();
  if (stream_) stream_->End();
  state_.Release(this);
}

void HttpConnection::RouteRespond(HttpResponse res) {
  if (IsClosed()) return;
  Send(std::move(res));
}

void HttpConnection::RouteOpenStream(HttpResponse head, std::shared_ptr<RouteExchange> exchange,
                                     std::function<void()> onClose) {
  if (IsClosed()) {
    exchange->backlog()->End();
    if (onClose) onClose();
    return;
  }
  OpenStream(std::move(head), exchange->backlog(), std::move(onClose));
}

void HttpConnection::RoutePush(std::string data, size_t counted) {
  if (IsClosed() || !stream_) return;
  stream_->Push(std::move(data), counted);
}

std::chrono::milliseconds HttpConnection::TransferTimeout() const { return state_.Options.TransferTimeout; }

void HttpConnection::SetReadDeadline(std::chrono::milliseconds timeout) {
  readExpiry_ = Clock::now() + timeout;
  ArmTimer(readExpiry_);
}

void HttpConnection::SetWriteDeadline(std::chrono::milliseconds timeout) {
  writeExpiry_ = Clock::now() + timeout;
  ArmTimer(writeExpiry_);
}

void HttpConnection::ArmTimer(Clock::time_point at) {
  if (armedFor_ <= at) return;
  armedFor_ = at;
  timer_.expires_at(at);  // ends a later wait, whose handler then sees it was moved
  // The wait holds the connection weakly: the server's state keeps it while
  // it is open, and once the server stops, dropping it there must close its
  // socket even with a deadline pending.
  timer_.async_wait([weak = weak_from_this(), at](beast::error_code ec) {
    if (std::shared_ptr<HttpConnection> self = weak.lock()) self->OnTimer(ec, at);
  });
}

void HttpConnection::OnTimer(const beast::error_code& ec, Clock::time_point at) {
  if (ec || IsClosed() || at != armedFor_) return;
  armedFor_ = kNever;
  const Clock::time_point next = std::min(readExpiry_, writeExpiry_);
  if (next == kNever) return;
  // Out of time: what a timed-out read or write leads to everywhere.
  if (Clock::now() >= next) return Close();
  ArmTimer(next);
}

}  // namespace mcp
