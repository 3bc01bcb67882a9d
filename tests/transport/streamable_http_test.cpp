/*
 * Drives the streamable HTTP transport end to end over loopback sockets. Each test builds a Server
 * with an echo tool and a hold tool that blocks on a Latch, starts an HttpServer on a
 * system-chosen port with the HttpOptions it needs, and talks to it with raw HTTP requests through
 * the support client. The Latch lets a test keep a call inside the tool, observe what the server
 * does meanwhile, and then release it; TearDown opens the latch before resetting anything, so a
 * held call ends and Drain can return. Where an answer's text comes from library code, the
 * expected string is built by calling that same code.
 */
#include "mcp/transport/streamable_http.h"

#include <sys/eventfd.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "json/json_reader.h"
#include "mcp/jsonrpc.h"
#include "mcp/server.h"
#include "support/http_client.h"

namespace mcp {
namespace {

using qc::testing::Exchange;
using qc::testing::Headers;
using qc::testing::HttpReply;
using qc::testing::RawClient;
using qc::testing::RawRequest;
using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr char kBothAccept[] = "application/json, text/event-stream";
constexpr char kTextPlain[] = "text/plain; charset=utf-8";

// Params is spliced in as raw text, so it must already be valid JSON; an empty string leaves
// "params" out. Rpc(7, "ping") gives {"jsonrpc":"2.0","id":7,"method":"ping"}.
std::string Rpc(int id, const std::string& method, const std::string& params = "") {
  std::string s = R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":")" + method + "\"";
  if (!params.empty()) s += R"(,"params":)" + params;
  return s + "}";
}

// The version defaults to the revision OpenSession negotiates, the one at which batches are
// refused.
std::string Initialize(int id, const std::string& version = "2025-06-18") {
  return Rpc(id, "initialize",
             R"({"protocolVersion":")" + version +
                 R"(","capabilities":{},"clientInfo":{"name":"transport-test","version":"0"}})");
}

// A message with no id, so a server that accepts it has nothing to answer and replies 202.
std::string Notification(const std::string& method) {
  return R"({"jsonrpc":"2.0","method":")" + method + "\"}";
}

// Text is spliced without escaping, so it must not contain a quote or a backslash.
std::string CallTool(int id, const std::string& name, const std::string& text = "") {
  return Rpc(id, "tools/call", R"({"name":")" + name + R"(","arguments":{"text":")" + text + R"("}})");
}

// A gate a fake tool waits on, so tests can hold a call in a worker. Every
// wait is bounded so a broken test cannot hang the suite.
class Latch {
 public:
  // Releases every current and later Wait; nothing closes the latch again.
  void Open() {
    std::lock_guard<std::mutex> lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  // Returns false if the latch is still closed after ten seconds, which the hold tool turns into
  // an error result.
  bool Wait() {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [this] { return open_; });
  }
  // Counts calls that reached the tool, so a test knows a call is inside the handler before it
  // acts.
  void MarkEntered() {
    std::lock_guard<std::mutex> lock(mu_);
    ++entered_;
    cv_.notify_all();
  }
  // True once at least n calls have entered. Open and MarkEntered share cv_, and notify_all wakes
  // both kinds of waiter; each then rechecks its own predicate.
  bool WaitEntered(int n) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [this, n] { return entered_ >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
  int entered_ = 0;
};

class HttpTransportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    latch_ = std::make_shared<Latch>();
    server_ = std::make_unique<Server>(ServerInfo{"quorvane-coordinator-mcp", "1.0.0"}, 4);
    ASSERT_TRUE(server_
                    ->AddTool(ToolDefinition{"echo", "Echoes its text.", Json{{"type", "object"}}},
                              [](const Json* args) {
                                std::string text;
                                // The text stays empty unless "text" is present and a string, so a
                                // missing or non-string argument echoes "echo: ".
                                if (args != nullptr && args->contains("text") && (*args)["text"].is_string()) {
                                  text = (*args)["text"].get<std::string>();
                                }
                                return ToolResult{"echo: " + text, false};
                              })
                    .ok());
    // The handler captures its own shared_ptr copy, so the latch lives as long as the tool, even
    // if a worker still runs the call after the fixture's member is reset.
    std::shared_ptr<Latch> latch = latch_;
    ASSERT_TRUE(server_
                    ->AddTool(ToolDefinition{"hold", "Waits for the test.", Json{{"type", "object"}}},
                              [latch](const Json*) {
                                latch->MarkEntered();
                                const bool released = latch->Wait();
                                // A released call answers "released" with the error flag off; a
                                // timed-out one answers "timed out" flagged as an error.
                                return ToolResult{released ? "released" : "timed out", !released};
                              })
                    .ok());
  }

  // Opening the latch first lets a held call return, so Drain does not wait on it; the HTTP server
  // is reset before Drain so nothing new reaches the Server while it drains.
  void TearDown() override {
    latch_->Open();
    http_.reset();
    server_->Drain();
    server_.reset();
  }

  // Port is forced to "0" whatever the options say. An ASSERT here returns from this helper only,
  // so a test whose listen failed goes on with port_ still 0. The helper may run again after
  // http_.reset() with other options, as the backlog test does.
  void StartServer(HttpOptions options = {}) {
    options.Port = "0";
    http_ = std::make_unique<HttpServer>(*server_, std::move(options));
    qc::Status listening = http_->Listen("127.0.0.1");
    ASSERT_TRUE(listening.ok()) << listening.error().message();
    http_->Start();
    port_ = http_->Port();
    ASSERT_NE(port_, 0);
  }

  // Content-Type is always application/json; the session and version headers are added only when
  // non-empty.
  static Headers PostHeaders(const std::string& sessionId = "", const std::string& version = "") {
    Headers h = {{"Accept", kBothAccept}, {"Content-Type", "application/json"}};
    if (!sessionId.empty()) h.emplace_back("Mcp-Session-Id", sessionId);
    if (!version.empty()) h.emplace_back("Mcp-Protocol-Version", version);
    return h;
  }

  std::optional<HttpReply> Post(const std::string& body, const std::string& sessionId = "",
                                const std::string& version = "") {
    return Exchange(port_, RawRequest("POST", "/mcp", PostHeaders(sessionId, version), body));
  }

  // Opens a session through initialize and returns its id ("" on failure,
  // with the test marked failed).
  std::string OpenSession(const std::string& version = "2025-06-18") {
    // Uses the default request id 1; the id in the answer is not checked.
    std::optional<HttpReply> r = Post(Initialize(1, version));
    EXPECT_TRUE(r.has_value());
    if (!r) return "";
    EXPECT_EQ(r->Status, 200) << r->Body;
    return r->Header("mcp-session-id");
  }

  std::unique_ptr<Server> server_;
  std::unique_ptr<HttpServer> http_;
  std::shared_ptr<Latch> latch_;
  uint16_t port_ = 0;
};

// ---------------------------------------------------------------------------
// Routing and /health

TEST_F(HttpTransportTest, HealthAnswersOkToAnyMethod) {
  StartServer();
  // BREW is not a standard verb, yet /health answers it like the others.
  for (const char* method : {"GET", "POST", "PUT", "DELETE", "PATCH", "OPTIONS", "BREW"}) {
    std::optional<HttpReply> r = Exchange(port_, RawRequest(method, "/health", {}));
    ASSERT_TRUE(r) << method;
    EXPECT_EQ(r->Status, 200) << method;
    EXPECT_EQ(r->Body, "OK") << method;
    EXPECT_EQ(r->Header("content-type"), kTextPlain) << method;
    EXPECT_EQ(r->Header("content-length"), "2") << method;
  }
  // The query string does not change the route.
  std::optional<HttpReply> withQuery = Exchange(port_, RawRequest("GET", "/health?probe=1", {}));
  ASSERT_TRUE(withQuery);
  EXPECT_EQ(withQuery->Status, 200);
  EXPECT_EQ(withQuery->Body, "OK");

  // headRequest tells the client not to wait for a body; Content-Length still reports the two
  // bytes a GET would get.
  std::optional<HttpReply> head = Exchange(port_, RawRequest("HEAD", "/health", {}), /*headRequest=*/true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->Status, 200);
  EXPECT_EQ(head->Header("content-length"), "2");
  EXPECT_EQ(head->Body, "");
}

TEST_F(HttpTransportTest, EveryOtherPathIsNotFound) {
  StartServer();
  // Only the exact paths match: a trailing slash, other letter case, a suffix, a doubled slash or
  // an extra segment all get 404, whichever method is used.
  for (const char* path : {"/", "/mcp/", "/x", "/MCP", "/health/", "/mcpx", "//mcp", "/mcp/health"}) {
    for (const char* method : {"GET", "POST"}) {
      std::optional<HttpReply> r = Exchange(port_, RawRequest(method, path, PostHeaders(), "{}"));
      ASSERT_TRUE(r) << method << " " << path;
      EXPECT_EQ(r->Status, 404) << method << " " << path;
    }
  }
}

TEST_F(HttpTransportTest, KeepAliveServesRequestsInOrderOnOneConnection) {
  StartServer();
  const std::string id = OpenSession();
  ASSERT_FALSE(id.empty());
  RawClient client(port_);
  ASSERT_TRUE(client.connected());
  // Pipelined: three requests in one write, answered in order.
  ASSERT_TRUE(client.Send(RawRequest("POST", "/mcp", PostHeaders(id), Rpc(7, "ping")) +
                          RawRequest("GET", "/health", {}) +
                          RawRequest("POST", "/mcp", PostHeaders(id), CallTool(8, "echo", "hi"))));
  std::optional<HttpReply> first = client.ReadResponse();
  std::optional<HttpReply> second = client.ReadResponse();
  std::optional<HttpReply> third = client.ReadResponse();
  ASSERT_TRUE(first && second && third);
  // A ping answers with an empty result object, byte for byte.
  EXPECT_EQ(first->Body, R"({"jsonrpc":"2.0","id":7,"result":{}})");
  EXPECT_EQ(second->Body, "OK");
  EXPECT_EQ(third->Status, 200);
  EXPECT_THAT(third->Body, HasSubstr(R"("id":8)"));
  EXPECT_THAT(third->Body, HasSubstr("echo: hi"));
}

