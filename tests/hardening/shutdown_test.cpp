// Orderly shutdown of the real binary on SIGTERM and SIGINT: requests
// already running finish and nothing acknowledged is lost, the last log line
// says so, the exit status is 0; a second signal ends the process at once
// with status 1.

#include <signal.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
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
using ::testing::Not;

constexpr std::chrono::milliseconds kWait{30000};  // generous: sanitizer builds are slow
const char* const kCreated = "\xe2\x9c\x93 Human task created successfully";

Headers PostHeaders(Headers extra = {}) {
  Headers h = {{"Accept", "application/json, text/event-stream"}, {"Content-Type", "application/json"}};
  h.insert(h.end(), extra.begin(), extra.end());
  return h;
}

std::string Initialize(const std::string& version) {
  return R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":")" + version +
         R"(","capabilities":{},"clientInfo":{"name":"shutdown","version":"0"}}})";
}

std::string CreateTask(int id, const std::string& prompt) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
         R"(,"method":"tools/call","params":{"name":"coordinator_create_human_task","arguments":{"prompt":")" + prompt +
         R"("}}})";
}

// A new session's id, "" when initialize fails.
std::string OpenSession(uint16_t port) {
  std::optional<HttpReply> init =
      qc::testing::Exchange(port, RawRequest("POST", "/mcp", PostHeaders(), Initialize("2025-06-18")));
  return init ? init->Header("mcp-session-id") : "";
}

// The message column of the last log entry (entries at ERROR and FATAL are
// followed by a stack trace, which would show up here instead).
std::string LastLogMessage(const std::string& log) {
  std::string last;
  size_t start = 0;
  while (start < log.size()) {
    const size_t end = log.find('\n', start);
    const std::string line = log.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (!line.empty()) last = line;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  std::vector<std::string> columns;
  for (size_t from = 0;;) {
    const size_t tab = last.find('\t', from);
    columns.push_back(last.substr(from, tab == std::string::npos ? std::string::npos : tab - from));
    if (tab == std::string::npos) break;
    from = tab + 1;
  }
  return columns.size() >= 4 ? columns[3] : last;
}

// Every human task a fresh server on `dataDir` lists.
std::string ListingOnAFreshServer(const std::string& dataDir) {
  ServerProcess reader;
  const std::string input =
      Initialize("2025-06-18") + "\n" +
      R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"coordinator_list_human_tasks"}})" "\n";
  if (!reader.Start({"COORDINATOR_DATA_DIR=" + dataDir, "TZ=UTC"}, input)) return "";
  if (reader.WaitForExit(kWait) != 0) return "";
  const std::string out = reader.Stdout();
  const size_t second = out.find('\n') + 1;
  return nlohmann::json::parse(out.substr(second))["result"]["content"][0]["text"].get<std::string>();
}

class ShutdownTest : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override { signal(SIGPIPE, SIG_IGN); }
};

// Twenty tool calls on twenty connections, the signal once the first has
// been answered: every call that got its answer is in the store afterwards,
// the process ends by itself with status 0 and "Server shutdown complete"
// is the last thing it logs.
TEST_P(ShutdownTest, HttpFinishesRequestsInFlightAndLosesNothingAcknowledged) {
  ScratchDir data{"qc_hardening"};
  ServerProcess server;
  ASSERT_TRUE(server.StartHttp(data.path())) << server.Stderr();
  const std::string session = OpenSession(server.port());
  ASSERT_EQ(session.size(), 26u);

  constexpr int kCalls = 20;
  std::vector<std::unique_ptr<RawClient>> clients;
  for (int i = 0; i < kCalls; ++i) {
    clients.push_back(std::make_unique<RawClient>(server.port()));
    ASSERT_TRUE(clients.back()->connected());
    ASSERT_TRUE(clients.back()->Send(RawRequest("POST", "/mcp", PostHeaders({{"Mcp-Session-Id", session}}),
                                                CreateTask(i + 10, "in flight " + std::to_string(i)))));
  }
  std::vector<std::optional<HttpReply>> replies(kCalls);
  replies[0] = clients[0]->ReadResponse(false, kWait);
  ASSERT_TRUE(replies[0]) << "the first call was never answered";
  ASSERT_TRUE(server.Signal(GetParam()));

  std::vector<std::string> acknowledged;
  for (int i = 0; i < kCalls; ++i) {
    if (i > 0) replies[i] = clients[i]->ReadResponse(false, kWait);
    // A call the server had not taken in yet may be refused by a closed
    // connection; one that was answered must have been a success.
    if (!replies[i]) continue;
    ASSERT_EQ(replies[i]->Status, 200) << replies[i]->Body;
    const nlohmann::json answer = nlohmann::json::parse(replies[i]->Body);
    ASSERT_THAT(answer["result"]["content"][0]["text"].get<std::string>(), ::testing::StartsWith(kCreated));
    acknowledged.push_back("in flight " + std::to_string(i));
  }

  ASSERT_EQ(server.WaitForExit(kWait), 0) << server.Stderr();
  EXPECT_EQ(LastLogMessage(server.Stderr()), "Server shutdown complete") << server.Stderr();
  EXPECT_EQ(SanitizerReport(server.Stderr()), "");

  const std::string listing = ListingOnAFreshServer(data.path());
  ASSERT_FALSE(listing.empty());
  for (const std::string& prompt : acknowledged) EXPECT_THAT(listing, HasSubstr("\"" + prompt + "\"")) << prompt;
}

