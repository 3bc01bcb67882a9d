#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "mcp/transport/auth_throttle.h"
#include "mcp/transport/http_route.h"
#include "common/result.h"
#include "mcp/message_size.h"
#include "mcp/server.h"

namespace mcp {

struct HttpOptions {
  std::string Port = "7778";               // text, as configured
  std::string Host;                         // for ServeHttp; empty: every interface
  std::vector<std::string> AllowedOrigins;  // extra Origins beyond loopback ones
  // When set, every /mcp request must carry "Authorization: Bearer <token>".
  std::string AuthToken;
  // Counts wrong tokens per client address and refuses (429) an address
  // that has had too many; shared with every other door that checks the
  // token. Null: the server makes its own.
  std::shared_ptr<AuthThrottle> Throttle = nullptr;
  // Live sessions at most; a POST that would open one more gets 503, unless
  // EvictIdleSessionsAfter is above zero and the session idle longest has
  // been idle that long: that one is then forgotten to make room.
  size_t MaxSessions = 10000;
  std::chrono::milliseconds EvictIdleSessionsAfter{0};
  // The clock of session idleness (tests move it by hand).
  std::function<std::chrono::steady_clock::time_point()> Now = std::chrono::steady_clock::now;
  // Limits on one request, checked before its body is read.
  size_t MaxHeaderBytes = 16 * 1024;
  size_t MaxBodyBytes = kMaxMessageBytes;
  // A connection that has not delivered a whole request head in this long is
  // closed. Open event streams are not waiting for a request and are exempt.
  std::chrono::milliseconds RequestHeadTimeout{30000};
  // Bounds reading one request body and writing one response, so a client
  // that stops reading or sending cannot hold a connection forever.
  std::chrono::milliseconds TransferTimeout{300000};
  // How far a route's event stream (HttpExchange::Push) may fall behind:
  // events pushed but not yet handed to the socket. A client that lets
  // more pile up (a frozen browser tab) has its stream closed, and Push
  // answers false, rather than growing the server without bound.
  size_t MaxStreamBacklogBytes = 1024 * 1024;
  size_t MaxStreamBacklogEvents = 1000;
  // Threads running the network side.
  size_t IoThreads = 2;
  // False: tool calls and resource reads go to the server's workers, so a
  // call that waits on the network (MongoDB) never holds an io thread. True,
  // for a store whose calls only wait on this machine (the embedded one):
  // they run on the io thread that read the request, and the answer leaves
  // from there with no hand-off between threads; size IoThreads as the
  // workers would be, since a write waits there for its commit.
  bool CallsOnIoThreads = false;
  // One more front door beside /mcp and /health (the board), if any.
  HttpRoute Route;
  // When not -1, a descriptor that becomes readable to ask for an orderly
  // stop: no new connections or requests are taken, the requests being
  // served get up to `ShutdownGrace` for their answers, then Wait returns
  // success.
  int StopFd = -1;
  std::chrono::milliseconds ShutdownGrace{10000};
};

// The streamable HTTP server: /mcp and /health. Listen, then Start (threads
// in the background) and Stop, or Wait until the listener fails.
class HttpServer {
 public:
  HttpServer(Server& server, HttpOptions options);
  ~HttpServer();  // Stops.
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Opens the listening socket at `host` and options.port; an empty host
  // means every interface (IPv6 and IPv4 where the machine has both).
  // A port that names none, or one in use, fails here.
  qc::Status Listen(const std::string& host = "");
  // The bound port, useful after listening on port "0".
  uint16_t Port() const;

  // Runs the io threads in the background.
  void Start();
  // Serves an already-connected stream socket exactly as if the listener
  // had accepted it, and takes ownership of `fd` (closed on failure too).
  // Any connected stream socket will do, one end of a socketpair included,
  // which lets fuzzing and tests drive the request path without a port.
  // Call after Listen.
  qc::Status Adopt(int fd);
  // Blocks until the io threads end; they end on Stop, after a stop request
  // (options.StopFd) has been carried out, or when accepting fails for good,
  // whose failure is returned.
  qc::Status Wait();
  // Closes the listener and every connection and joins the io threads.
  // Requests still running in the server's workers are answered nowhere.
  void Stop();

  size_t SessionCount() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Listens at options.Host (every interface when empty) and options.Port and
// serves /mcp and /health until the listener fails, whose failure is
// returned, or until a stop request on options.StopFd has been carried out
// (success).
qc::Status ServeHttp(Server& server, const HttpOptions& options);

}  // namespace mcp