// ---------------------------------------------------------------------------
// The checks of /mcp, in order

struct CheckCase {
  std::string Name;
  std::string Method;
  qc::testing::Headers Headers;      // "{sid}" as a value stands for a live session's id
  std::string Body;
  int Status;
  std::string Text;     // the whole plain-text body
  // Headers the answer must carry, looked up by name.
  qc::testing::Headers ExpectHeaders = {};
};

// Expected texts come from the same functions the server uses (RequestProblem, ParseJson,
// ClassifyMessage), so the test pins which check answers, not the wording of those messages.
TEST_F(HttpTransportTest, McpChecksAnswerInOrderWithExactTexts) {
  StartServer();
  const std::string accept = kBothAccept;
  const std::string unsupported =
      "Bad Request: Unsupported protocol version (supported versions: 2025-11-25,2025-06-18,2025-03-26,2024-11-05)";
  const std::string acceptGet = "Accept must contain 'text/event-stream' for GET requests";
  const std::string acceptBoth = "Accept must contain both 'application/json' and 'text/event-stream'";
  const std::string methodText = "Method Not Allowed: streamable MCP servers support GET, POST, and DELETE requests";
  // The server's own problem text for an unknown method, and below it for tools/call sent without
  // params.
  const std::string unknownMethod = *server_->RequestProblem(server_->Look(Json::parse(Rpc(1, "no/such"))));
  const std::string missingParams = *server_->RequestProblem(server_->Look(Json::parse(Rpc(1, "tools/call"))));
  // A truncated object, so the parser's message for unexpected end of input is what follows the
  // prefix.
  const std::string badJson = "malformed payload: " + qc::ParseJson("{\"jsonrpc\":").error().message();
  const std::string badVersion =
      "malformed payload: " + ClassifyMessage(Json::parse(R"({"jsonrpc":"1.0","id":1,"method":"ping"})")).error().message();
  const std::string noMethodNoId =
      "malformed payload: " + ClassifyMessage(Json::parse(R"({"jsonrpc":"2.0"})")).error().message();
  const std::string notObject = "malformed payload: " + ClassifyMessage(Json::parse("42")).error().message();
  // The refusal names the revision from the header, which these cases set or leave to the
  // session's.
  const std::string batching =
      "JSON-RPC batching is not supported in 2025-06-18 and later (request version: 2025-06-18)";
  const std::string batch = "[" + Rpc(1, "ping") + "," + Rpc(2, "ping") + "]";
  const std::string unsupportedType = "Unsupported Media Type: Content-Type must be application/json";

  // Cases are grouped by the check that should answer, in the order the server applies them; a
  // case breaking two rules shows which comes first. "accept before session" has a bad Accept and
  // an unknown session and must get the Accept text, and "session before version" has an unknown
  // session and a bad version and must get 404.
  const std::vector<CheckCase> cases = {
      // 1. Accept
      {"get without accept", "GET", {{"Mcp-Session-Id", "{sid}"}}, "", 400, acceptGet},
      {"get json only", "GET", {{"Accept", "application/json"}, {"Mcp-Session-Id", "{sid}"}}, "", 400, acceptGet},
      {"get with parameters", "GET", {{"Accept", "text/event-stream;q=1"}, {"Mcp-Session-Id", "{sid}"}}, "", 400,
       acceptGet},
      {"post without accept", "POST", {}, Rpc(1, "ping"), 400, acceptBoth},
      {"post json only", "POST", {{"Accept", "application/json"}}, Initialize(1), 400, acceptBoth},
      {"post stream only", "POST", {{"Accept", "text/event-stream"}}, Initialize(1), 400, acceptBoth},
      {"post with parameters", "POST", {{"Accept", "application/json, text/event-stream; charset=utf-8"}},
       Initialize(1), 400, acceptBoth},
      {"put checks accept first", "PUT", {{"Accept", "application/json"}}, "", 400, acceptBoth},
      {"accept before session", "POST", {{"Accept", "application/json"}, {"Mcp-Session-Id", "NOSUCH"}},
       Rpc(1, "ping"), 400, acceptBoth},
      // 2. Session id
      {"post unknown session", "POST", {{"Accept", accept}, {"Mcp-Session-Id", "AAAAAAAAAAAAAAAAAAAAAAAAAA"}},
       Rpc(1, "ping"), 404, "session not found"},
      {"get unknown session", "GET", {{"Accept", "text/event-stream"}, {"Mcp-Session-Id", "NOSUCH"}}, "", 404,
       "session not found"},
      {"delete unknown session", "DELETE", {{"Mcp-Session-Id", "NOSUCH"}}, "", 404, "session not found"},
      {"put unknown session", "PUT", {{"Accept", accept}, {"Mcp-Session-Id", "NOSUCH"}}, "", 404,
       "session not found"},
      {"session before version", "POST",
       {{"Accept", accept}, {"Mcp-Session-Id", "NOSUCH"}, {"Mcp-Protocol-Version", "1999-01-01"}}, Rpc(1, "ping"),
       404, "session not found"},
      // 3. DELETE
      {"delete without session", "DELETE", {}, "", 400, "Bad Request: DELETE requires an Mcp-Session-Id header"},
      {"delete ignores accept and version", "DELETE", {{"Accept", "nothing/useful"}, {"Mcp-Protocol-Version", "x"}},
       "", 400, "Bad Request: DELETE requires an Mcp-Session-Id header"},
      // 4. Method
      {"put", "PUT", {{"Accept", accept}}, "", 405, methodText, {{"allow", "GET, POST, DELETE"}}},
      {"patch in session", "PATCH", {{"Accept", "*/*"}, {"Mcp-Session-Id", "{sid}"}}, "{}", 405, methodText,
       {{"allow", "GET, POST, DELETE"}}},
      {"unknown verb", "BREW", {{"Accept", accept}}, "", 405, methodText, {{"allow", "GET, POST, DELETE"}}},
      {"method before version", "PUT", {{"Accept", accept}, {"Mcp-Protocol-Version", "bogus"}}, "", 405,
       methodText},
      // 5. GET needs a session
      {"get without session", "GET", {{"Accept", "text/event-stream"}}, "", 405, "GET requires an active session"},
      {"get without session, wildcard", "GET", {{"Accept", "*/*"}}, "", 405, "GET requires an active session"},
      // 6. Protocol version
      {"post unknown version", "POST", {{"Accept", accept}, {"Mcp-Protocol-Version", "2024-10-07"}},
       Initialize(1), 400, unsupported},
      {"post version in session", "POST",
       {{"Accept", accept}, {"Mcp-Session-Id", "{sid}"}, {"Mcp-Protocol-Version", "2025-06-19"}}, Rpc(1, "ping"),
       400, unsupported},
      {"get unknown version", "GET",
       {{"Accept", "text/event-stream"}, {"Mcp-Session-Id", "{sid}"}, {"Mcp-Protocol-Version", "latest"}}, "", 400,
       unsupported},
      {"version before body", "POST", {{"Accept", accept}, {"Mcp-Protocol-Version", "0"}}, "", 400, unsupported},
      // Content-Type, after the checks above: a POST of any other type is
      // what a foreign page can send without a preflight. "{none}" drops
      // the header every other POST here gets.
      {"post without content type", "POST", {{"Accept", accept}, {"Content-Type", "{none}"}}, Initialize(1), 415,
       unsupportedType},
      {"post empty content type", "POST", {{"Accept", accept}, {"Content-Type", ""}}, Initialize(1), 415,
       unsupportedType},
      {"post text/plain", "POST", {{"Accept", accept}, {"Content-Type", "text/plain"}}, Initialize(1), 415,
       unsupportedType},
      {"post text/plain in session", "POST",
       {{"Accept", accept}, {"Mcp-Session-Id", "{sid}"}, {"Content-Type", "text/plain;charset=UTF-8"}},
       CallTool(1, "echo", "x"), 415, unsupportedType},
      {"post form", "POST", {{"Accept", accept}, {"Content-Type", "application/x-www-form-urlencoded"}},
       Initialize(1), 415, unsupportedType},
      {"post json lookalike", "POST", {{"Accept", accept}, {"Content-Type", "application/jsonp"}}, Initialize(1),
       415, unsupportedType},
      {"type before body", "POST", {{"Accept", accept}, {"Content-Type", "text/plain"}}, "", 415, unsupportedType},
      {"type before last event id", "POST", {{"Accept", accept}, {"Content-Type", "text/plain"}, {"Last-Event-ID", "5"}},
       Rpc(1, "ping"), 415, unsupportedType},
      // ... and every earlier answer stays as it was.
      {"accept before type", "POST", {{"Accept", "application/json"}, {"Content-Type", "text/plain"}},
       Initialize(1), 400, acceptBoth},
      {"session before type", "POST",
       {{"Accept", accept}, {"Mcp-Session-Id", "NOSUCH"}, {"Content-Type", "text/plain"}}, Rpc(1, "ping"), 404,
       "session not found"},
      {"version before type", "POST", {{"Accept", accept}, {"Mcp-Protocol-Version", "0"}, {"Content-Type", "{none}"}},
       Initialize(1), 400, unsupported},
      {"get needs no type", "GET", {{"Accept", "text/event-stream"}, {"Content-Type", "text/plain"}}, "", 405,
       "GET requires an active session"},
      {"json with a charset passes", "POST",
       {{"Accept", accept}, {"Mcp-Session-Id", "{sid}"}, {"Content-Type", "Application/JSON; charset=utf-8"}},
       Notification("notifications/initialized"), 202, ""},
      // 9. POST bodies
      {"last event id", "POST", {{"Accept", accept}, {"Mcp-Session-Id", "{sid}"}, {"Last-Event-ID", "5"}},
       Rpc(1, "ping"), 400, "can't send Last-Event-ID for POST request"},
      {"last event id before body", "POST", {{"Accept", accept}, {"Last-Event-ID", "5"}}, "", 400,
       "can't send Last-Event-ID for POST request"},
      {"empty body", "POST", {{"Accept", accept}, {"Mcp-Session-Id", "{sid}"}}, "", 400,
       "POST requires a non-empty body"},
      {"empty body, new session", "POST", {{"Accept", accept}}, "", 400, "POST requires a non-empty body"},
      {"not json", "POST", {{"Accept", accept}}, "{\"jsonrpc\":", 400, badJson},
      {"wrong jsonrpc", "POST", {{"Accept", accept}}, R"({"jsonrpc":"1.0","id":1,"method":"ping"})", 400,
       badVersion},
      {"neither method nor id", "POST", {{"Accept", accept}}, R"({"jsonrpc":"2.0"})", 400, noMethodNoId},
      {"a number", "POST", {{"Accept", accept}}, "42", 400, notObject},
      {"empty batch", "POST", {{"Accept", accept}, {"Mcp-Session-Id", "{sid}"}}, "[]", 400,
       "malformed payload: empty batch"},
      {"batch with a bad member", "POST",
       {{"Accept", accept}, {"Mcp-Session-Id", "{sid}"}, {"Mcp-Protocol-Version", "2025-06-18"}},
       "[" + Rpc(1, "ping") + ",42]", 400, notObject},
      {"batch at 2025-06-18", "POST",
       {{"Accept", accept}, {"Mcp-Session-Id", "{sid}"}, {"Mcp-Protocol-Version", "2025-06-18"}}, batch, 400,
       batching},
      {"batch before method check", "POST",
       {{"Accept", accept}, {"Mcp-Session-Id", "{sid}"}, {"Mcp-Protocol-Version", "2025-06-18"}},
       "[" + Rpc(1, "no/such") + "]", 400, batching},
      {"unknown method", "POST", {{"Accept", accept}, {"Mcp-Session-Id", "{sid}"}}, Rpc(1, "no/such"), 400,
       unknownMethod},
      {"unknown method in a batch", "POST", {{"Accept", accept}, {"Mcp-Session-Id", "{sid}"}},
       "[" + Rpc(1, "ping") + "," + Rpc(2, "no/such") + "]", 400, unknownMethod},
      {"missing params", "POST", {{"Accept", accept}, {"Mcp-Session-Id", "{sid}"}}, Rpc(1, "tools/call"), 400,
       missingParams},
      {"request without its id", "POST", {{"Accept", accept}, {"Mcp-Session-Id", "{sid}"}},
       R"({"jsonrpc":"2.0","method":"tools/call","params":{"name":"echo","arguments":{"text":"x"}}})", 400,
       R"(missing "id" for request method "tools/call")"},
      {"request without its id in a batch", "POST", {{"Accept", accept}, {"Mcp-Session-Id", "{sid}"}},
       "[" + CallTool(1, "echo", "x") + "," + Notification("ping") + "]", 400,
       R"(missing "id" for request method "ping")"},
      {"initialize without its id", "POST", {{"Accept", accept}},
       R"({"jsonrpc":"2.0","method":"initialize","params":{"protocolVersion":"2025-06-18"}})", 400,
       R"(missing "id" for request method "initialize")"},
      // 10. Nothing to answer
      {"notification", "POST", {{"Accept", accept}, {"Mcp-Session-Id", "{sid}"}},
       Notification("notifications/initialized"), 202, ""},
      {"unknown notification", "POST", {{"Accept", accept}, {"Mcp-Session-Id", "{sid}"}},
       Notification("notifications/whatever"), 202, ""},
      {"response", "POST", {{"Accept", accept}, {"Mcp-Session-Id", "{sid}"}},
       R"({"jsonrpc":"2.0","id":"srv-1","result":{}})", 202, ""},
      {"batch of notifications", "POST", {{"Accept", accept}, {"Mcp-Session-Id", "{sid}"}},
       "[" + Notification("a") + "," + Notification("b") + "]", 202, ""},
  };

  // Each case opens a fresh session, so "{sid}" names a live one and no case sees another's state.
  for (const CheckCase& c : cases) {
    SCOPED_TRACE(c.Name);
    const std::string sessionId = OpenSession();
    ASSERT_FALSE(sessionId.empty());
    Headers headers;
    bool typed = false;
    // Taken by value so a "{sid}" value can be replaced in place.
    for (auto [name, value] : c.Headers) {
      // typed is set even when the value is "{none}", so the default below is not added and the
      // POST goes out with no Content-Type at all.
      if (name == "Content-Type") typed = true;
      if (value == "{none}") continue;
      if (value == "{sid}") value = sessionId;
      headers.emplace_back(name, value);
    }
    // Every other POST gets application/json, so it passes the Content-Type check and reaches the
    // check under test.
    if (!typed && c.Method == "POST") headers.emplace_back("Content-Type", "application/json");
    // Read before the request, so a refused initialize that still opened a session would show as a
    // higher count.
    const size_t sessionsBefore = http_->SessionCount();
    std::optional<HttpReply> r = Exchange(port_, RawRequest(c.Method, "/mcp", headers, c.Body));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->Status, c.Status);
    EXPECT_EQ(r->Body, c.Text);
    // Every refusal is plain text in this transport, unlike the JSON errors of the stateless
    // revision.
    if (c.Status >= 400) {
      EXPECT_EQ(r->Header("content-type"), kTextPlain);
    }
    // A 202 carries an explicit zero Content-Length.
    if (c.Status == 202) {
      EXPECT_EQ(r->Header("content-length"), "0");
    }
    for (const auto& [name, value] : c.ExpectHeaders) EXPECT_EQ(r->Header(name), value) << name;
    EXPECT_FALSE(r->HasHeader("mcp-session-id"));
    // A refused initialize opens nothing.
    EXPECT_EQ(http_->SessionCount(), sessionsBefore);
    // No case here may end the session it was given.
    std::optional<HttpReply> ping = Post(Rpc(99, "ping"), sessionId);
    // The ping on the case's own session proves the case did not end it.
    ASSERT_TRUE(ping);
    EXPECT_EQ(ping->Status, 200);
  }
}

