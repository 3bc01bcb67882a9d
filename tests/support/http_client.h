#pragma once

// A deliberately plain HTTP/1.1 client for transport tests: raw bytes out,
// Beast's parser on the way in, and a deadline on every wait so a test can
// fail but never hang.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/beast/http.hpp>
#include <gtest/gtest.h>

namespace qc::testing {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct HttpReply {
  int Status = 0;
  std::map<std::string, std::string> Headers;  // lower-case names, first value
  std::string Body;
  bool KeepAlive = true;
  bool Complete = false;  // the whole message arrived (false: only the head)

  std::string Header(const std::string& lowerName) const {
    auto it = Headers.find(lowerName);
    return it == Headers.end() ? std::string() : it->second;
  }
  bool HasHeader(const std::string& lowerName) const { return Headers.count(lowerName) != 0; }
};

// One raw HTTP request. Content-Length is added for a non-empty body, or for
// any POST, unless `headers` already names a length or a transfer coding.
inline std::string RawRequest(std::string_view method, std::string_view target, const Headers& headers,
                              std::string_view body = {}) {
  std::string out;
  out += method;
  out += ' ';
  out += target;
  out += " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  bool framed = false;
  for (const auto& [name, value] : headers) {
    out += name + ": " + value + "\r\n";
    std::string lower;
    for (char c : name) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower == "content-length" || lower == "transfer-encoding") framed = true;
  }
  if (!framed && (!body.empty() || method == "POST")) out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  out += "\r\n";
  out += body;
  return out;
}

class RawClient {
 public:
  // Long enough for a loaded machine or a sanitizer build; only a failing
  // test ever waits this long.
  static constexpr std::chrono::milliseconds kDefaultWait{20000};

  explicit RawClient(uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd_ < 0) return;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~RawClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool connected() const { return fd_ >= 0; }

  bool Send(std::string_view data) {
    while (!data.empty()) {
      if (!WaitFor(POLLOUT, kDefaultWait)) return false;
      const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        return false;
      }
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  // Keeps the receive window small (no growth to megabytes), for a client
  // that stops reading: the server's writes then stall soon.
  void LimitReceiveBuffer(int bytes) { ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes); }

  // Sends half of the connection's close so the server sees end of input.
  void ShutdownWrite() { ::shutdown(fd_, SHUT_WR); }

  // Reads one whole response. nullopt when the connection ends or the wait
  // runs out first.
  std::optional<HttpReply> ReadResponse(bool headRequest = false,
                                        std::chrono::milliseconds wait = kDefaultWait) {
    StartParser(headRequest);
    if (!Pump([this] { return parser_->is_done(); }, wait)) return std::nullopt;
    return Finish();
  }

  // Reads the head of a response whose body keeps coming (an event stream).
  std::optional<HttpReply> ReadHead(std::chrono::milliseconds wait = kDefaultWait) {
    StartParser(false);
    if (!Pump([this] { return parser_->is_header_done(); }, wait)) return std::nullopt;
    HttpReply r = Summarise();
    r.Complete = parser_->is_done();
    return r;
  }

  // After ReadHead: reads on until the body ends. True when it ended
  // properly (the last chunk), false on a cut-off connection or time-out.
  bool ReadBodyEnd(std::string* body, std::chrono::milliseconds wait = kDefaultWait) {
    if (!parser_) return false;
    const bool done = Pump([this] { return parser_->is_done(); }, wait);
    if (body != nullptr) *body = parser_->get().body();
    return done;
  }

  // Waits for the server to close the connection. True on end of input (or
  // a reset); false if the connection is still open when the wait runs out.
  bool WaitForClose(std::chrono::milliseconds wait = kDefaultWait, std::string* rest = nullptr) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    if (rest != nullptr) *rest = pending_;
    while (true) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !WaitFor(POLLIN, left)) return false;
      char buf[4096];
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n == 0) return true;
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        return true;
      }
      if (rest != nullptr) rest->append(buf, static_cast<size_t>(n));
    }
  }

  // True when nothing arrives within `wait` and the connection stays open.
  bool StaysQuiet(std::chrono::milliseconds wait) {
    if (!pending_.empty()) return false;
    return !WaitFor(POLLIN, wait);
  }

 private:
  bool WaitFor(short events, std::chrono::milliseconds wait) {
    pollfd p{fd_, events, 0};
    while (true) {
      const int r = ::poll(&p, 1, static_cast<int>(wait.count()));
      if (r < 0 && errno == EINTR) continue;
      return r > 0;
    }
  }

  void StartParser(bool headRequest) {
    parser_.emplace();
    parser_->body_limit(128 * 1024 * 1024);  // above the server's own bound on answers
    parser_->header_limit(1024 * 1024);
    if (headRequest) parser_->skip(true);
  }

  // Feeds buffered and newly read bytes to the parser until `done`. Bytes
  // past the end of the message stay buffered for the next response.
  template <typename Done>
  bool Pump(Done done, std::chrono::milliseconds wait) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (true) {
      while (!pending_.empty() && !done()) {
        boost::beast::error_code ec;
        const size_t used = parser_->put(boost::asio::buffer(pending_.data(), pending_.size()), ec);
        if (ec == boost::beast::http::error::need_more) break;
        if (ec) return false;
        pending_.erase(0, used);
        if (used == 0) break;
      }
      if (done()) return true;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !WaitFor(POLLIN, left)) return false;
      char buf[65536];
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) {
        // Closed before a byte of the response: no response at all.
        if (!parser_->got_some()) return false;
        boost::beast::error_code ec;
        parser_->put_eof(ec);  // a body that runs to the end of the connection ends here
        return !ec && done();
      }
      pending_.append(buf, static_cast<size_t>(n));
    }
  }

  HttpReply Summarise() {
    HttpReply r;
    const auto& msg = parser_->get();
    r.Status = static_cast<int>(msg.result_int());
    for (const auto& field : msg) {
      std::string name;
      for (char c : field.name_string()) name += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      r.Headers.emplace(name, std::string(field.value()));
    }
    r.KeepAlive = msg.keep_alive();
    return r;
  }

  HttpReply Finish() {
    HttpReply r = Summarise();
    r.Body = parser_->get().body();
    r.Complete = true;
    return r;
  }

  int fd_ = -1;
  std::string pending_;
  std::optional<boost::beast::http::response_parser<boost::beast::http::string_body>> parser_;
};

// One request on a fresh connection.
inline std::optional<HttpReply> Exchange(uint16_t port, const std::string& raw, bool headRequest = false) {
  RawClient client(port);
  if (!client.connected() || !client.Send(raw)) return std::nullopt;
  return client.ReadResponse(headRequest);
}

// Sends `request` whole on a connected socket, ends the sending side and
// reads until the peer closes: the server's whole answer to what a client
// sent at once. The receive time-out keeps a broken server from hanging the
// test.
inline std::string Converse(int fd, const std::string& request) {
  EXPECT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
  ::shutdown(fd, SHUT_WR);
  timeval wait{15, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  std::string out;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// A client that reads nothing: a tiny receive window, `request` sent, the
// answer's head read byte by byte (so nothing after it leaves the socket),
// then left alone. The socket, or -1 unless the head says 200.
inline int OpenStuckStream(uint16_t port, const std::string& request) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  const int small = 4096;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
    ::close(fd);
    return -1;
  }
  std::string head;
  char c = 0;
  while (head.size() < 4096 && !head.ends_with("\r\n\r\n") && ::recv(fd, &c, 1, 0) == 1) head += c;
  if (!head.starts_with("HTTP/1.1 200")) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace qc::testing
