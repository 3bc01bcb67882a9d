// Hostile input against the real server binary: the table of HTTP requests
// a browser page, a broken client or an attacker might send, and deeply
// nested JSON over both transports. Each case checks the exact answer, that
// the connection is then either still usable or closed cleanly, and that the
// process goes on serving (HTTP) or ends with the documented fault (stdio).

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/http_client.h"
#include "support/server_process.h"

namespace qc::hardening {
namespace {

using namespace qc::testing;
using qc::testing::Headers;
using qc::testing::HttpReply;
using qc::testing::RawClient;
using qc::testing::RawRequest;
using ::testing::HasSubstr;

constexpr char kBothAccept[] = "application/json, text/event-stream";
constexpr std::chrono::milliseconds kWait{15000};  // generous: sanitizer builds are slow

const std::string kInitialize =
    R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18",)"
    R"("capabilities":{},"clientInfo":{"name":"hardening","version":"0"}}})";

std::string Repeat(const std::string& piece, size_t times) {
  std::string out;
  out.reserve(piece.size() * times);
  for (size_t i = 0; i < times; ++i) out += piece;
  return out;
}

Headers PostHeaders(Headers extra = {}) {
  Headers h = {{"Accept", kBothAccept}, {"Content-Type", "application/json"}};
  h.insert(h.end(), extra.begin(), extra.end());
  return h;
}

struct HostileCase {
  std::string Name;
  std::string Request;  // raw bytes, sent whole
  int Status;
  std::string Body;
  bool Closes;  // the server ends the connection after answering
};

std::vector<HostileCase> HostileHttpCases() {
  const std::string deepArrays(100000, '[');
  const std::string deepObjects = Repeat(R"({"a":)", 100000);
  const std::string deepArguments =
      R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"coordinator_list_human_tasks",)"
      R"("arguments":)" + std::string(100000, '[') + std::string(100000, ']') + "}}";
  const std::string forbidden = "Forbidden: origin not allowed";
  const std::string tooDeep = "malformed payload: nesting deeper than 512";
  return {
      {"foreign Origin", RawRequest("POST", "/mcp", PostHeaders({{"Origin", "http://evil.example"}}), kInitialize),
       403, forbidden, false},
      {"Origin null", RawRequest("POST", "/mcp", PostHeaders({{"Origin", "null"}}), kInitialize), 403, forbidden,
       false},
      {"Origin localhost.evil.example",
       RawRequest("POST", "/mcp", PostHeaders({{"Origin", "http://localhost.evil.example"}}), kInitialize), 403,
       forbidden, false},
      {"Origin of a look-alike port host",
       RawRequest("POST", "/mcp", PostHeaders({{"Origin", "http://127.0.0.1.evil.example:7778"}}), kInitialize),
       403, forbidden, false},
      // Only the head is sent: the refusal must come before any body byte.
      {"oversize body", "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: " + std::string(kBothAccept) +
                            "\r\nContent-Length: 4194305\r\n\r\n",
       413, "Request Entity Too Large", true},
      {"oversize header", RawRequest("POST", "/mcp", PostHeaders({{"X-Pad", std::string(17 * 1024, 'h')}}), kInitialize),
       431, "Request Header Fields Too Large", true},
      {"oversize head of many small headers",
       [] {
         Headers h = PostHeaders();
         for (int i = 0; i < 200; ++i) h.emplace_back("X-Pad-" + std::to_string(i), std::string(100, 'h'));
         return RawRequest("POST", "/mcp", h, kInitialize);
       }(),
       431, "Request Header Fields Too Large", true},
      {"bad protocol version",
       RawRequest("POST", "/mcp", PostHeaders({{"Mcp-Protocol-Version", "2099-01-01"}}), kInitialize), 400,
       "Bad Request: Unsupported protocol version (supported versions: 2025-11-25,2025-06-18,2025-03-26,2024-11-05)", false},
      {"100000 nested arrays", RawRequest("POST", "/mcp", PostHeaders(), deepArrays), 400, tooDeep, false},
      {"100000 nested objects", RawRequest("POST", "/mcp", PostHeaders(), deepObjects), 400, tooDeep, false},
      {"100000 nested arrays inside a tool call", RawRequest("POST", "/mcp", PostHeaders(), deepArguments), 400,
       tooDeep, false},
      {"HTTP/1.1 without Host",
       "POST /mcp HTTP/1.1\r\nAccept: " + std::string(kBothAccept) + "\r\nContent-Length: " +
           std::to_string(kInitialize.size()) + "\r\n\r\n" + kInitialize,
       400, "Bad Request: missing Host header", true},
      {"GET /health HTTP/1.1 without Host", "GET /health HTTP/1.1\r\n\r\n", 400, "Bad Request: missing Host header",
       true},
      {"gzip transfer coding",
       "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: " + std::string(kBothAccept) +
           "\r\nTransfer-Encoding: gzip\r\n\r\n",
       501, "Not Implemented: only the chunked transfer coding is supported", true},
      {"gzip then chunked",
       "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: " + std::string(kBothAccept) +
           "\r\nTransfer-Encoding: gzip, chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
       501, "Not Implemented: only the chunked transfer coding is supported", true},
      // The start of a TLS handshake, NUL bytes included.
      {"not HTTP at all", std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03 garbage\r\n\r\n", 23), 400,
       "Bad Request", true},
  };
}

// One MCP exchange that must work on a healthy server: a session, then a
// tool call through it.
void ExpectServerStillServes(uint16_t port) {
  std::optional<HttpReply> health = qc::testing::Exchange(port, RawRequest("GET", "/health", {}));
  ASSERT_TRUE(health);
  EXPECT_EQ(health->Status, 200);
  EXPECT_EQ(health->Body, "OK");

  std::optional<HttpReply> init = qc::testing::Exchange(port, RawRequest("POST", "/mcp", PostHeaders(), kInitialize));
  ASSERT_TRUE(init);
  ASSERT_EQ(init->Status, 200) << init->Body;
  const std::string session = init->Header("mcp-session-id");
  ASSERT_EQ(session.size(), 26u);
  std::optional<HttpReply> call = qc::testing::Exchange(
      port, RawRequest("POST", "/mcp", PostHeaders({{"Mcp-Session-Id", session}}),
                       R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"coordinator_create_human_task",)"
                       R"("arguments":{"prompt":"still here"}}})"));
  ASSERT_TRUE(call);
  ASSERT_EQ(call->Status, 200) << call->Body;
  const nlohmann::json answer = nlohmann::json::parse(call->Body);
  EXPECT_THAT(answer["result"]["content"][0]["text"].get<std::string>(),
              ::testing::StartsWith("\xe2\x9c\x93 Human task created successfully"));
}