TEST_F(HttpTransportTest, AcceptVariantsThatPass) {
  StartServer();
  // Each value must pass: spaces around entries, wildcards that cover both types, and a list in
  // another order with a q parameter on one member.
  for (const char* accept : {"application/json, text/event-stream", "  application/json ,  text/event-stream  ",
                             "*/*", "application/*, text/*", "text/event-stream, application/json;q=0.5, */*"}) {
    std::optional<HttpReply> r =
        Exchange(port_, RawRequest("POST", "/mcp", {{"Accept", accept}, {"Content-Type", "application/json"}},
                                   Initialize(1)));
    ASSERT_TRUE(r) << accept;
    EXPECT_EQ(r->Status, 200) << accept << ": " << r->Body;
  }
  // Two Accept headers count together.
  std::optional<HttpReply> split = Exchange(
      port_, RawRequest("POST", "/mcp",
                        {{"Accept", "application/json"}, {"Accept", "text/event-stream"},
                         {"Content-Type", "application/json"}},
                        Initialize(1)));
  ASSERT_TRUE(split);
  EXPECT_EQ(split->Status, 200);
}

TEST_F(HttpTransportTest, RequestAnswerIsJsonWithCacheControl) {
  StartServer();
  const std::string id = OpenSession();
  std::optional<HttpReply> r = Post(CallTool(5, "echo", "hello"), id);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Status, 200);
  EXPECT_EQ(r->Header("content-type"), "application/json");
  // Tool-call answers carry this Cache-Control value.
  EXPECT_EQ(r->Header("cache-control"), "no-cache, no-transform");
  // Content-Length matches the body exactly.
  EXPECT_EQ(r->Header("content-length"), std::to_string(r->Body.size()));
  const Json body = Json::parse(r->Body);
  EXPECT_EQ(body["id"], 5);
  EXPECT_EQ(body["result"]["content"][0]["text"], "echo: hello");
  // A successful call leaves isError out rather than sending false.
  EXPECT_FALSE(body["result"].contains("isError"));
  EXPECT_FALSE(r->HasHeader("mcp-session-id"));
}

TEST_F(HttpTransportTest, ProtocolVersionHeaderAcceptsEachSupportedRevision) {
  StartServer();
  const std::string id = OpenSession();
  // The session was opened at the default revision, yet pings naming the other supported revisions
  // pass the version check too.
  for (const char* version : {"2025-06-18", "2025-03-26", "2024-11-05"}) {
    std::optional<HttpReply> r = Post(Rpc(3, "ping"), id, version);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->Status, 200) << version;
  }
}

TEST_F(HttpTransportTest, DeeplyNestedBodyIsAMalformedPayload) {
  StartServer();
  const std::string id = OpenSession();
  // 100000 opening brackets pass the parser's nesting limit; the answer is the parser's own error
  // text after the prefix.
  const std::string deep(100000, '[');
  std::optional<HttpReply> r = Post(deep, id);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Status, 400);
  EXPECT_EQ(r->Body, "malformed payload: " + qc::ParseJson(deep).error().message());
  // Just inside the limit parses, and is then refused as not a message.
  const std::string inside = std::string(512, '[') + std::string(512, ']');
  std::optional<HttpReply> ok = Post(inside, id);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->Status, 400);
  EXPECT_THAT(ok->Body, StartsWith("malformed payload: "));
  EXPECT_NE(ok->Body, r->Body);
}

// ---------------------------------------------------------------------------
// Sessions