// Stdio: the signal ends the session like the end of input does, answers
// already given stay given.
TEST_P(ShutdownTest, StdioStopsTakingInputAndExitsCleanly) {
  ScratchDir data{"qc_hardening"};
  ServerProcess server;
  ASSERT_TRUE(server.StartWithOpenInput({"COORDINATOR_DATA_DIR=" + data.path(), "TZ=UTC"}));
  ASSERT_TRUE(server.WriteInput(Initialize("2025-06-18") + "\n" + CreateTask(2, "before the signal") + "\n"));
  ASSERT_TRUE(server.WaitForOutputLines(2, kWait)) << server.Stderr();
  ASSERT_TRUE(server.Signal(GetParam()));
  ASSERT_EQ(server.WaitForExit(kWait), 0) << server.Stderr();
  EXPECT_EQ(LastLogMessage(server.Stderr()), "Server shutdown complete") << server.Stderr();
  EXPECT_THAT(server.Stderr(), Not(HasSubstr("\tFATAL\t")));
  EXPECT_THAT(server.Stdout(), HasSubstr(kCreated));
  EXPECT_THAT(ListingOnAFreshServer(data.path()), HasSubstr("\"before the signal\""));
}

INSTANTIATE_TEST_SUITE_P(Signals, ShutdownTest, ::testing::Values(SIGTERM, SIGINT),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return std::string(info.param == SIGTERM ? "SIGTERM" : "SIGINT");
                         });

// A client that pipelines requests with large answers and reads none: the
// server's writes to it stall, and after SIGTERM the process still ends in
// order once the 10 s grace is over (a bounded wait, not a speed check).
TEST(ShutdownTest, HttpEndsWhenAClientStoppedReading) {
  signal(SIGPIPE, SIG_IGN);
  ScratchDir data{"qc_hardening"};
  ServerProcess server;
  ASSERT_TRUE(server.StartHttp(data.path())) << server.Stderr();
  const std::string session = OpenSession(server.port());
  ASSERT_EQ(session.size(), 26u);
  RawClient stuck(server.port());
  stuck.LimitReceiveBuffer(4096);
  // About 11 MiB of answers, far beyond what the socket buffers hold.
  std::string pipelined;
  for (int i = 0; i < 1500; ++i) {
    pipelined += RawRequest("POST", "/mcp", PostHeaders({{"Mcp-Session-Id", session}}),
                            R"({"jsonrpc":"2.0","id":)" + std::to_string(i + 2) + R"(,"method":"tools/list"})");
  }
  ASSERT_TRUE(stuck.Send(pipelined));
  // Time to work through the requests until the answers fill the buffers
  // and the writes stall (a signal before that lets the answer being
  // written finish, and the connection closes at once).
  std::this_thread::sleep_for(std::chrono::seconds(1));
  ASSERT_FALSE(server.Exited()) << server.Stderr();
  ASSERT_TRUE(server.Signal(SIGTERM));
  ASSERT_EQ(server.WaitForExit(std::chrono::seconds(20)), 0) << server.Stderr();
  EXPECT_EQ(LastLogMessage(server.Stderr()), "Server shutdown complete") << server.Stderr();
}

// A second signal while the first shutdown is still under way (an event
// stream's client that does not hang up holds it for a moment) ends the
// process at once with status 1.
TEST(ShutdownTest, SecondSignalExitsAtOnceWithStatusOne) {
  signal(SIGPIPE, SIG_IGN);
  ScratchDir data{"qc_hardening"};
  ServerProcess server;
  ASSERT_TRUE(server.StartHttp(data.path())) << server.Stderr();
  const std::string session = OpenSession(server.port());
  ASSERT_EQ(session.size(), 26u);
  RawClient stream(server.port());
  ASSERT_TRUE(stream.Send(RawRequest(
      "GET", "/mcp", {{"Accept", "text/event-stream"}, {"Mcp-Session-Id", session}}, "")));
  std::optional<HttpReply> head = stream.ReadHead(kWait);
  ASSERT_TRUE(head);
  ASSERT_EQ(head->Status, 200);

  ASSERT_TRUE(server.Signal(SIGTERM));
  // The stream's end is sent, then the server waits for the client to hang
  // up, which this one does not do.
  std::string rest;
  ASSERT_TRUE(stream.ReadBodyEnd(&rest, kWait));
  ASSERT_FALSE(server.Exited()) << server.Stderr();
  ASSERT_TRUE(server.Signal(SIGTERM));
  ASSERT_EQ(server.WaitForExit(kWait), 1) << server.Stderr();
  EXPECT_THAT(server.Stderr(), HasSubstr("\tFATAL\t"));
  EXPECT_THAT(server.Stderr(), HasSubstr("Second termination signal, exiting at once"));
}

}  // namespace
}  // namespace qc::hardening