TEST(HostileHttpTest, EachHostileRequestGetsItsExactAnswerAndTheServerGoesOn) {
  ScratchDir data{"qc_hardening"};
  ServerProcess server;
  ASSERT_TRUE(server.StartHttp(data.path())) << server.Stderr();

  for (const HostileCase& c : HostileHttpCases()) {
    SCOPED_TRACE(c.Name);
    RawClient client(server.port());
    ASSERT_TRUE(client.connected());
    ASSERT_TRUE(client.Send(c.Request));
    std::optional<HttpReply> r = client.ReadResponse(false, kWait);
    ASSERT_TRUE(r) << "no answer";
    EXPECT_EQ(r->Status, c.Status);
    EXPECT_EQ(r->Body, c.Body);
    EXPECT_EQ(r->Header("content-type"), "text/plain; charset=utf-8");
    if (c.Closes) {
      EXPECT_FALSE(r->KeepAlive);
      EXPECT_TRUE(client.WaitForClose(kWait)) << "the connection was left open";
    } else {
      // The same connection serves the next request.
      ASSERT_TRUE(client.Send(RawRequest("GET", "/health", {})));
      std::optional<HttpReply> next = client.ReadResponse(false, kWait);
      ASSERT_TRUE(next) << "the connection became unusable";
      EXPECT_EQ(next->Status, 200);
    }
    ASSERT_FALSE(server.Exited()) << server.Stderr();
  }

  ExpectServerStillServes(server.port());
  EXPECT_EQ(SanitizerReport(server.Stderr()), "");
  // Refused requests are not failures of the server: nothing is logged at
  // ERROR or FATAL level.
  EXPECT_THAT(server.Stderr(), ::testing::Not(HasSubstr("\tERROR\t")));
  EXPECT_THAT(server.Stderr(), ::testing::Not(HasSubstr("\tFATAL\t")));
}