TEST_F(HttpTransportTest, SessionLifecycle) {
  StartServer();
  std::optional<HttpReply> init = Post(Initialize(1, "2024-11-05"));
  ASSERT_TRUE(init);
  ASSERT_EQ(init->Status, 200);
  EXPECT_EQ(init->Header("content-type"), "application/json");
  const std::string id = init->Header("mcp-session-id");
  // Only letters A to Z and digits 2 to 7 may appear.
  ASSERT_EQ(id.size(), 26u);
  EXPECT_EQ(id.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ234567"), std::string::npos) << id;
  const Json result = Json::parse(init->Body);
  // The session answers with the revision the client asked for.
  EXPECT_EQ(result["result"]["protocolVersion"], "2024-11-05");
  EXPECT_EQ(result["result"]["serverInfo"]["name"], "quorvane-coordinator-mcp");
  EXPECT_EQ(http_->SessionCount(), 1u);

  // The session is kept and reused.
  std::optional<HttpReply> note = Post(Notification("notifications/initialized"), id);
  ASSERT_TRUE(note);
  EXPECT_EQ(note->Status, 202);
  std::optional<HttpReply> list = Post(Rpc(2, "tools/list"), id);
  ASSERT_TRUE(list);
  EXPECT_EQ(list->Status, 200);
  EXPECT_THAT(list->Body, HasSubstr(R"("name":"echo")"));
  EXPECT_FALSE(list->HasHeader("mcp-session-id"));

  // A second initialize opens a second, different session.
  const std::string other = OpenSession();
  EXPECT_EQ(other.size(), 26u);
  EXPECT_NE(other, id);
  EXPECT_EQ(http_->SessionCount(), 2u);

  // DELETE needs only the session header: no Accept, no version.
  std::optional<HttpReply> del = Exchange(port_, RawRequest("DELETE", "/mcp", {{"Mcp-Session-Id", id}}));
  ASSERT_TRUE(del);
  EXPECT_EQ(del->Status, 204);
  EXPECT_EQ(del->Body, "");
  // A 204 has no Content-Length header at all, unlike a 202.
  EXPECT_FALSE(del->HasHeader("content-length"));
  EXPECT_EQ(http_->SessionCount(), 1u);

  // After the delete, POST and DELETE naming that id both answer 404.
  for (const char* method : {"POST", "DELETE"}) {
    std::optional<HttpReply> after = Exchange(port_, RawRequest(method, "/mcp", PostHeaders(id), Rpc(3, "ping")));
    ASSERT_TRUE(after);
    EXPECT_EQ(after->Status, 404) << method;
    EXPECT_EQ(after->Body, "session not found") << method;
  }
  // The other session is untouched.
  std::optional<HttpReply> stillThere = Post(Rpc(4, "ping"), other);
  ASSERT_TRUE(stillThere);
  EXPECT_EQ(stillThere->Status, 200);
}

// A POST without a session that is not initialize is still served, through a session that is not
// kept: tools/list gets a 200 carrying the lifecycle gate's JSON-RPC error, while ping and a
// notification are served as usual.
TEST_F(HttpTransportTest, PostWithoutSessionThatIsNotInitializeMeetsTheLifecycleGate) {
  StartServer();
  std::optional<HttpReply> r = Post(Rpc(1, "tools/list"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Status, 200);
  const Json body = Json::parse(r->Body);
  EXPECT_EQ(body["error"]["message"], "method \"tools/list\" is invalid during session initialization");
  // Nobody learns the id of such a session, so none is kept.
  EXPECT_FALSE(r->HasHeader("mcp-session-id"));
  EXPECT_EQ(http_->SessionCount(), 0u);

  std::optional<HttpReply> ping = Post(Rpc(2, "ping"));
  ASSERT_TRUE(ping);
  EXPECT_EQ(ping->Status, 200);
  EXPECT_EQ(ping->Body, R"({"jsonrpc":"2.0","id":2,"result":{}})");
  std::optional<HttpReply> note = Post(Notification("notifications/initialized"));
  ASSERT_TRUE(note);
  EXPECT_EQ(note->Status, 202);
  // Not even the notification leaves a session behind.
  EXPECT_EQ(http_->SessionCount(), 0u);
}

TEST_F(HttpTransportTest, RefusedPostsOpenNoSession) {
  StartServer();
  // An empty body, bad JSON, an empty batch and an unknown method: each is 400 and none opens a
  // session.
  for (const std::string& body : {std::string(""), std::string("{"), std::string("[]"), Rpc(1, "no/such")}) {
    std::optional<HttpReply> r = Post(body);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->Status, 400) << body;
  }
  EXPECT_EQ(http_->SessionCount(), 0u);
}

// ---------------------------------------------------------------------------
// Batches

TEST_F(HttpTransportTest, BatchRulesFollowTheHeaderRevision) {
  StartServer();
  const std::string id = OpenSession();
  const std::string batch = "[" + Rpc(1, "ping") + "," + Notification("notifications/initialized") + "," +
                            CallTool(2, "echo", "b") + "]";
  // With no version header, or one of the two older revisions, the batch is served; the answer
  // array holds the two requests in order and leaves out the notification.
  for (const char* version : {"", "2025-03-26", "2024-11-05"}) {
    std::optional<HttpReply> r = Post(batch, id, version);
    ASSERT_TRUE(r) << version;
    ASSERT_EQ(r->Status, 200) << version << ": " << r->Body;
    const Json body = Json::parse(r->Body);
    ASSERT_TRUE(body.is_array());
    ASSERT_EQ(body.size(), 2u);
    EXPECT_EQ(body[0], Json::parse(R"({"jsonrpc":"2.0","id":1,"result":{}})"));
    EXPECT_EQ(body[1]["id"], 2);
    EXPECT_EQ(body[1]["result"]["content"][0]["text"], "echo: b");
  }
  // The same batch with the header at the newer revision is refused as plain text.
  std::optional<HttpReply> refused = Post(batch, id, "2025-06-18");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->Status, 400);
  EXPECT_EQ(refused->Body,
            "JSON-RPC batching is not supported in 2025-06-18 and later (request version: 2025-06-18)");

  // One request among notifications is answered alone, not as an array.
  std::optional<HttpReply> single = Post("[" + Notification("x") + "," + Rpc(9, "ping") + "]", id);
  ASSERT_TRUE(single);
  EXPECT_EQ(single->Status, 200);
  EXPECT_EQ(single->Body, R"({"jsonrpc":"2.0","id":9,"result":{}})");
}

TEST_F(HttpTransportTest, BatchOpeningASessionCarriesItsId) {
  StartServer();
  // A session-less batch whose first member is initialize.
  std::optional<HttpReply> r = Post("[" + Initialize(1, "2025-03-26") + "," + Rpc(2, "tools/list") + "]");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->Status, 200) << r->Body;
  // The answer sets the new session's id, as a lone initialize would.
  EXPECT_EQ(r->Header("mcp-session-id").size(), 26u);
  const Json body = Json::parse(r->Body);
  ASSERT_EQ(body.size(), 2u);
  EXPECT_EQ(body[0]["result"]["protocolVersion"], "2025-03-26");
  // initialize is served before the next member, so the gate lets it through.
  EXPECT_TRUE(body[1].contains("result")) << r->Body;
}

TEST_F(HttpTransportTest, BatchAnswersWaitForTheSlowestAndKeepRequestOrder) {
  StartServer();
  const std::string id = OpenSession();
  RawClient client(port_);
  ASSERT_TRUE(client.Send(RawRequest("POST", "/mcp", PostHeaders(id),
                                     "[" + CallTool(1, "hold") + "," + Rpc(2, "ping") + "]")));
  // Waits until hold is inside the tool before checking that nothing has been written.
  ASSERT_TRUE(latch_->WaitEntered(1));
  EXPECT_TRUE(client.StaysQuiet(std::chrono::milliseconds(200)));  // ping is done, hold is not
  latch_->Open();
  std::optional<HttpReply> r = client.ReadResponse();
  ASSERT_TRUE(r);
  const Json body = Json::parse(r->Body);
  ASSERT_EQ(body.size(), 2u);
  // Answers follow request order, not finish order: hold is first although it finished last.
  EXPECT_EQ(body[0]["id"], 1);
  EXPECT_EQ(body[0]["result"]["content"][0]["text"], "released");
  EXPECT_EQ(body[1]["id"], 2);
}

// ---------------------------------------------------------------------------
// Threads

TEST_F(HttpTransportTest, ToolCallsNeverHoldTheNetworkThread) {
  HttpOptions options;
  // With one io thread, a call that ran on it would block the /health and ping requests below.
  options.IoThreads = 1;
  StartServer(options);
  const std::string id = OpenSession();
  RawClient slow(port_);
  ASSERT_TRUE(slow.Send(RawRequest("POST", "/mcp", PostHeaders(id), CallTool(1, "hold"))));
  ASSERT_TRUE(latch_->WaitEntered(1));
  // With the only io thread free, other clients are served meanwhile.
  std::optional<HttpReply> health = Exchange(port_, RawRequest("GET", "/health", {}));
  ASSERT_TRUE(health);
  EXPECT_EQ(health->Status, 200);
  // A second request on the same session while the first is still held.
  std::optional<HttpReply> ping = Post(Rpc(2, "ping"), id);
  ASSERT_TRUE(ping);
  EXPECT_EQ(ping->Status, 200);
  latch_->Open();
  std::optional<HttpReply> r = slow.ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Status, 200);
  EXPECT_THAT(r->Body, HasSubstr("released"));
}

