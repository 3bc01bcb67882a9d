#include "mcp/transport/http_listener.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <exception>
#include <string_view>
#include <utility>

#include <boost/asio/ip/v6_only.hpp>
#include <boost/beast/core.hpp>

#include "log/logger.h"
#include "mcp/transport/http_connection.h"
#include "mcp/transport/http_rules.h"

namespace mcp {

namespace {

namespace beast = boost::beast;
namespace net = boost::asio;
using tcp = net::ip::tcp;

HttpOptions WithThrottle(HttpOptions options) {
  if (!options.Throttle) options.Throttle = std::make_shared<AuthThrottle>();
  return options;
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

HttpServerState::HttpServerState(Server& server, HttpOptions options)
    : Options(WithThrottle(std::move(options))),
      Sessions(Options.MaxSessions, Options.EvictIdleSessionsAfter, Options.Now),
      Handler(server, Options, Sessions),
      Gate(std::make_shared<ReplyGate>()) {}

void HttpServerState::Adopt(const std::shared_ptr<HttpConnection>& c) {
  std::lock_guard<std::mutex> lock(ConnectionsMu);
  Connections.emplace(c.get(), c);
}

void HttpServerState::Release(const HttpConnection* c) {
  std::shared_ptr<HttpConnection> last;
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

std::vector<std::shared_ptr<HttpConnection>> HttpServerState::BeginDraining() {
  std::lock_guard<std::mutex> lock(ConnectionsMu);
  Draining = true;
  std::vector<std::shared_ptr<HttpConnection>> open;
  open.reserve(Connections.size());
  for (auto& [key, c] : Connections) open.push_back(c);
  return open;
}

std::unordered_map<const HttpConnection*, std::shared_ptr<HttpConnection>> HttpServerState::TakeAll() {
  std::lock_guard<std::mutex> lock(ConnectionsMu);
  return std::exchange(Connections, {});
}

HttpListener::HttpListener(Server& server, HttpOptions options) : state_(server, std::move(options)) {
  state_.Drained = [this] { ioc_.stop(); };
}

// Watches Options.StopFd (a copy of it, which the watch owns).
qc::Status HttpListener::WatchStopFd() {
  const int fd = state_.Options.StopFd;
  if (fd < 0) return qc::Status::Ok();
  const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return qc::Error(std::string("failed to watch for a stop request: ") + std::strerror(errno));
  stopWatch_.emplace(acceptStrand_, copy);
  stopWatch_->async_wait(net::posix::descriptor_base::wait_read, [this](beast::error_code ec) {
    if (!ec) BeginShutdown();
  });
  return qc::Status::Ok();
}

// No new connections; the requests being served are answered within the
// grace period, then the io threads end (Wait returns success).
void HttpListener::BeginShutdown() {
  if (stopping_) return;
  stopping_ = true;
  beast::error_code ec;
  acceptor_.close(ec);
  retry_.cancel();
  graceTimer_.expires_after(state_.Options.ShutdownGrace);
  graceTimer_.async_wait([this](beast::error_code wec) {
    if (!wec) ioc_.stop();
  });
  std::vector<std::shared_ptr<HttpConnection>> open = state_.BeginDraining();
  if (open.empty()) return ioc_.stop();
  for (const std::shared_ptr<HttpConnection>& c : open) c->Drain();
}

void HttpListener::Accept() {
  acceptor_.async_accept(net::make_strand(ioc_), [this](beast::error_code ec, tcp::socket socket) {
    OnAccept(ec, std::move(socket));
  });
}

void HttpListener::OnAccept(beast::error_code ec, tcp::socket socket) {
  if (ec == net::error::operation_aborted || stopping_) return;
  if (ec) {
    if (IsListenerFatal(ec)) {
      {
        std::lock_guard<std::mutex> lock(failureMu_);
        failure_ = qc::Error("failed to accept connections: " + ec.message());
      }
      ioc_.stop();
      return;
    }
    // Out of descriptors or memory, or a connection that died in the
    // queue: wait a moment rather than spin.
    retry_.expires_after(std::chrono::milliseconds(100));
    retry_.async_wait([this](beast::error_code wec) {
      if (!wec) Accept();
    });
    return;
  }
  auto connection = std::make_shared<HttpConnection>(std::move(socket), state_);
  state_.Adopt(connection);
  connection->Start();
  Accept();
}

qc::Status HttpListener::Listen(const std::string& host) {
  const std::string& port = state_.Options.Port;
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
  tcp::resolver resolver(ioc_);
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

  for (const tcp::endpoint& endpoint : candidates) {
    acceptor_.open(endpoint.protocol(), ec);
    if (ec) continue;  // that address family is missing here
    if (endpoint.address().is_v6() && host.empty()) acceptor_.set_option(net::ip::v6_only(false), ec);
    acceptor_.set_option(net::socket_base::reuse_address(true), ec);
    acceptor_.bind(endpoint, ec);
    if (!ec) acceptor_.listen(net::socket_base::max_listen_connections, ec);
    if (!ec) return qc::Status::Ok();
    beast::error_code ignored;
    acceptor_.close(ignored);
    return fail(ec.message());
  }
  return fail(ec ? ec.message() : "no address to listen on");
}

uint16_t HttpListener::Port() const {
  beast::error_code ec;
  const tcp::endpoint endpoint = acceptor_.local_endpoint(ec);
  return ec ? 0 : endpoint.port();
}

void HttpListener::Start() {
  if (!threads_.empty()) return;
  if (qc::Status s = WatchStopFd(); !s) {
    std::lock_guard<std::mutex> lock(failureMu_);
    failure_ = s.error();
    return;
  }
  Accept();
  const size_t count = std::max<size_t>(1, state_.Options.IoThreads);
  for (size_t i = 0; i < count; ++i) {
    threads_.emplace_back([this] {
      // A handler that throws (out of memory, most likely) fails the
      // connection it served, not the server: the thread goes back to the
      // other connections. run() returns normally only once stopped.
      for (;;) {
        try {
          ioc_.run();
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

qc::Status HttpListener::Adopt(int fd) {
  tcp::socket socket(net::make_strand(ioc_));
  beast::error_code ec;
  // The protocol only tells asio how to open a socket; this one is open.
  socket.assign(tcp::v6(), fd, ec);
  if (ec) {
    ::close(fd);
    return qc::Error("failed to adopt a connection: " + ec.message());
  }
  auto connection = std::make_shared<HttpConnection>(std::move(socket), state_);
  state_.Adopt(connection);
  connection->Start();
  return qc::Status::Ok();
}

qc::Status HttpListener::Wait() {
  for (std::thread& t : threads_) {
    if (t.joinable()) t.join();
  }
  std::lock_guard<std::mutex> lock(failureMu_);
  if (failure_) return *failure_;
  return qc::Status::Ok();
}

void HttpListener::Stop() {
  {
    std::lock_guard<std::mutex> lock(state_.Gate->Mu);
    state_.Gate->Open = false;
  }
  ioc_.stop();
  for (std::thread& t : threads_) {
    if (t.joinable()) t.join();
  }
  beast::error_code ec;
  acceptor_.close(ec);
  retry_.cancel();
  graceTimer_.cancel();
  stopWatch_.reset();
  // Dropped here, on this thread, now that no io thread can touch them.
  auto connections = state_.TakeAll();
  connections.clear();
}

}  // namespace mcp
