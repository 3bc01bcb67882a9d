// The HTTP request path: raw bytes reach the streamable HTTP server through
// one end of a socketpair, so Beast parses them exactly as it parses a
// client's, and /mcp, /health and the rest answer in-process.
//
// Input: up to three connections' worth of bytes separated by "~~~\n". In
// each, "$SID" stands for the last Mcp-Session-Id the server handed out, so
// inputs can reach the paths that need a live session. Inputs that mention
// "Bearer" meet a server that wants a token ("s3cret").
//
// Properties, beyond "no crash, no hang":
//  - once the client has sent everything and shut its side, the server
//    finishes and closes the connection;
//  - what comes back is a clean sequence of HTTP responses, never a 500;
//  - every JSON answer is a JSON-RPC response (or an array of them), and
//    every body is valid UTF-8.

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/beast/http.hpp>

#include "fuzz_support.h"
#include "json/json_reader.h"
#include "mcp/server.h"
#include "mcp/transport/streamable_http.h"

namespace {

namespace http = boost::beast::http;
using qc::fuzz::Require;

constexpr std::string_view kSeparator = "~~~\n";
constexpr std::string_view kSessionMarker = "$SID";
constexpr size_t kMaxConnections = 3;
// Generous for a loaded machine, and still below libFuzzer's own time-out
// for a whole input.
constexpr int kCloseWaitMs = 1500;

mcp::Server& TheServer() {
  static mcp::Server* server = [] {
    auto* s = new mcp::Server(mcp::ServerInfo{"quorvane-coordinator-mcp", "1.0.0"}, 2);
    qc::fuzz::AddFakeTools(*s);
    return s;
  }();
  return *server;
}

// QC_FUZZ_TRACE=1 prints each answer's status and body: for reading what a
// saved input does when replayed.
bool Tracing() {
  static const bool kOn = std::getenv("QC_FUZZ_TRACE") != nullptr;
  return kOn;
}

std::vector<std::string> SplitConnections(std::string_view input) {
  std::vector<std::string> parts;
  while (parts.size() + 1 < kMaxConnections) {
    const size_t at = input.find(kSeparator);
    if (at == std::string_view::npos) break;
    parts.emplace_back(input.substr(0, at));
    input.remove_prefix(at + kSeparator.size());
  }
  parts.emplace_back(input);
  return parts;
}

std::string WithSession(std::string bytes, const std::string& sessionId) {
  for (size_t at = bytes.find(kSessionMarker); at != std::string::npos;
       at = bytes.find(kSessionMarker, at + sessionId.size())) {
    bytes.replace(at, kSessionMarker.size(), sessionId);
  }
  return bytes;
}

// Sends everything (reading as it goes, so neither side can block the
// other), shuts the sending side and reads until the server closes.
std::string Converse(mcp::HttpServer& server, const std::string& request) {
  int fds[2];
  Require(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0, "socketpair");
  const qc::Status adopted = server.Adopt(fds[1]);
  Require(adopted.ok(), "the server adopts the connection", adopted.ok() ? "" : adopted.error().message());
  const int fd = fds[0];
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);

  std::string received;
  size_t sent = 0;
  bool sending = true;
  if (request.empty()) {
    ::shutdown(fd, SHUT_WR);
    sending = false;
  }
  for (;;) {
    pollfd p{fd, static_cast<short>(POLLIN | (sending ? POLLOUT : 0)), 0};
    const int ready = ::poll(&p, 1, kCloseWaitMs);
    if (ready < 0 && errno == EINTR) continue;
    Require(ready > 0, "the server closes a connection once its client has finished",
            request.substr(0, 300) + "\n-- received --\n" + received.substr(0, 300));
    if (sending && (p.revents & POLLOUT) != 0) {
      const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
      if (n > 0) sent += static_cast<size_t>(n);
      if (n < 0 && errno != EAGAIN && errno != EINTR) sending = false;  // the server hung up first
      if (sent == request.size()) sending = false;
      if (!sending) ::shutdown(fd, SHUT_WR);
    }
    if ((p.revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      char buf[65536];
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n > 0) {
        received.append(buf, static_cast<size_t>(n));
      } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
        break;
      }
    }
  }
  ::close(fd);
  return received;
}

