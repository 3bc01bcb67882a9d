#pragma once

// The HTTP server's front: the listening socket and the accept loop, the
// registry of open connections, the io threads, and the orderly stop (no new
// connections, the open ones drained within the grace period).

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/error.hpp>

#include "common/result.h"
#include "mcp/server.h"
#include "mcp/transport/http_handler.h"
#include "mcp/transport/session_table.h"
#include "mcp/transport/streamable_http.h"

namespace mcp {

class HttpConnection;
struct ReplyGate;

// What every connection of one server shares, and the registry of the open
// connections.
struct HttpServerState {
  HttpServerState(Server& server, HttpOptions options);

  const HttpOptions Options;
  SessionTable Sessions;
  const HttpHandler Handler;
  std::shared_ptr<ReplyGate> Gate;

  // Set once the server stops taking connections; `Drained` then runs when
  // the last connection has gone.
  bool Draining = false;  // under ConnectionsMu
  std::function<void()> Drained;

  // Every open connection, kept alive here while it waits on workers with no
  // network operation in flight.
  std::mutex ConnectionsMu;
  std::unordered_map<const HttpConnection*, std::shared_ptr<HttpConnection>> Connections;

  void Adopt(const std::shared_ptr<HttpConnection>& c);
  // The connection has closed: forgotten here, and the last one gone while
  // draining runs `Drained`.
  void Release(const HttpConnection* c);
  // Starts draining; returns the connections open at that moment.
  std::vector<std::shared_ptr<HttpConnection>> BeginDraining();
  std::unordered_map<const HttpConnection*, std::shared_ptr<HttpConnection>> TakeAll();
};

// Accepts connections and runs the io threads; HttpServer's working part.
class HttpListener {
 public:
  HttpListener(Server& server, HttpOptions options);
  HttpListener(const HttpListener&) = delete;
  HttpListener& operator=(const HttpListener&) = delete;

  // As HttpServer's methods of the same names.
  qc::Status Listen(const std::string& host);
  uint16_t Port() const;
  void Start();
  qc::Status Adopt(int fd);
  qc::Status Wait();
  void Stop();
  size_t SessionCount() const { return state_.Sessions.size(); }

 private:
  qc::Status WatchStopFd();
  void BeginShutdown();
  void Accept();
  void OnAccept(boost::beast::error_code ec, boost::asio::ip::tcp::socket socket);

  HttpServerState state_;
  boost::asio::io_context ioc_;
  // The listener, its retry timer and the stop watch share one strand, so
  // closing the listener never races an accept completing.
  boost::asio::strand<boost::asio::io_context::executor_type> acceptStrand_ = boost::asio::make_strand(ioc_);
  boost::asio::ip::tcp::acceptor acceptor_{acceptStrand_};
  boost::asio::steady_timer retry_{acceptStrand_};
  std::optional<boost::asio::posix::stream_descriptor> stopWatch_;
  boost::asio::steady_timer graceTimer_{ioc_};
  bool stopping_ = false;  // on acceptStrand_
  std::vector<std::thread> threads_;
  std::mutex failureMu_;
  std::optional<qc::Error> failure_;
};

}  // namespace mcp
