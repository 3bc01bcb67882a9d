#pragma once

// The one door through which the HTTP server hands requests under a path
// prefix to something that is not MCP (the people's board). The server
// still reads every request itself, so the head and body limits hold for
// routed requests as for /mcp; the route applies its own Origin and token
// rules with the functions of http_rules.h.

#include <functional>
#include <memory>
#include <string>

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

namespace mcp {

using HttpRequest = boost::beast::http::request<boost::beast::http::string_body>;
using HttpResponse = boost::beast::http::response<boost::beast::http::string_body>;

// One request, answered once: by Respond, or by OpenStream followed by any
// number of Push calls. Every method may be called from any thread; once the
// connection is gone, or the server has stopped, calls do nothing.
class HttpExchange {
 public:
  virtual ~HttpExchange() = default;

  virtual const HttpRequest& request() const = 0;
  // Whether the client's address is a loopback one (127.0.0.0/8, ::1, or
  // an IPv4-mapped loopback), and so the client runs on this machine.
  virtual bool FromLoopback() const = 0;
  // What the client's failed token checks are counted by (ThrottleKey of
  // its address; empty when unknown).
  virtual std::string ClientKey() const { return {}; }

  virtual void Respond(HttpResponse response) = 0;
  // Sends `head` (its body is ignored) and keeps the connection open as a
  // stream; `onClose` runs once when the client leaves or the server stops.
  virtual void OpenStream(HttpResponse head, std::function<void()> onClose) = 0;
  // Appends `data` to an open stream. False once the stream has ended, and
  // for the push that finds the client too far behind (HttpOptions'
  // stream backlog bounds): that one closes the stream.
  virtual bool Push(std::string data) = 0;
};

struct HttpRoute {
  // Requests whose path is `prefix` without its trailing slash, or starts
  // with `prefix`, go to `handler`. Empty: no route.
  std::string Prefix;
  std::function<void(std::shared_ptr<HttpExchange>)> Handler;
};

}  // namespace mcp
