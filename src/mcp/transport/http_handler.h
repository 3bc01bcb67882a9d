#pragma once

#include <functional>
#include <optional>
#include <string>

#include "mcp/transport/http_route.h"
#include "mcp/server.h"
#include "mcp/transport/session_table.h"
#include "mcp/transport/streamable_http.h"

namespace mcp {

// What the connection does with one whole request.
struct HttpAction {
  enum class Kind {
    kRespond,      // send `response`
    kLater,        // the response comes later, through the callback
    kEventStream,  // open the (empty) event stream of session `sessionId`
    kRoute,        // hand the request to HttpOptions::Route
    kClose,        // no answer could be built (out of memory): close
    kListen,       // open the event stream of a subscriptions/listen request (`Listen`)
  };
  Kind Kind = Kind::kRespond;
  HttpResponse Response;
  std::string SessionId;
  std::shared_ptr<ListenCall> Listen = nullptr;
};

// One server-sent event carrying `message` (a whole JSON-RPC message).
std::string EventOf(std::string_view message);
// The comment that keeps a quiet event stream alive.
inline constexpr std::string_view kKeepAliveEvent = ": keep-alive\n\n";

// The MCP side of the HTTP server: what to answer to a whole request read by
// a connection, decided without touching a socket (the connection owns
// reading, writing, keep-alive and time-outs). Thread-safe: connections on
// every io thread share one.
class HttpHandler {
 public:
  // `options` and `sessions` outlive the handler.
  HttpHandler(Server& server, const HttpOptions& options, SessionTable& sessions)
      : server_(server), options_(options), sessions_(sessions) {}

  // Called from any thread, exactly once, for a request answered kLater:
  // the response, or nullopt when no answer could be built (out of memory;
  // the connection closes).
  using Later = std::function<void(std::optional<HttpResponse>)>;

  // Routes /health, /mcp, the route's prefix and everything else (404). A
  // POST whose answers are all in before Handle returns (initialize, ping,
  // and every call with HttpOptions::CallsOnIoThreads) is kRespond, so it
  // goes out without a trip through `later`. May throw std::bad_alloc.
  // `clientKey` is what the client's failed token checks count against
  // (ThrottleKey of its address).
  HttpAction Handle(const HttpRequest& request, Later later, std::string_view clientKey = {}) const;

  // Connects a kListen action's call to its now open stream and starts it:
  // the setup (which reads the subscribed resources, then acknowledges) runs
  // here with CallsOnIoThreads, else on the worker pool.
  std::shared_ptr<ListenStream> StartListen(ListenCall call, ListenSink sink) const;

 private:
  HttpAction ServeMcp(const HttpRequest& request, Later later, std::string_view clientKey) const;
  // A request of the stateless era (stateless_http_handler.cpp), or nullopt
  // for one of the session era, which goes on through ServeMcp's steps.
  std::optional<HttpAction> ServeStateless(const HttpRequest& request, Later& later) const;
  HttpAction ServePost(const HttpRequest& request, std::shared_ptr<Session> session, const std::string& version,
                       std::unique_ptr<SessionTable::Slot> slot, Later later) const;
  bool IsRouted(std::string_view path) const;

  Server& server_;
  const HttpOptions& options_;
  SessionTable& sessions_;
};

}  // namespace mcp