// For a store whose calls never wait on the network: the call runs on the io
// thread that read it (so with one io thread, nothing else is served until
// it ends), and the answers are the same bytes as through the workers.
TEST_F(HttpTransportTest, CallsOnIoThreadsRunOnTheReadingThreadAndAnswerAlike) {
  HttpOptions options;
  options.IoThreads = 1;
  // Calls now run on the single io thread that read them.
  options.CallsOnIoThreads = true;
  StartServer(options);
  const std::string id = OpenSession("2025-03-26");
  ASSERT_FALSE(id.empty());
  std::optional<HttpReply> echo = Post(CallTool(2, "echo", "hi"), id);
  ASSERT_TRUE(echo);
  // The exact bytes a call through the workers gives: no isError member, keys in this order.
  EXPECT_EQ(echo->Body, R"({"jsonrpc":"2.0","id":2,"result":{"content":[{"type":"text","text":"echo: hi"}]}})");
  std::optional<HttpReply> batch = Post("[" + CallTool(3, "echo", "a") + "," + Rpc(4, "ping") + "," +
                                            CallTool(5, "echo", "b") + "]",
                                        id, "2025-03-26");
  ASSERT_TRUE(batch);
  EXPECT_EQ(batch->Body,
            R"([{"jsonrpc":"2.0","id":3,"result":{"content":[{"type":"text","text":"echo: a"}]}},)"
            R"({"jsonrpc":"2.0","id":4,"result":{}},)"
            R"({"jsonrpc":"2.0","id":5,"result":{"content":[{"type":"text","text":"echo: b"}]}}])");

  RawClient slow(port_);
  // hold now occupies the only io thread.
  ASSERT_TRUE(slow.Send(RawRequest("POST", "/mcp", PostHeaders(id), CallTool(6, "hold"))));
  ASSERT_TRUE(latch_->WaitEntered(1));
  RawClient other(port_);
  ASSERT_TRUE(other.Send(RawRequest("GET", "/health", {})));
  // A /health on another connection gets no answer while hold runs, and its answer comes once the
  // latch opens.
  EXPECT_TRUE(other.StaysQuiet(std::chrono::milliseconds(200)));
  latch_->Open();
  std::optional<HttpReply> r = slow.ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_THAT(r->Body, HasSubstr("released"));
  std::optional<HttpReply> health = other.ReadResponse();
  ASSERT_TRUE(health);
  EXPECT_EQ(health->Status, 200);
}

TEST_F(HttpTransportTest, StoppingWithACallInFlightIsSafe) {
  StartServer();
  const std::string id = OpenSession();
  RawClient slow(port_);
  ASSERT_TRUE(slow.Send(RawRequest("POST", "/mcp", PostHeaders(id), CallTool(1, "hold"))));
  ASSERT_TRUE(latch_->WaitEntered(1));
  // Stop while hold is inside the tool.
  http_->Stop();
  // The worker answers after the network side is gone; the reply is dropped.
  latch_->Open();
  // Drain waits for the worker; the client then sees its connection close without a reply.
  server_->Drain();
  EXPECT_TRUE(slow.WaitForClose());
}

TEST_F(HttpTransportTest, ManyClientsAtOnce) {
  StartServer();
  const std::string id = OpenSession();
  std::vector<std::future<bool>> results;
  // Eight threads, each on its own connection, make twenty echo calls in turn on one shared
  // session; ids 1000 * t + i differ across threads.
  for (int t = 0; t < 8; ++t) {
    results.push_back(std::async(std::launch::async, [this, id, t] {
      RawClient client(port_);
      for (int i = 0; i < 20; ++i) {
        const std::string text = std::to_string(t) + "-" + std::to_string(i);
        if (!client.Send(RawRequest("POST", "/mcp", PostHeaders(id), CallTool(1000 * t + i, "echo", text)))) {
          return false;
        }
        std::optional<HttpReply> r = client.ReadResponse();
        // The closing quote in the match makes the text exact: thread 1's answer "echo: 1-10" does
        // not match the search for "echo: 1-1".
        if (!r || r->Status != 200 || r->Body.find("echo: " + text + "\"") == std::string::npos) return false;
      }
      return true;
    }));
  }
  for (auto& f : results) EXPECT_TRUE(f.get());
}

// ---------------------------------------------------------------------------
// The GET event stream

TEST_F(HttpTransportTest, EventStreamStaysOpenUntilTheSessionIsDeleted) {
  HttpOptions options;
  // Short head timeout, so an open stream wrongly treated as idle would be closed within the 900
  // ms wait below.
  options.RequestHeadTimeout = std::chrono::milliseconds(300);
  StartServer(options);
  const std::string id = OpenSession();
  RawClient stream(port_);
  ASSERT_TRUE(stream.Send(RawRequest("GET", "/mcp", {{"Accept", "text/event-stream"}, {"Mcp-Session-Id", id}})));
  std::optional<HttpReply> head = stream.ReadHead();
  ASSERT_TRUE(head);
  EXPECT_EQ(head->Status, 200);
  EXPECT_EQ(head->Header("content-type"), "text/event-stream");
  // Complete is false: the stream's body has not ended.
  EXPECT_FALSE(head->Complete);
  // Longer than the head time-out: an open stream is not an idle connection.
  EXPECT_TRUE(stream.StaysQuiet(std::chrono::milliseconds(900)));

  // The session keeps working beside its stream.
  std::optional<HttpReply> ping = Post(Rpc(2, "ping"), id);
  ASSERT_TRUE(ping);
  EXPECT_EQ(ping->Status, 200);

  // The DELETE comes on another connection and ends the stream with its final chunk, then its
  // connection.
  std::optional<HttpReply> del = Exchange(port_, RawRequest("DELETE", "/mcp", {{"Mcp-Session-Id", id}}));
  ASSERT_TRUE(del);
  EXPECT_EQ(del->Status, 204);
  std::string body = "unset";
  EXPECT_TRUE(stream.ReadBodyEnd(&body));  // ended properly, with nothing sent
  EXPECT_EQ(body, "");
  EXPECT_TRUE(stream.WaitForClose());
}

TEST_F(HttpTransportTest, EveryStreamOfASessionEndsOnDelete) {
  StartServer();
  const std::string id = OpenSession();
  const std::string other = OpenSession();
  std::vector<std::unique_ptr<RawClient>> streams;
  // Two streams on one session and one on another.
  for (const std::string& session : {id, id, other}) {
    auto c = std::make_unique<RawClient>(port_);
    ASSERT_TRUE(c->Send(RawRequest("GET", "/mcp", {{"Accept", "*/*"}, {"Mcp-Session-Id", session}})));
    std::optional<HttpReply> head = c->ReadHead();
    ASSERT_TRUE(head);
    ASSERT_EQ(head->Status, 200);
    streams.push_back(std::move(c));
  }
  std::optional<HttpReply> del = Exchange(port_, RawRequest("DELETE", "/mcp", {{"Mcp-Session-Id", id}}));
  ASSERT_TRUE(del);
  EXPECT_EQ(del->Status, 204);
  // Both streams of the deleted session end; nullptr means the body is not wanted.
  EXPECT_TRUE(streams[0]->ReadBodyEnd(nullptr));
  EXPECT_TRUE(streams[1]->ReadBodyEnd(nullptr));
  // The other session's stream is untouched.
  EXPECT_TRUE(streams[2]->StaysQuiet(std::chrono::milliseconds(200)));
}

TEST_F(HttpTransportTest, StreamWhoseClientLeftDoesNotDisturbDelete) {
  StartServer();
  const std::string id = OpenSession();
  {
    RawClient stream(port_);
    ASSERT_TRUE(stream.Send(RawRequest("GET", "/mcp", {{"Accept", "text/event-stream"}, {"Mcp-Session-Id", id}})));
    ASSERT_TRUE(stream.ReadHead());
  }  // the client goes away
  std::optional<HttpReply> health = Exchange(port_, RawRequest("GET", "/health", {}));
  ASSERT_TRUE(health);
  std::optional<HttpReply> del = Exchange(port_, RawRequest("DELETE", "/mcp", {{"Mcp-Session-Id", id}}));
  ASSERT_TRUE(del);
  // The delete still answers 204 although that stream's socket is gone.
  EXPECT_EQ(del->Status, 204);
}

// ---------------------------------------------------------------------------
// Origin

TEST_F(HttpTransportTest, OriginRule) {
  HttpOptions options;
  // Only one origin is listed; the cases show that loopback hosts pass on any scheme and port
  // without being listed.
  options.AllowedOrigins = {"https://app.example.com"};
  StartServer(options);
  struct OriginCase {
    std::optional<std::string> Origin;
    int Status;
  };
  // No Origin header passes. "null", an empty value, a host that only begins with localhost, and
  // the listed origin on another port are refused, so a listed origin matches only whole, port
  // included.
  const std::vector<OriginCase> cases = {
      {std::nullopt, 200},
      {"http://localhost:3000", 200},
      {"http://localhost", 200},
      {"http://127.0.0.1", 200},
      {"http://127.0.0.1:9999", 200},
      {"http://[::1]", 200},
      {"https://[::1]:8443", 200},
      {"https://app.example.com", 200},
      {"http://evil.example", 403},
      {"null", 403},
      {"http://localhost.evil.example", 403},
      {"https://app.example.com:8443", 403},
      {"", 403},
  };
  for (const OriginCase& c : cases) {
    Headers headers = PostHeaders();
    if (c.Origin) headers.emplace_back("Origin", *c.Origin);
    std::optional<HttpReply> r = Exchange(port_, RawRequest("POST", "/mcp", headers, Initialize(1)));
    ASSERT_TRUE(r) << c.Origin.value_or("(none)");
    EXPECT_EQ(r->Status, c.Status) << c.Origin.value_or("(none)");
    if (c.Status == 403) {
      EXPECT_EQ(r->Body, "Forbidden: origin not allowed");
      EXPECT_EQ(r->Header("content-type"), kTextPlain);
    }
  }
  // Origin comes before every other check, and /health ignores it.
  std::optional<HttpReply> first =
      Exchange(port_, RawRequest("DELETE", "/mcp", {{"Origin", "http://evil.example"}, {"Mcp-Session-Id", "X"}}));
  ASSERT_TRUE(first);
  EXPECT_EQ(first->Status, 403);
  std::optional<HttpReply> health = Exchange(port_, RawRequest("GET", "/health", {{"Origin", "http://evil.example"}}));
  ASSERT_TRUE(health);
  EXPECT_EQ(health->Status, 200);
}

// ---------------------------------------------------------------------------
// Limits

