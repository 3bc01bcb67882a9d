#pragma once

// One client connection of the HTTP server: reads requests one after
// another, hands each to the handler (or the route), writes the answers in
// order, keeps the connection alive between them and times out clients that
// stall; a request may turn it into an event stream.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>

#include "mcp/transport/http_handler.h"
#include "mcp/transport/http_route.h"
#include "mcp/transport/http_rules.h"
#include "mcp/transport/http_stream_writer.h"
#include "mcp/transport/session_table.h"

namespace mcp {

struct HttpServerState;
class RouteExchange;

// Workers hand replies to connections through this, and only while it is
// open: once the server stops, the io side may be gone.
struct ReplyGate {
  std::mutex Mu;
  bool Open = true;
};

// Everything it does runs on its strand.
class HttpConnection : public std::enable_shared_from_this<HttpConnection>, public EventStream {
 public:
  HttpConnection(boost::asio::ip::tcp::socket socket, HttpServerState& state);

  void Start();

  // A session's stream ends (the session was deleted).
  void EndStream() override;
  // An event for the session's stream, from any thread.
  bool Push(std::string event) override;

  // The server is shutting down: a request being served is answered (with
  // the connection then closed), an event stream is ended, and a connection
  // waiting for its next request, or still receiving one, is closed.
  void Drain();

 private:
  friend class RouteExchange;
  friend class EventStreamWriter;

  using Clock = std::chrono::steady_clock;
  static constexpr Clock::time_point kNever = Clock::time_point::max();

  // Where the connection is. Every request goes kReadingHead, kReadingBody,
  // kServing (kAwaitingAnswer), kWriting and back to kReadingHead while the
  // connection is kept alive; a refused request goes to kRefusing; an event
  // stream goes kStreamOpening, kStreaming, kStreamEnding; each path ends in
  // kLingering (or kLingeringAfterRefusal) and then kClosed.
  enum class Phase {
    kReadingHead,     // waiting for, or reading, a request head (head time-out)
    kReadingBody,     // the head passed its checks; reading the body (transfer time-out)
    kServing,         // a whole request is in, with the handler or the route
    kAwaitingAnswer,  // the handler answers this request later (OnAnswer)
    kWriting,         // the answer to a served request is being written
    kRefusing,        // a request that could not be read whole is being answered
    kStreamOpening,   // an event stream's head is being written
    kStreaming,       // an event stream is open
    kStreamEnding,    // an event stream's end is being written
    kLingering,       // sending is over; the client reads what was sent
    kLingeringAfterRefusal,  // the same after a refusal, whose client may still be sending
    kClosed,          // the socket is closed; completions that arrive now do nothing
  };

  bool IsClosed() const { return phase_ == Phase::kClosed; }

  void ReadRequest();
  void Parse();
  void OnHeader();
  void ReadBody();
  void OnReadError(const boost::beast::error_code& ec);
  void Reject(boost::beast::http::status status, std::string_view text);
  void OnRequest();
  void Route();
  void ServeRoute();
  HttpHandler::Later Later();
  void OnAnswer(std::optional<HttpResponse> response);
  void OpenEventStream(const std::string& sessionId);
  void OpenListenStream(std::shared_ptr<ListenCall> call);
  void OpenStream(HttpResponse head, std::shared_ptr<StreamBacklog> backlog, std::function<void()> onClose);
  bool OnStreamOpen();
  void SayFarewell();
  void FinishStream();
  // Hands `event` to the connection's stream from any thread, counted by
  // `backlog` first: past its bounds the stream is closed instead.
  static bool PushFrom(const std::weak_ptr<HttpConnection>& weak, const std::shared_ptr<ReplyGate>& gate,
                       const std::shared_ptr<StreamBacklog>& backlog, std::string event);
  void Send(HttpResponse res, bool close = false);
  void OnSent(const boost::beast::error_code& ec, bool inLine = false);
  void DiscardInput();
  void CloseGracefully();
  void Close();

  // The route's side of the connection, all on the strand.
  void RouteRespond(HttpResponse res);
  void RouteOpenStream(HttpResponse head, std::shared_ptr<RouteExchange> exchange, std::function<void()> onClose);
  void RoutePush(std::string data, size_t counted);

  // Bounds one body read or one write (HttpOptions::TransferTimeout).
  std::chrono::milliseconds TransferTimeout() const;
  void SetReadDeadline(std::chrono::milliseconds timeout);
  void SetWriteDeadline(std::chrono::milliseconds timeout);
  void ArmTimer(Clock::time_point at);
  void OnTimer(const boost::beast::error_code& ec, Clock::time_point at);

  boost::asio::ip::tcp::socket socket_;
  HttpServerState& state_;
  std::string clientKey_;  // ThrottleKey of the peer's address; empty when unknown
  Phase phase_ = Phase::kReadingHead;
  // Besides the phase: the server is shutting down, which ends keep-alive
  // and makes every path close once its answer is out.
  bool draining_ = false;
  // A read that drops the client's input is on its way (a stream watches
  // for the client leaving; a lingering close lets it finish sending).
  bool discarding_ = false;
  // Deadlines of the read and the write in progress (kNever: none, or no
  // such operation), all kept by one timer: moving a deadline later costs a
  // clock read, and the timer, which only ever fires early, looks again then.
  boost::asio::steady_timer timer_;
  Clock::time_point readExpiry_ = kNever;
  Clock::time_point writeExpiry_ = kNever;
  Clock::time_point armedFor_ = kNever;  // when the timer's wait ends; kNever: no wait
  boost::asio::steady_timer linger_;
  boost::beast::flat_buffer buffer_;
  std::optional<boost::beast::http::request_parser<boost::beast::http::string_body>> parser_;
  HttpRequest request_;
  // The answer being written.
  std::optional<HttpResponse> response_;
  std::optional<boost::beast::http::response_serializer<boost::beast::http::string_body>> serializer_;
  // The open event stream, if any; the session it belongs to (for a
  // session's stream), which it joins once its head is out.
  std::optional<EventStreamWriter> stream_;
  std::string streamSession_;
  // What waits for the stream's client (every stream has one); pushes from
  // other threads are counted here before they reach the strand.
  std::shared_ptr<StreamBacklog> streamBacklog_;
  // The subscription a subscriptions/listen stream carries; at shutdown it
  // gives the completion result the stream ends with.
  std::shared_ptr<ListenStream> listen_;
  bool farewellQueued_ = false;  // the completion result is the stream's last event
  char scratch_[4096];
};

}  // namespace mcp