// The methods of the requests the server could have read, in order, using
// the server's own limits; a response to HEAD carries no body.
std::vector<http::verb> RequestMethods(std::string_view bytes) {
  std::vector<http::verb> methods;
  while (!bytes.empty()) {
    http::request_parser<http::string_body> parser;
    parser.header_limit(16 * 1024);
    parser.body_limit(4 * 1024 * 1024);
    boost::beast::error_code ec;
    size_t used = 0;
    while (!parser.is_done()) {
      const size_t n = parser.put(boost::asio::buffer(bytes.data() + used, bytes.size() - used), ec);
      used += n;
      if (ec || n == 0) break;
    }
    if (ec == http::error::need_more || !parser.is_header_done()) break;
    methods.push_back(parser.get().method());
    if (ec || !parser.is_done()) break;
    bytes.remove_prefix(used);
  }
  return methods;
}

void CheckJsonRpcResponse(const mcp::Json& r, const std::string& body) {
  Require(r.is_object() && r.contains("jsonrpc") && r["jsonrpc"] == "2.0" && r.contains("id") &&
              (r.contains("result") != r.contains("error")),
          "a JSON answer is a JSON-RPC response", body);
}

// Parses the server's bytes as responses and checks each; returns the last
// session id handed out (or `sessionId` unchanged).
std::string CheckResponses(std::string_view bytes, const std::vector<http::verb>& methods, std::string sessionId) {
  size_t index = 0;
  while (!bytes.empty()) {
    http::response_parser<http::string_body> parser;
    parser.body_limit(64 * 1024 * 1024);
    const bool head = index < methods.size() && methods[index] == http::verb::head;
    if (head) parser.skip(true);
    boost::beast::error_code ec;
    size_t used = 0;
    while (!parser.is_done()) {
      const size_t n = parser.put(boost::asio::buffer(bytes.data() + used, bytes.size() - used), ec);
      used += n;
      if (ec == http::error::need_more && used == bytes.size()) {
        // An event stream (or a body that runs to the close) ends with the
        // connection; anything else arrived whole.
        parser.put_eof(ec);
        break;
      }
      if (ec || n == 0) break;
    }
    bytes.remove_prefix(used);
    const auto& res = parser.get();
    const std::string detail = "status " + std::to_string(res.result_int()) + ": " + res.body().substr(0, 300);
    if (parser.is_header_done() && res[http::field::content_type] == "text/event-stream") return sessionId;
    Require(!ec || ec == http::error::partial_message, "the server writes well-formed responses", ec.message());
    if (!parser.is_header_done()) break;
    const unsigned status = res.result_int();
    if (Tracing()) std::fprintf(stderr, "  <- %s\n", detail.c_str());
    if (status / 100 == 1) continue;  // 100 Continue: the final answer follows
    ++index;
    Require(status != 500, "no request makes the server fail", detail);
    static const unsigned kKnown[] = {200, 202, 204, 400, 401, 403, 404, 405, 413, 415, 429, 431, 501, 503};
    bool known = false;
    for (unsigned k : kKnown) known = known || k == status;
    Require(known, "every status is one the server documents", detail);
    Require(qc::utf8::IsValid(res.body()), "bodies are valid UTF-8", detail);
    if (status == 200 && res[http::field::content_type] == "application/json" && !head) {
      auto parsed = qc::ParseJson(res.body());
      Require(parsed.ok(), "a JSON answer parses", detail);
      if (parsed->is_array()) {
        Require(!parsed->empty(), "a batch answer is not empty", detail);
        for (const auto& r : *parsed) CheckJsonRpcResponse(r, res.body());
      } else {
        CheckJsonRpcResponse(*parsed, res.body());
      }
      auto id = res.find("Mcp-Session-Id");
      if (id != res.end()) sessionId = std::string(id->value());
    }
    if (ec) break;
  }
  return sessionId;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  mcp::HttpOptions options;
  options.Port = "0";
  options.IoThreads = 1;
  options.MaxSessions = 4;  // small, so the refusal path is reachable
  options.AllowedOrigins = {"https://app.example.com"};
  if (input.find("Bearer") != std::string_view::npos) options.AuthToken = "s3cret";
  options.RequestHeadTimeout = std::chrono::milliseconds(1000);
  options.TransferTimeout = std::chrono::milliseconds(1000);
  auto server = std::make_unique<mcp::HttpServer>(TheServer(), options);
  // The listener is never used; Start wants one to accept on.
  const qc::Status listening = server->Listen("127.0.0.1");
  Require(listening.ok(), "listening on loopback", listening.ok() ? "" : listening.error().message());
  server->Start();

  std::string sessionId = "NOSESSION";
  for (const std::string& part : SplitConnections(input)) {
    const std::string request = WithSession(part, sessionId);
    if (Tracing()) std::fprintf(stderr, "-> connection of %zu bytes\n", request.size());
    const std::string answer = Converse(*server, request);
    sessionId = CheckResponses(answer, RequestMethods(request), sessionId);
  }
  server.reset();
  return 0;
}