TEST_F(HttpTransportTest, OversizedBodyIsRefusedBeforeItIsRead) {
  StartServer();
  RawClient client(port_);
  // Only the head is sent: the answer must come without the body.
  ASSERT_TRUE(client.Send("POST /mcp HTTP/1.1\r\nHost: x\r\nAccept: */*\r\nContent-Length: 4194305\r\n\r\n"));
  std::optional<HttpReply> r = client.ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Status, 413);
  // The answer turns keep-alive off and the connection closes, rather than keeping a connection
  // whose announced body was never read.
  EXPECT_FALSE(r->KeepAlive);
  EXPECT_TRUE(client.WaitForClose());

  // The same limit holds for a chunked body that grows past it.
  RawClient chunked(port_);
  ASSERT_TRUE(chunked.Send("POST /mcp HTTP/1.1\r\nHost: x\r\nAccept: */*\r\nTransfer-Encoding: chunked\r\n\r\n"));
  // Pieces of 1 MiB: four make exactly the limit and the fifth passes it. A failed Send, as when
  // the server has already closed, ends the loop early.
  const std::string piece(1 << 20, 'x');
  char size[32];
  // The chunk size line is hex, so 1048576 is written as "100000".
  std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
  std::optional<HttpReply> c;
  for (int i = 0; i < 5 && !c; ++i) {
    if (!chunked.Send(std::string(size) + piece + "\r\n")) break;
  }
  c = chunked.ReadResponse();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->Status, 413);
}

TEST_F(HttpTransportTest, BodyOfExactlyTheLimitIsServed) {
  StartServer();
  const std::string id = OpenSession();
  const std::string prefix = R"({"jsonrpc":"2.0","method":"notifications/pad","params":{"pad":")";
  const std::string suffix = "\"}}";
  // Padding brings the body to exactly 4 MiB; it is a notification, so a served body answers 202.
  const std::string body = prefix + std::string(4 * 1024 * 1024 - prefix.size() - suffix.size(), 'p') + suffix;
  ASSERT_EQ(body.size(), 4u * 1024 * 1024);
  RawClient client(port_);
  ASSERT_TRUE(client.Send(RawRequest("POST", "/mcp", PostHeaders(id), body)));
  // Generous: sanitizer builds parse four megabytes slowly.
  std::optional<HttpReply> r = client.ReadResponse(false, std::chrono::seconds(60));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Status, 202);
}

TEST_F(HttpTransportTest, OversizedHeadIsRefused) {
  StartServer();
  RawClient client(port_);
  // A 17 KiB header exceeds the head limit: 431, then the connection closes.
  ASSERT_TRUE(client.Send(RawRequest("POST", "/mcp", {{"Accept", kBothAccept}, {"X-Pad", std::string(17 * 1024, 'h')}},
                                     Initialize(1))));
  std::optional<HttpReply> r = client.ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Status, 431);
  EXPECT_TRUE(client.WaitForClose());

  // A large head under the limit is fine.
  std::optional<HttpReply> ok = Exchange(
      port_, RawRequest("POST", "/mcp",
                        {{"Accept", kBothAccept}, {"Content-Type", "application/json"},
                         {"X-Pad", std::string(15 * 1024, 'h')}},
                        Initialize(1)));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->Status, 200);
}

TEST_F(HttpTransportTest, GarbageIsABadRequest) {
  StartServer();
  RawClient client(port_);
  // Not a request line, so the parser refuses it and the connection closes.
  ASSERT_TRUE(client.Send("THIS IS NOT HTTP\r\n\r\n"));
  std::optional<HttpReply> r = client.ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Status, 400);
  EXPECT_TRUE(client.WaitForClose());
}

TEST_F(HttpTransportTest, SlowHeadIsCutOffWhileOthersAreServed) {
  HttpOptions options;
  options.RequestHeadTimeout = std::chrono::milliseconds(300);
  StartServer(options);
  std::vector<std::unique_ptr<RawClient>> slow;
  // Twenty connections each send a head with no closing blank line.
  for (int i = 0; i < 20; ++i) {
    slow.push_back(std::make_unique<RawClient>(port_));
    ASSERT_TRUE(slow.back()->Send("GET /health HTTP/1.1\r\nHost: x\r\n"));  // the head never ends
  }
  RawClient idle(port_);  // sends nothing at all
  // Served while the unfinished heads wait out their timeout.
  std::optional<HttpReply> health = Exchange(port_, RawRequest("GET", "/health", {}));
  ASSERT_TRUE(health);
  EXPECT_EQ(health->Status, 200);
  for (auto& c : slow) EXPECT_TRUE(c->WaitForClose());
  EXPECT_TRUE(idle.WaitForClose());

  // The clock restarts for each request of a kept-alive connection, and an
  // idle kept-alive connection is closed like any other.
  RawClient kept(port_);
  ASSERT_TRUE(kept.Send(RawRequest("GET", "/health", {})));
  ASSERT_TRUE(kept.ReadResponse());
  // After its one answer, the kept connection sends nothing more and is closed on time.
  EXPECT_TRUE(kept.WaitForClose());
}

// One timer keeps every deadline of a connection: it may fire before a
// deadline that moved later and must then look again, not close.
TEST_F(HttpTransportTest, RequestsArrivingWithinTheHeadTimeoutKeepTheConnection) {
  HttpOptions options;
  options.RequestHeadTimeout = std::chrono::milliseconds(1500);
  StartServer(options);
  RawClient kept(port_);
  // Five requests 400 ms apart: 2 s in all, each head well inside its time.
  for (int i = 0; i < 5; ++i) {
    // Requests go out near 0, 0.4, 0.8, 1.2 and 1.6 s. The deadline set at connect is 1.5 s, but
    // the request at 1.2 s moves it to about 2.7 s, so the timer that fires at 1.5 s must find the
    // later deadline and rearm; the request at 1.6 s proves it did.
    if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(400));
    ASSERT_TRUE(kept.Send(RawRequest("GET", "/health", {}))) << "request " << i;
    std::optional<HttpReply> r = kept.ReadResponse();
    ASSERT_TRUE(r) << "request " << i;
    EXPECT_EQ(r->Status, 200) << "request " << i;
  }
  // Once the requests stop, the head timeout closes the connection.
  EXPECT_TRUE(kept.WaitForClose());
}

TEST_F(HttpTransportTest, BodyThatStopsComingIsCutOffAfterTheTransferTimeout) {
  HttpOptions options;
  options.TransferTimeout = std::chrono::milliseconds(300);
  StartServer(options);
  RawClient client(port_);
  // The head is whole; of the 100 body bytes promised, 10 come.
  std::string head = RawRequest("POST", "/mcp", PostHeaders(), std::string(100, ' '));
  head.resize(head.size() - 90);
  ASSERT_TRUE(client.Send(head));
  std::string rest;
  // rest stays empty: no answer is written, the connection just closes.
  EXPECT_TRUE(client.WaitForClose(std::chrono::milliseconds(15000), &rest));
  EXPECT_EQ(rest, "");
  // Others are still served.
  std::optional<HttpReply> health = Exchange(port_, RawRequest("GET", "/health", {}));
  ASSERT_TRUE(health);
  EXPECT_EQ(health->Status, 200);
}

// An answer larger than the socket takes at once: the first part leaves
// with the direct write, the rest once the client reads; the connection
// then goes on with its next request.
TEST_F(HttpTransportTest, AnswerLargerThanTheSocketTakesArrivesWholeAndTheConnectionGoesOn) {
  // Loopback buffers grow to several megabytes on each side; sixteen are
  // more than both hold.
  HttpOptions options;
  // The cap is raised because the request itself carries 16 MiB of text.
  options.MaxBodyBytes = 32 * 1024 * 1024;
  StartServer(options);
  const std::string id = OpenSession();
  ASSERT_FALSE(id.empty());
  RawClient client(port_);
  const std::string text(16 * 1024 * 1024, 'x');
  ASSERT_TRUE(client.Send(RawRequest("POST", "/mcp", PostHeaders(id), CallTool(2, "echo", text))));
  // Not reading for a moment lets the socket's buffers fill.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  std::optional<HttpReply> big = client.ReadResponse(false, std::chrono::seconds(60));
  ASSERT_TRUE(big);
  EXPECT_EQ(big->Status, 200);
  // The whole answer arrives, its length matching Content-Length.
  EXPECT_EQ(big->Header("content-length"), std::to_string(big->Body.size()));
  EXPECT_THAT(big->Body, HasSubstr("echo: " + text));
  // The same connection then serves a ping.
  ASSERT_TRUE(client.Send(RawRequest("POST", "/mcp", PostHeaders(id), Rpc(3, "ping"))));
  std::optional<HttpReply> next = client.ReadResponse();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->Body, R"({"jsonrpc":"2.0","id":3,"result":{}})");
}

TEST_F(HttpTransportTest, SessionCapRefusesNewSessionsOnly) {
  HttpOptions options;
  options.MaxSessions = 2;
  StartServer(options);
  const std::string a = OpenSession();
  const std::string b = OpenSession();
  ASSERT_FALSE(a.empty());
  ASSERT_FALSE(b.empty());

  // With both slots taken, a new initialize, a session-less ping and an empty body all get 503;
  // the empty body would get 400 below the cap, so the session step answers before the body check.
  for (const std::string& body : {Initialize(3), Rpc(4, "ping"), std::string("")}) {
    std::optional<HttpReply> full = Post(body);
    ASSERT_TRUE(full);
    EXPECT_EQ(full->Status, 503) << body;
    EXPECT_EQ(full->Body, "too many sessions");
  }
  // Checks before the session step still answer first.
  std::optional<HttpReply> version = Post(Initialize(5), "", "1999-12-31");
  ASSERT_TRUE(version);
  EXPECT_EQ(version->Status, 400);
  // Live sessions carry on.
  std::optional<HttpReply> ping = Post(Rpc(6, "ping"), a);
  ASSERT_TRUE(ping);
  EXPECT_EQ(ping->Status, 200);
  EXPECT_EQ(http_->SessionCount(), 2u);

  // Deleting one session frees room for one new session and no more.
  std::optional<HttpReply> del = Exchange(port_, RawRequest("DELETE", "/mcp", {{"Mcp-Session-Id", a}}));
  ASSERT_TRUE(del);
  EXPECT_EQ(del->Status, 204);
  EXPECT_FALSE(OpenSession().empty());
  std::optional<HttpReply> fullAgain = Post(Initialize(7));
  ASSERT_TRUE(fullAgain);
  EXPECT_EQ(fullAgain->Status, 503);
}

