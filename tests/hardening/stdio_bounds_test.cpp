// Standard input and output against clients that send too much or stop
// reading: a line far over the message bound is skipped without being held
// in memory, and a client that no longer reads cannot keep the process
// from ending after a termination signal.

#include <signal.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "support/server_process.h"

namespace qc::hardening {
namespace {

using namespace qc::testing;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr std::chrono::milliseconds kWait{60000};  // generous: sanitizer builds are slow
constexpr size_t kMiB = 1024 * 1024;

std::string Initialize() {
  return R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18",)"
         R"("capabilities":{},"clientInfo":{"name":"bounds","version":"0"}}})";
}

// A 200 MiB line costs the server a few times the 4 MiB bound at most (RSS
// sampled while it is sent); it is answered with one error with a null id,
// and the session goes on.
TEST(StdioBoundsTest, HugeLineIsSkippedInBoundedMemoryAndTheSessionGoesOn) {
  ScratchDir data{"qc_hardening"};
  ServerProcess server;
  ASSERT_TRUE(server.StartWithOpenInput({"COORDINATOR_DATA_DIR=" + data.path(), "TZ=UTC"}));
  ASSERT_TRUE(server.WriteInput(Initialize() + "\n"));
  ASSERT_TRUE(server.WaitForOutputLines(1, kWait)) << server.Stderr();
  const size_t baseline = server.RssBytes();
  ASSERT_GT(baseline, 0u);

  const std::string head = R"({"jsonrpc":"2.0","id":2,"method":"ping","params":{"pad":")";
  const std::string tail = "\"}}";
  const std::string piece(kMiB, 'p');
  constexpr size_t kPieces = 200;
  size_t peak = baseline;
  ASSERT_TRUE(server.WriteInput(head));
  for (size_t i = 0; i < kPieces; ++i) {
    ASSERT_TRUE(server.WriteInput(piece));
    peak = std::max(peak, server.RssBytes());
  }
  ASSERT_TRUE(server.WriteInput(tail + "\n" + R"({"jsonrpc":"2.0","id":3,"method":"ping"})" + "\n"));
  ASSERT_TRUE(server.WaitForOutputLines(3, kWait)) << server.Stderr();
  peak = std::max(peak, server.RssBytes());
  server.CloseInput();
  ASSERT_EQ(server.WaitForExit(kWait), 0) << server.Stderr();

  const std::string out = server.Stdout();
  const size_t lineBytes = head.size() + kPieces * kMiB + tail.size();
  const std::string second = out.substr(out.find('\n') + 1, out.find('\n', out.find('\n') + 1) - out.find('\n') - 1);
  const nlohmann::json error = nlohmann::json::parse(second);
  EXPECT_TRUE(error["id"].is_null()) << second;
  EXPECT_EQ(error["error"]["code"], -32600) << second;
  EXPECT_EQ(error["error"]["message"],
            "message too large: " + std::to_string(lineBytes) + " bytes (limit 4194304)");
  EXPECT_THAT(out, HasSubstr(R"({"jsonrpc":"2.0","id":3,"result":{}})"));
  EXPECT_THAT(out, Not(HasSubstr(R"("id":2,)")));
  // Four times the bound beside what the server held before: the line is
  // never kept whole (it was 200 MiB).
  EXPECT_LT(peak - baseline, 16 * kMiB) << "baseline " << baseline << ", peak " << peak;
  EXPECT_EQ(SanitizerReport(server.Stderr()), "");
}

// A client that sends requests and never reads an answer: the server's
// writes stall, then SIGTERM. The process still ends in an orderly way once
// the 10 s grace is over (the wait here is bounded, not a speed check).
TEST(StdioBoundsTest, ShutdownEndsWhenTheClientStoppedReading) {
  signal(SIGPIPE, SIG_IGN);
  ScratchDir data{"qc_hardening"};
  ServerProcess server;
  ASSERT_TRUE(server.StartWithUnreadOutput({"COORDINATOR_DATA_DIR=" + data.path(), "TZ=UTC"}));
  std::string flood = Initialize() + "\n";
  for (int i = 0; i < 20000; ++i) {
    flood += i % 10 == 0 ? R"({"jsonrpc":"2.0","id":)" + std::to_string(i + 10) +
                               R"(,"method":"tools/call","params":{"name":"coordinator_list_human_tasks"}})" "\n"
                         : R"({"jsonrpc":"2.0","id":)" + std::to_string(i + 10) + R"(,"method":"tools/list"})" "\n";
  }
  // The server stops taking input once its answers have filled the pipe.
  EXPECT_FALSE(server.WriteInputWithin(flood, std::chrono::seconds(5)));
  ASSERT_FALSE(server.Exited()) << server.Stderr();
  ASSERT_TRUE(server.Signal(SIGTERM));
  // 10 s of grace, and as much again for a slow build.
  ASSERT_EQ(server.WaitForExit(std::chrono::seconds(20)), 0) << server.Stderr();
  EXPECT_THAT(server.Stderr(), HasSubstr("\tServer shutdown complete"));
  EXPECT_THAT(server.Stderr(), Not(HasSubstr("\tFATAL\t")));
  EXPECT_EQ(SanitizerReport(server.Stderr()), "");
}

// The same stalled client, and then a line that ends the session with a
// fault: the session's end does not wait for the stalled writers, and the
// process exits with status 1 as for any fault.
TEST(StdioBoundsTest, FaultEndsTheSessionWhileWritesAreStalled) {
  signal(SIGPIPE, SIG_IGN);
  ScratchDir data{"qc_hardening"};
  ServerProcess server;
  ASSERT_TRUE(server.StartWithUnreadOutput({"COORDINATOR_DATA_DIR=" + data.path(), "TZ=UTC"}));
  std::string input = Initialize() + "\n";
  // Tool calls are answered by the threads that run them, so the reader
  // reads on while their answers wait for room.
  for (int i = 0; i < 3000; ++i) {
    input += R"({"jsonrpc":"2.0","id":)" + std::to_string(i + 10) +
             R"(,"method":"tools/call","params":{"name":"coordinator_list_human_tasks"}})" "\n";
  }
  input += "not json\n";
  ASSERT_TRUE(server.WriteInputWithin(input, std::chrono::seconds(20)));
  ASSERT_EQ(server.WaitForExit(std::chrono::seconds(20)), 1) << server.Stderr();
  EXPECT_THAT(server.Stderr(), HasSubstr("\tFATAL\t"));
  EXPECT_THAT(server.Stderr(), HasSubstr("Server error"));
}

}  // namespace
}  // namespace qc::hardening
