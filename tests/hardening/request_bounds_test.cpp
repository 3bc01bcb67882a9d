// One client request must not be able to take the server down: the real
// binary under a 1 GiB address-space limit, a board of 2,000 tasks of 1 KB,
// and a batch of 400 listings that would answer with about a gigabyte. The
// server answers what fits, refuses the rest of that batch's answers, and
// goes on serving; a batch past a thousand messages is refused outright.

#include <signal.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "support/http_client.h"
#include "support/server_process.h"

namespace qc::hardening {
namespace {

using namespace qc::testing;
using qc::testing::Headers;
using qc::testing::HttpReply;
using qc::testing::RawRequest;

constexpr std::chrono::milliseconds kWait{300000};  // the big batch takes a while on a Debug build
constexpr rlim_t kAddressSpace = rlim_t{1} << 30;

Headers PostHeaders(const std::string& session) {
  return {{"Accept", "application/json, text/event-stream"},
          {"Content-Type", "application/json"},
          {"Mcp-Session-Id", session},
          {"Mcp-Protocol-Version", "2025-03-26"}};
}

// A 2025-03-26 batch of `count` copies of `call(i)`, ids from `firstId`.
std::optional<HttpReply> Exchange(uint16_t port, const std::string& raw) {
  qc::testing::RawClient client(port);
  if (!client.connected() || !client.Send(raw)) return std::nullopt;
  return client.ReadResponse(false, kWait);
}

template <typename Call>
std::string Batch(int firstId, int count, Call call) {
  std::string batch = "[";
  for (int i = 0; i < count; ++i) batch += (i ? "," : "") + call(firstId + i);
  return batch + "]";
}

std::string ListHumanTasks(int id) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
         R"(,"method":"tools/call","params":{"name":"coordinator_list_human_tasks","arguments":{}}})";
}

TEST(RequestBoundsTest, HugeBatchUnderAMemoryLimitLeavesTheServerServing) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "sanitizer runtimes reserve more address space than the limit allows";
#endif
  signal(SIGPIPE, SIG_IGN);
  ScratchDir data{"qc_hardening"};
  ServerProcess server;
  server.LimitAddressSpace(kAddressSpace);
  ASSERT_TRUE(server.StartHttp(data.path())) << server.Stderr();
  const uint16_t port = server.port();

  std::optional<HttpReply> init = Exchange(
      port, RawRequest("POST", "/mcp", PostHeaders(""),
                       R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-03-26",)"
                       R"("capabilities":{},"clientInfo":{"name":"bounds","version":"0"}}})"));
  ASSERT_TRUE(init);
  const std::string session = init->Header("mcp-session-id");
  ASSERT_EQ(session.size(), 26u) << init->Body;

  // 2,000 tasks of 1 KB, a hundred per POST.
  const std::string kilobyte(1000, 'k');
  for (int post = 0; post < 20; ++post) {
    const std::string batch = Batch(post * 100 + 10, 100, [&kilobyte](int id) {
      return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
             R"(,"method":"tools/call","params":{"name":"coordinator_create_human_task","arguments":{"prompt":")" +
             std::to_string(id) + kilobyte + R"("}}})";
    });
    std::optional<HttpReply> created =
        Exchange(port, RawRequest("POST", "/mcp", PostHeaders(session), batch));
    ASSERT_TRUE(created) << server.Stderr();
    ASSERT_EQ(created->Status, 200) << created->Body.substr(0, 300);
  }

  // 400 listings of about 2.5 MB each.
  std::optional<HttpReply> listed =
      Exchange(port, RawRequest("POST", "/mcp", PostHeaders(session), Batch(5000, 400, ListHumanTasks)));
  ASSERT_TRUE(listed) << "no answer; server log:\n" << server.Stderr().substr(0, 2000);
  ASSERT_EQ(listed->Status, 200);
  const nlohmann::json answers = nlohmann::json::parse(listed->Body);
  ASSERT_EQ(answers.size(), 400u);
  // The first listings keep their answers, in order; from the first that
  // does not fit on, every one is "response too large".
  size_t kept = 0;
  while (kept < answers.size() && answers[kept].contains("result")) ++kept;
  EXPECT_GT(kept, 0u);
  EXPECT_LT(kept, 400u);
  // The bound, and the short errors of the requests past it.
  EXPECT_LE(listed->Body.size(), (size_t{64} << 20) + 400 * 100);
  for (size_t i = 0; i < answers.size(); ++i) {
    EXPECT_EQ(answers[i]["id"], 5000 + static_cast<int>(i));
    if (i < kept) {
      EXPECT_THAT(answers[i]["result"]["content"][0]["text"].get<std::string>(),
                  ::testing::StartsWith("\xe2\x9c\x93 Retrieved 2000 human tasks"));
    } else {
      EXPECT_EQ(answers[i]["error"]["message"], "response too large") << i;
    }
  }
  ASSERT_FALSE(server.Exited()) << server.Stderr();

  // 1,001 messages: refused whole; 1,000 would have been taken.
  std::optional<HttpReply> tooMany =
      Exchange(port, RawRequest("POST", "/mcp", PostHeaders(session), Batch(1, 1001, [](int id) {
                                  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"ping"})";
                                })));
  ASSERT_TRUE(tooMany);
  EXPECT_EQ(tooMany->Status, 400);
  EXPECT_EQ(tooMany->Body, "batch too large");

  // Still serving: a health probe and another listing.
  std::optional<HttpReply> health = qc::testing::Exchange(port, RawRequest("GET", "/health", {}));
  ASSERT_TRUE(health);
  EXPECT_EQ(health->Status, 200);
  std::optional<HttpReply> more = Exchange(port, RawRequest("POST", "/mcp", PostHeaders(session), ListHumanTasks(9999)));
  ASSERT_TRUE(more);
  EXPECT_EQ(more->Status, 200);
  ASSERT_FALSE(server.Exited()) << server.Stderr();
  EXPECT_THAT(server.Stderr(), ::testing::Not(::testing::HasSubstr("\tFATAL\t")));
}

}  // namespace
}  // namespace qc::hardening