// A clock the test moves by hand.
struct ManualClock {
  // Shared and atomic, so the function handed to the server sees each Advance from the test
  // thread.
  std::shared_ptr<std::atomic<int64_t>> SecondsOn = std::make_shared<std::atomic<int64_t>>(0);
  std::chrono::steady_clock::time_point Start = std::chrono::steady_clock::now();
  std::function<std::chrono::steady_clock::time_point()> Now() const {
    // The time is Start plus the seconds advanced; between Advance calls the clock stands still.
    return [on = SecondsOn, start = Start] { return start + std::chrono::seconds(on->load()); };
  }
  void Advance(std::chrono::seconds by) const { SecondsOn->fetch_add(by.count()); }
};

// With eviction on, a full table makes room by closing the session idle
// longest once it has been idle long enough; a session used lately, or one
// with an open event stream, is kept, and then the newcomer gets 503.
TEST_F(HttpTransportTest, SessionCapEvictsTheSessionIdleLongest) {
  // Sessions open at 0 s (oldest), 10 s (listening) and 20 s (used) on the test clock; eviction
  // needs 60 s of idleness.
  ManualClock clock;
  HttpOptions options;
  options.MaxSessions = 3;
  options.EvictIdleSessionsAfter = std::chrono::seconds(60);
  options.Now = clock.Now();
  StartServer(options);
  const std::string oldest = OpenSession();
  clock.Advance(std::chrono::seconds(10));
  const std::string listening = OpenSession();
  clock.Advance(std::chrono::seconds(10));
  const std::string used = OpenSession();
  ASSERT_EQ(http_->SessionCount(), 3u);
  RawClient stream(port_);
  ASSERT_TRUE(stream.Send(RawRequest("GET", "/mcp", {{"Accept", "text/event-stream"}, {"Mcp-Session-Id", listening}})));
  std::optional<HttpReply> head = stream.ReadHead();
  ASSERT_TRUE(head);
  ASSERT_EQ(head->Status, 200);

  // Nobody idle for a minute yet (the oldest: 55 s).
  clock.Advance(std::chrono::seconds(35));
  std::optional<HttpReply> early = Post(Initialize(2));
  ASSERT_TRUE(early);
  EXPECT_EQ(early->Status, 503);
  EXPECT_EQ(early->Body, "too many sessions");

  // A request keeps a session in use; the oldest, untouched, goes.
  ASSERT_EQ(Post(Rpc(3, "ping"), used)->Status, 200);
  // At 75 s the oldest has been idle 75 s and is closed; `used` is idle only 20 s and `listening`
  // has a stream.
  clock.Advance(std::chrono::seconds(20));
  const std::string newcomer = OpenSession();
  ASSERT_FALSE(newcomer.empty());
  EXPECT_EQ(http_->SessionCount(), 3u);
  std::optional<HttpReply> gone = Post(Rpc(4, "ping"), oldest);
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->Status, 404);
  EXPECT_EQ(gone->Body, "session not found");

  // The listening session is older than `used` but has a client: `used`,
  // idle for a minute now, is the one closed.
  clock.Advance(std::chrono::seconds(61));
  ASSERT_FALSE(OpenSession().empty());
  EXPECT_EQ(Post(Rpc(5, "ping"), used)->Status, 404);
  EXPECT_EQ(Post(Rpc(6, "ping"), listening)->Status, 200);
}

// ---------------------------------------------------------------------------
// A route's event stream whose client reads nothing

// Pushes queue behind the socket until the backlog passes its bound, in
// bytes or in events; that push answers false, the stream is closed (the
// client sees its connection end) and every later push answers false. What
// was queued is then what the bound allows plus the socket's buffers, not
// what was pushed.
TEST_F(HttpTransportTest, StreamThatFallsBehindItsBoundIsClosed) {
  struct Case {
    size_t EventBytes;
    size_t MaxBytes;
    size_t MaxEvents;
  };
  // Sixteen-kilobyte events against a 256 KiB byte bound, and 8-byte events against a 1 MiB byte
  // bound, where 1000 events are only 8000 bytes and the event bound is the one reached.
  for (const Case& c : {Case{16 * 1024, 256 * 1024, 1000}, Case{8, 1024 * 1024, 1000}}) {
    SCOPED_TRACE(std::to_string(c.EventBytes) + "-byte events");
    HttpOptions options;
    options.MaxStreamBacklogBytes = c.MaxBytes;
    options.MaxStreamBacklogEvents = c.MaxEvents;
    auto opened = std::make_shared<std::promise<std::shared_ptr<HttpExchange>>>();
    options.Route.Prefix = "/stream/";
    options.Route.Handler = [opened](std::shared_ptr<HttpExchange> exchange) {
      // Version 11 is how Boost.Beast writes HTTP/1.1.
      HttpResponse head{boost::beast::http::status::ok, 11};
      head.set(boost::beast::http::field::content_type, "text/event-stream");
      // Opens the stream with this head; the end callback does nothing here.
      exchange->OpenStream(std::move(head), [] {});
      // Hands the exchange to the test thread, which waits on the future.
      opened->set_value(exchange);
    };
    // Removes the server of the previous pass, if any, before starting one with this pass's
    // bounds.
    http_.reset();
    StartServer(options);
    RawClient client(port_);
    ASSERT_TRUE(client.Send(RawRequest("GET", "/stream/x", {})));
    std::optional<HttpReply> head = client.ReadHead();
    ASSERT_TRUE(head);
    ASSERT_EQ(head->Status, 200);
    std::shared_ptr<HttpExchange> exchange = opened->get_future().get();

    const std::string event(c.EventBytes, 'e');
    // An upper bound, so a stream that never refuses ends the loop instead of pushing forever.
    constexpr size_t kGiveUpAfter = 256 * 1024 * 1024;
    size_t pushed = 0;
    bool refused = false;
    while (!refused && pushed < kGiveUpAfter) {
      refused = !exchange->Push(event);
      if (!refused) pushed += event.size();
    }
    ASSERT_TRUE(refused) << "never closed after " << pushed << " bytes";
    // The refusal must come well before 64 MiB, which covers the bound plus the loopback buffers.
    EXPECT_LT(pushed, 64u * 1024 * 1024);
    // Once refused, the stream refuses every later push.
    EXPECT_FALSE(exchange->Push(event));
    EXPECT_TRUE(client.WaitForClose());
  }
}

// ---------------------------------------------------------------------------
// Bearer token

// More than ten wrong tokens within a minute from one address: 429 with
// Retry-After for every try, the right token included, until the wait is
// over; a request without a token guesses nothing and is not counted.
TEST_F(HttpTransportTest, WrongTokensAreThrottledPerAddress) {
  ManualClock clock;
  HttpOptions options;
  options.AuthToken = "tok-123";
  // The default limits, with the test clock, so the window can be stepped through second by
  // second.
  options.Throttle = std::make_shared<AuthThrottle>(ThrottleLimits{}, clock.Now());
  StartServer(options);
  auto post = [&](std::optional<std::string> authorization) {
    Headers headers = PostHeaders();
    if (authorization) headers.emplace_back("Authorization", *authorization);
    std::optional<HttpReply> r = Exchange(port_, RawRequest("POST", "/mcp", headers, Initialize(1)));
    EXPECT_TRUE(r);
    return r ? *r : HttpReply{};
  };
  // Requests with no token all get 401 and add nothing to the count.
  for (int i = 0; i < 20; ++i) EXPECT_EQ(post(std::nullopt).Status, 401);
  // Ten wrong tokens at 0 to 9 s; the clock stands at 10 s after the loop.
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(post("Bearer guess-" + std::to_string(i)).Status, 401) << i;
    clock.Advance(std::chrono::seconds(1));
  }
  for (const std::optional<std::string>& authorization :
       std::vector<std::optional<std::string>>{"Bearer guess-10", "Bearer tok-123", std::nullopt}) {
    // At 10 s every try gets 429: another guess, the right token, and a request with no token.
    const HttpReply refused = post(authorization);
    EXPECT_EQ(refused.Status, 429) << authorization.value_or("(none)");
    EXPECT_EQ(refused.Body, "Too Many Requests: too many wrong tokens");
    // The first failure was 10 s ago: a minute after it, one more try.
    EXPECT_EQ(refused.Header("retry-after"), "50");
  }
  // At 59 s the first failure is still in the window.
  clock.Advance(std::chrono::seconds(49));
  EXPECT_EQ(post("Bearer tok-123").Status, 429);
  clock.Advance(std::chrono::seconds(1));
  // At 60 s the failure from 0 s leaves the window and the right token passes.
  EXPECT_EQ(post("Bearer tok-123").Status, 200);
  // One wrong try frees up per failure that leaves the window.
  EXPECT_EQ(post("Bearer guess-11").Status, 401);
  EXPECT_EQ(post("Bearer tok-123").Status, 429);
}

TEST_F(HttpTransportTest, BearerTokenGuardsMcpButNotHealth) {
  HttpOptions options;
  options.AuthToken = "tok-123";
  StartServer(options);
  // Only the exact token passes: one character short or long fails, the Basic scheme fails, a
  // token without its scheme fails, while the scheme word may be lowercase.
  const std::vector<std::pair<std::optional<std::string>, int>> cases = {
      {std::nullopt, 401},          {"Bearer tok-12", 401},  {"Bearer tok-1234", 401},
      {"Basic dG9rLTEyMw==", 401},   {"tok-123", 401},        {"Bearer tok-123", 200},
      {"bearer tok-123", 200},
  };
  for (const auto& [authorization, status] : cases) {
    Headers headers = PostHeaders();
    if (authorization) headers.emplace_back("Authorization", *authorization);
    std::optional<HttpReply> r = Exchange(port_, RawRequest("POST", "/mcp", headers, Initialize(1)));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->Status, status) << authorization.value_or("(none)");
    if (status == 401) {
      // Every 401 names the Bearer scheme and says only "Unauthorized".
      EXPECT_EQ(r->Header("www-authenticate"), "Bearer");
      EXPECT_EQ(r->Body, "Unauthorized");
    }
  }
  // Even a request that would fail a later check is refused first.
  std::optional<HttpReply> del = Exchange(port_, RawRequest("DELETE", "/mcp", {}));
  ASSERT_TRUE(del);
  EXPECT_EQ(del->Status, 401);
  std::optional<HttpReply> health = Exchange(port_, RawRequest("GET", "/health", {}));
  ASSERT_TRUE(health);
  EXPECT_EQ(health->Status, 200);
}