// A refused HEAD request is answered with a head only: a body after it would
// be taken for the next response on the connection.
TEST(HostileHttpTest, RefusedHeadRequestsGetNoBody) {
  ScratchDir data{"qc_hardening"};
  ServerProcess server;
  ASSERT_TRUE(server.StartHttp(data.path())) << server.Stderr();
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"HEAD without Host", "HEAD /health HTTP/1.1\r\n\r\n"},
      {"HEAD with a gzip body", "HEAD /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: gzip\r\n\r\n"},
  };
  for (const auto& [name, request] : cases) {
    SCOPED_TRACE(name);
    RawClient client(server.port());
    ASSERT_TRUE(client.connected());
    ASSERT_TRUE(client.Send(request));
    std::optional<HttpReply> r = client.ReadHead(kWait);
    ASSERT_TRUE(r) << "no answer";
    EXPECT_GE(r->Status, 400);
    std::string rest;
    EXPECT_TRUE(client.WaitForClose(kWait, &rest)) << "the connection was left open";
    EXPECT_EQ(rest, "") << "body bytes after the head of a HEAD answer";
  }
  ExpectServerStillServes(server.port());
}

TEST(HostileHttpTest, RefusedRequestsOpenNoSession) {
  ScratchDir data{"qc_hardening"};
  ServerProcess server;
  // One session at most: had any refused initialize above opened one, the
  // final initialize would meet "too many sessions".
  ASSERT_TRUE(server.StartHttp(data.path(), {"MCP_MAX_SESSIONS=1"})) << server.Stderr();
  for (const HostileCase& c : HostileHttpCases()) {
    RawClient client(server.port());
    ASSERT_TRUE(client.Send(c.Request));
    ASSERT_TRUE(client.ReadResponse(false, kWait)) << c.Name;
  }
  // A refused request gives its reserved slot back just after its answer is
  // written, so on a busy machine the first retry may still see it held.
  std::optional<HttpReply> init;
  for (int attempt = 0; attempt < 50; ++attempt) {
    init = qc::testing::Exchange(server.port(), RawRequest("POST", "/mcp", PostHeaders(), kInitialize));
    if (!init || init->Status != 503) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(init);
  EXPECT_EQ(init->Status, 200) << init->Body;
  std::optional<HttpReply> second =
      qc::testing::Exchange(server.port(), RawRequest("POST", "/mcp", PostHeaders(), kInitialize));
  ASSERT_TRUE(second);
  EXPECT_EQ(second->Status, 503);
  EXPECT_EQ(second->Body, "too many sessions");
}

// ---------------------------------------------------------------------------
// stdio

struct StdioCase {
  std::string Name;
  std::string Input;  // after a valid initialize line
};

TEST(HostileStdioTest, DeepNestingEndsTheSessionWithTheServerErrorFault) {
  const std::string deep(100000, '[');
  const std::vector<StdioCase> cases = {
      {"100000 nested arrays", deep + "\n"},
      {"100000 nested arrays, closed", deep + std::string(100000, ']') + "\n"},
      {"100000 nested objects", Repeat(R"({"a":)", 100000) + "\n"},
      {"100000 nested arrays inside a message",
       R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"coordinator_list_human_tasks","arguments":)" +
           deep},
      {"100000 nested arrays, then end of input without a line feed", deep},
  };
  for (const StdioCase& c : cases) {
    SCOPED_TRACE(c.Name);
    ScratchDir data{"qc_hardening"};
    ServerProcess server;
    ASSERT_TRUE(server.Start({"COORDINATOR_DATA_DIR=" + data.path(), "TZ=UTC"}, kInitialize + "\n" + c.Input));
    const std::optional<int> code = server.WaitForExit(std::chrono::seconds(60));
    ASSERT_TRUE(code.has_value()) << "no orderly exit; signal " << server.TermSignal() << "\n" << server.Stderr();
    EXPECT_EQ(*code, 1);

    // Standard output holds the answer to initialize and nothing else.
    const std::string out = server.Stdout();
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out.find('\n'), out.size() - 1) << out;
    const nlohmann::json answer = nlohmann::json::parse(out);
    EXPECT_EQ(answer["id"], 1);
    EXPECT_TRUE(answer.contains("result"));

    const std::string err = server.Stderr();
    const std::regex fatal(
        "\\tFATAL\\t[^\\t]+\\tServer error\\t\\{\"error\": \"undecodable message: nested deeper than 512 levels\"\\}\\n");
    EXPECT_TRUE(std::regex_search(err, fatal)) << err;
    EXPECT_EQ(SanitizerReport(err), "");
  }
}

}  // namespace
}  // namespace qc::hardening
