// Token guessing against the real binary with MCP_AUTH_TOKEN set and the
// board on: wrong tokens at the board's login and on /mcp count together
// per address, and past ten within a minute every door that checks the
// token answers 429 with Retry-After, the right token included. (That the
// right token works again once the wait is over is checked with a clock
// moved by hand in tests/transport, not by waiting a minute here.)

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "support/http_client.h"
#include "support/server_process.h"

namespace qc::hardening {
namespace {

using namespace qc::testing;

constexpr const char* kToken = "the-right-token-0123456789";

std::optional<HttpReply> Login(uint16_t port, const std::string& token) {
  return Exchange(port, RawRequest("POST", "/board/api/login", {{"Content-Type", "application/json"}},
                                   R"({"token":")" + token + R"("})"));
}

std::optional<HttpReply> McpPing(uint16_t port, const std::string& token) {
  return Exchange(port, RawRequest("POST", "/mcp",
                                   {{"Accept", "application/json, text/event-stream"},
                                    {"Content-Type", "application/json"},
                                    {"Authorization", "Bearer " + token}},
                                   R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{)"
                                   R"("protocolVersion":"2025-06-18","capabilities":{},)"
                                   R"("clientInfo":{"name":"guess","version":"0"}}})"));
}

TEST(TokenGuessingTest, ElevenWrongTokensAMinuteLockTheAddressOutOfEveryDoor) {
  ScratchDir data{"qc_hardening"};
  ServerProcess server;
  ASSERT_TRUE(server.StartHttp(data.path(), {"COORDINATOR_BOARD=on", std::string("MCP_AUTH_TOKEN=") + kToken}))
      << server.Stderr();
  const uint16_t port = server.port();

  // The right token works, and a request without any guesses nothing.
  ASSERT_EQ(Login(port, kToken)->Status, 204);
  for (int i = 0; i < 15; ++i) ASSERT_EQ(Exchange(port, RawRequest("GET", "/board/api/human-tasks", {}))->Status, 401);

  // Ten wrong tokens, spread over both doors.
  for (int i = 0; i < 10; ++i) {
    std::optional<HttpReply> r = i % 2 == 0 ? Login(port, "guess-" + std::to_string(i))
                                            : McpPing(port, "guess-" + std::to_string(i));
    ASSERT_TRUE(r);
    ASSERT_EQ(r->Status, 401) << i;
  }

  for (const auto& [door, reply] : {std::pair{"login", Login(port, kToken)}, std::pair{"/mcp", McpPing(port, kToken)},
                                    std::pair{"board api", Exchange(port, RawRequest("GET", "/board/api/human-tasks",
                                                                                     {{"Authorization",
                                                                                       std::string("Bearer ") + kToken}}))}}) {
    ASSERT_TRUE(reply) << door;
    EXPECT_EQ(reply->Status, 429) << door << ": " << reply->Body;
    const int wait = std::stoi(reply->Header("retry-after").empty() ? "0" : reply->Header("retry-after"));
    EXPECT_GE(wait, 1) << door;
    EXPECT_LE(wait, 60) << door;
  }
  std::optional<HttpReply> health = Exchange(port, RawRequest("GET", "/health", {}));
  ASSERT_TRUE(health);
  EXPECT_EQ(health->Status, 200);
  EXPECT_EQ(SanitizerReport(server.Stderr()), "");
  EXPECT_EQ(server.Stderr().find(kToken), std::string::npos) << "the token reached the log";
}

}  // namespace
}  // namespace qc::hardening