// ---------------------------------------------------------------------------
// Listening

TEST_F(HttpTransportTest, ListenFailsOnABusyPortOrAPortThatIsNoPort) {
  StartServer();
  HttpOptions busy;
  // The port the fixture's server already holds.
  busy.Port = std::to_string(port_);
  HttpServer second(*server_, busy);
  qc::Status s = second.Listen("127.0.0.1");
  ASSERT_FALSE(s.ok());
  // The error names the host and port it failed on.
  EXPECT_THAT(s.error().message(), HasSubstr("127.0.0.1:" + std::to_string(port_)));

  // Letters, a port above 65535, a negative number and digits followed by letters all fail Listen.
  for (const char* port : {"abc", "99999", "-1", "12ab"}) {
    HttpOptions bad;
    bad.Port = port;
    HttpServer server(*server_, bad);
    qc::Status failed = server.Listen("127.0.0.1");
    EXPECT_FALSE(failed.ok()) << port;
  }
}

// A stop request: the call being served is answered (and its connection
// then closed), an idle keep-alive connection is closed, no new connection
// is taken, and Wait returns success once the last connection is gone.
TEST_F(HttpTransportTest, StopRequestLetsTheRunningCallFinishAndTakesNothingNew) {
  // The server watches this descriptor; writing to it asks for a stop.
  const int stopFd = ::eventfd(0, EFD_CLOEXEC);
  ASSERT_GE(stopFd, 0);
  HttpOptions options;
  options.StopFd = stopFd;
  StartServer(options);
  const std::string id = OpenSession();

  RawClient idle(port_);
  // The idle connection is served once, then sits kept-alive.
  ASSERT_TRUE(idle.Send(RawRequest("GET", "/health", {})));
  ASSERT_TRUE(idle.ReadResponse());
  RawClient held(port_);
  ASSERT_TRUE(held.Send(RawRequest("POST", "/mcp", PostHeaders(id), CallTool(5, "hold"))));
  ASSERT_TRUE(latch_->WaitEntered(1));

  const uint64_t one = 1;
  // An eventfd takes an 8-byte counter per write.
  ASSERT_EQ(::write(stopFd, &one, sizeof one), static_cast<ssize_t>(sizeof one));
  EXPECT_TRUE(idle.WaitForClose(std::chrono::seconds(10))) << "the idle connection stayed open";
  // The listener closes too: a new connection is refused (the port may be
  // taken again by then only by someone else's listener, not this one).
  bool refused = false;
  // Up to 100 tries, 20 ms apart, since the listener may close a moment after the request.
  for (int attempt = 0; attempt < 100 && !refused; ++attempt) {
    RawClient late(port_);
    refused = !late.connected();
    if (!refused) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(refused);

  latch_->Open();
  std::optional<HttpReply> answer = held.ReadResponse(false, std::chrono::seconds(10));
  ASSERT_TRUE(answer) << "the running call lost its answer";
  EXPECT_EQ(answer->Status, 200);
  EXPECT_EQ(Json::parse(answer->Body)["result"]["content"][0]["text"], "released");
  // The held call's answer still arrives, with keep-alive off.
  EXPECT_FALSE(answer->KeepAlive);
  // Half-closes the client side, so its connection can end and Wait can return.
  held.ShutdownWrite();

  auto waited = std::async(std::launch::async, [this] { return http_->Wait(); });
  ASSERT_EQ(waited.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_TRUE(waited.get().ok());
  ::close(stopFd);
}

// A call that outlasts the grace period does not hold the server: Wait
// returns once the grace has passed, and that call is answered nowhere.
TEST_F(HttpTransportTest, StopRequestWaitsNoLongerThanTheGracePeriod) {
  const int stopFd = ::eventfd(0, EFD_CLOEXEC);
  ASSERT_GE(stopFd, 0);
  HttpOptions options;
  options.StopFd = stopFd;
  // A grace of 300 ms, far shorter than the hold tool's ten-second wait.
  options.ShutdownGrace = std::chrono::milliseconds(300);
  StartServer(options);
  const std::string id = OpenSession();
  RawClient held(port_);
  ASSERT_TRUE(held.Send(RawRequest("POST", "/mcp", PostHeaders(id), CallTool(5, "hold"))));
  ASSERT_TRUE(latch_->WaitEntered(1));

  const uint64_t one = 1;
  ASSERT_EQ(::write(stopFd, &one, sizeof one), static_cast<ssize_t>(sizeof one));
  // Wait returns success once the grace has passed, while hold is still blocked.
  auto waited = std::async(std::launch::async, [this] { return http_->Wait(); });
  ASSERT_EQ(waited.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_TRUE(waited.get().ok());
  // Stop then closes the held connection; the latch opens only afterwards, so the call ends with
  // nobody to answer.
  http_->Stop();
  EXPECT_TRUE(held.WaitForClose(std::chrono::seconds(10)));
  latch_->Open();
  ::close(stopFd);
}

// A stop request ends every open event stream properly, a session's and a
// route's alike, with the last chunk (also when the stop comes while the
// stream's head is still on its way: the end waits for it), and the server
// stops once the clients have gone, well before the grace is over.
TEST_F(HttpTransportTest, StopRequestEndsEveryEventStreamWithItsLastChunk) {
  const int stopFd = ::eventfd(0, EFD_CLOEXEC);
  ASSERT_GE(stopFd, 0);
  HttpOptions options;
  options.StopFd = stopFd;
  // A long grace, so the 20 s check at the end shows the stop did not wait it out.
  options.ShutdownGrace = std::chrono::seconds(30);
  auto ended = std::make_shared<std::promise<void>>();
  options.Route.Prefix = "/stream/";
  options.Route.Handler = [ended](std::shared_ptr<HttpExchange> exchange) {
    HttpResponse head{boost::beast::http::status::ok, 11};
    head.set(boost::beast::http::field::content_type, "text/event-stream");
    // The route's end callback fulfils the promise, which shows the stream was ended through it.
    exchange->OpenStream(std::move(head), [ended] { ended->set_value(); });
  };
  StartServer(options);
  const std::string id = OpenSession();

  auto sessionStream = std::make_unique<RawClient>(port_);
  ASSERT_TRUE(sessionStream->Send(RawRequest("GET", "/mcp", {{"Accept", "text/event-stream"}, {"Mcp-Session-Id", id}})));
  std::optional<HttpReply> sessionHead = sessionStream->ReadHead();
  ASSERT_TRUE(sessionHead);
  EXPECT_EQ(sessionHead->Status, 200);
  auto routeStream = std::make_unique<RawClient>(port_);
  ASSERT_TRUE(routeStream->Send(RawRequest("GET", "/stream/x", {})));
  std::optional<HttpReply> routeHead = routeStream->ReadHead();
  ASSERT_TRUE(routeHead);
  EXPECT_EQ(routeHead->Status, 200);
  // A route stream is sent chunked, so its end is the last chunk.
  EXPECT_EQ(routeHead->Header("transfer-encoding"), "chunked");

  const auto stopAsked = std::chrono::steady_clock::now();
  const uint64_t one = 1;
  ASSERT_EQ(::write(stopFd, &one, sizeof one), static_cast<ssize_t>(sizeof one));
  std::string body = "unset";
  // Both streams end with their last chunk and no event sent.
  EXPECT_TRUE(sessionStream->ReadBodyEnd(&body));
  EXPECT_EQ(body, "");
  body = "unset";
  EXPECT_TRUE(routeStream->ReadBodyEnd(&body));
  EXPECT_EQ(body, "");
  EXPECT_EQ(ended->get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_TRUE(sessionStream->WaitForClose());
  EXPECT_TRUE(routeStream->WaitForClose());
  // Dropping the clients closes their connections, the last ones the server waits for.
  sessionStream.reset();
  routeStream.reset();

  auto waited = std::async(std::launch::async, [this] { return http_->Wait(); });
  ASSERT_EQ(waited.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_TRUE(waited.get().ok());
  EXPECT_LT(std::chrono::steady_clock::now() - stopAsked, std::chrono::seconds(20));
  ::close(stopFd);
}

// ServeHttp returns only when listening fails; run it where a hang would
// show as a failed wait rather than a stuck suite.
qc::Status ServeWithDeadline(Server& server, HttpOptions options, bool* returned) {
  auto done = std::make_shared<std::promise<qc::Status>>();
  std::future<qc::Status> result = done->get_future();
  // The thread is detached and holds the server by reference, so the server must outlive it; the
  // test keeps its Server alive for that.
  std::thread([&server, options, done] { done->set_value(ServeHttp(server, options)); }).detach();
  if (result.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    *returned = false;
    return qc::Status::Ok();
  }
  *returned = true;
  return result.get();
}

TEST(ServeHttpTest, ReturnsTheListenerFailure) {
  // Kept alive past the test in case a broken ServeHttp never returns.
  static Server* server = new Server(ServerInfo{"quorvane-coordinator-mcp", "1.0.0"}, 1);

  HttpOptions holderOptions;
  holderOptions.Port = "0";
  HttpServer holder(*server, holderOptions);
  // The holder takes a system-chosen port on every interface.
  ASSERT_TRUE(holder.Listen("").ok());  // every interface, like ServeHttp

  // The holder's busy port and "abc" must each make ServeHttp return a failure whose text names
  // ":port".
  for (const std::string& port : {std::to_string(holder.Port()), std::string("abc")}) {
    HttpOptions options;
    options.Port = port;
    bool returned = false;
    qc::Status s = ServeWithDeadline(*server, options, &returned);
    ASSERT_TRUE(returned) << port;
    ASSERT_FALSE(s.ok()) << port;
    EXPECT_THAT(s.error().message(), HasSubstr(":" + port)) << port;
  }
}

}  // namespace
}  // namespace mcp
