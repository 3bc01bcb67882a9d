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
  };
  Kind Kind = Kind::kRespond;
  HttpResponse Response;
  std::string SessionId;
};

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
