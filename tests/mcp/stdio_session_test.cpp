// Stdio sessions that need the test to act between lines: requests held in
// flight, overlapping calls, long pages, failing output.

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fakes.h"
#include "stdio_harness.h"

namespace mcp::testing {
namespace {

const char* const kInit =
    R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18"}})"
    "\n";

std::string Call(const std::string& id, const std::string& tool) {
  return R"({"jsonrpc":"2.0","id":)" + id + R"(,"method":"tools/call","params":{"name":")" + tool + "\"}}\n";
}

std::string Ping(const std::string& id) { return R"({"jsonrpc":"2.0","id":)" + id + R"(,"method":"ping"})" "\n"; }

// The next `count` lines, in whatever order concurrent calls answered; a
// missing line shows as a shorter set.
std::set<std::string> ReadInAnyOrder(StdioHarness& h, int count) {
  std::set<std::string> lines;
  for (int i = 0; i < count; ++i) {
    std::optional<std::string> line = h.ReadLine();
    if (!line) break;
    lines.insert(*line);
  }
  return lines;
}

// A tool "block" whose calls wait at `gate` until the test opens it.
qc::Status AddBlockingTool(Server& server, Gate& gate) {
  return server.AddTool({"block", "", Json{{"type", "object"}}}, [&gate](const Json*) {
    return ToolResult{gate.Pass() ? "released" : "timed out", false};
  });
}

// Reads the initialize answer so later reads see only what the test caused.
void Initialize(StdioHarness& h) {
  h.Send(kInit);
  auto line = h.ReadLine();
  ASSERT_TRUE(line.has_value());
  ASSERT_EQ(nlohmann::json::parse(*line)["id"], 0);
}

TEST(StdioSession, IdOfUnfinishedRequestIsRefusedUntilItsAnswerLeaves) {
  Gate gate;
  Server server(TestInfo(), 2);
  ASSERT_TRUE(AddBlockingTool(server, gate).ok());
  StdioHarness h(server);
  Initialize(h);

  h.Send(Call("7", "block"));
  h.Send(Call("7", "block"));
  EXPECT_EQ(h.ReadLine(),
            R"({"jsonrpc":"2.0","id":7,"error":{"code":-32600,"message":"request id 7 is already in use by an unfinished request"}})");
  // A cheap method clashes the same way; a string id with the same digits is another id.
  h.Send(Ping("7"));
  EXPECT_EQ(h.ReadLine(),
            R"({"jsonrpc":"2.0","id":7,"error":{"code":-32600,"message":"request id 7 is already in use by an unfinished request"}})");
  h.Send(Ping(R"("7")"));
  EXPECT_EQ(h.ReadLine(), R"({"jsonrpc":"2.0","id":"7","result":{}})");

  gate.Open();
  EXPECT_EQ(h.ReadLine(), R"({"jsonrpc":"2.0","id":7,"result":{"content":[{"type":"text","text":"released"}]}})");
  h.Send(Ping("7"));
  EXPECT_EQ(h.ReadLine(), R"({"jsonrpc":"2.0","id":7,"result":{}})");
  EXPECT_TRUE(h.Finish().ok());
  EXPECT_TRUE(h.RemainingLines().empty());
}

TEST(StdioSession, ToolCallsOfOneSessionOverlap) {
  // Each call waits for the other to arrive: sequential calls would both
  // give up and answer "alone".
  std::mutex mu;
  std::condition_variable cv;
  int arrived = 0;
  Server server(TestInfo(), 4);
  ASSERT_TRUE(server.AddTool({"meet", "", Json{{"type", "object"}}}, [&](const Json*) {
                      std::unique_lock lock(mu);
                      ++arrived;
                      cv.notify_all();
                      const bool met = cv.wait_for(lock, kWait, [&] { return arrived >= 2; });
                      return ToolResult{met ? "met" : "alone", false};
                    }).ok());
  StdioHarness h(server);
  Initialize(h);
  h.Send(Call("1", "meet") + Call("2", "meet"));
  EXPECT_EQ(ReadInAnyOrder(h, 2), (std::set<std::string>{
                         R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"type":"text","text":"met"}]}})",
                         R"({"jsonrpc":"2.0","id":2,"result":{"content":[{"type":"text","text":"met"}]}})"}));
  EXPECT_TRUE(h.Finish().ok());
}

TEST(StdioSession, CallsPastTheThreadBoundGoToTheWorkersAndReadingGoesOn) {
  // One worker: the reading thread cannot hand the reading on, so both calls
  // queue on the pool, and a ping after them is still answered first.
  Gate gate;
  Server server(TestInfo(), 1);
  ASSERT_TRUE(AddBlockingTool(server, gate).ok());
  StdioHarness h(server);
  Initialize(h);
  h.Send(Call("1", "block") + Call("2", "block") + Ping("3"));
  EXPECT_EQ(h.ReadLine(), R"({"jsonrpc":"2.0","id":3,"result":{}})");
  gate.Open();
  EXPECT_EQ(ReadInAnyOrder(h, 2), (std::set<std::string>{
                         R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"type":"text","text":"released"}]}})",
                         R"({"jsonrpc":"2.0","id":2,"result":{"content":[{"type":"text","text":"released"}]}})"}));
  EXPECT_TRUE(h.Finish().ok());
}

TEST(StdioSession, ConcurrentLargeAnswersLeaveAsWholeLines) {
  // Answers far larger than a pipe's buffer force partial writes; they must
  // still never interleave.
  Server server(TestInfo(), 4);
  for (const char c : std::string("abcd")) {
    ASSERT_TRUE(server.AddTool({std::string(1, c), "", Json{{"type", "object"}}}, [c](const Json*) {
                        return ToolResult{std::string(300000, c), false};
                      }).ok());
  }
  StdioHarness h(server);
  Initialize(h);
  std::string burst;
  for (int i = 0; i < 12; ++i) burst += Call(std::to_string(i), std::string(1, "abcd"[i % 4])) + Ping(std::to_string(100 + i));
  h.Send(burst);
  ASSERT_TRUE(h.Finish().ok());
  const auto lines = h.RemainingLines();
  ASSERT_EQ(lines.size(), 24u);
  std::set<int> ids;
  for (const auto& line : lines) {
    const auto msg = nlohmann::json::parse(line, nullptr, false);
    ASSERT_FALSE(msg.is_discarded()) << line.substr(0, 200);
    const int id = msg["id"];
    ids.insert(id);
    if (id < 100) {
      EXPECT_EQ(msg["result"]["content"][0]["text"], std::string(300000, "abcd"[id % 4]));
    } else {
      EXPECT_EQ(msg["result"], nlohmann::json::object());
    }
  }
  EXPECT_EQ(ids.size(), 24u);
}

TEST(StdioSession, EndOfInputWaitsForAnswersInFlight) {
  Gate gate;
  Server server(TestInfo(), 2);
  ASSERT_TRUE(AddBlockingTool(server, gate).ok());
  StdioHarness h(server);
  Initialize(h);
  h.Send(Call("1", "block"));
  h.CloseInput();
  // Give the reader time to see the end of input first; the answer must
  // still be written, since nothing is written after the session returns.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  gate.Open();
  ASSERT_TRUE(h.Finish().ok());
  EXPECT_EQ(h.RemainingLines(), (std::vector<std::string>{
                                    R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"type":"text","text":"released"}]}})"}));
}

TEST(StdioSession, ReadingPassesOnThroughAChainOfSlowCallsAndBackAgain) {
  // Each slow call is taken over from in turn: the second is read by the
  // thread that took over from the first, the ping by a third. Opening the
  // gates last-first brings back threads whose reading was taken long ago;
  // none may read beside the thread that holds the reading now, so every
  // later message is answered once and in order (the pings fill several
  // reads, which two readers would share out between them).
  Gate first;
  Gate second;
  Server server(TestInfo(), 4);
  ASSERT_TRUE(AddBlockingTool(server, first).ok());
  ASSERT_TRUE(server.AddTool({"block2", "", Json{{"type", "object"}}}, [&second](const Json*) {
                      return ToolResult{second.Pass() ? "released" : "timed out", false};
                    }).ok());
  StdioHarness h(server);
  Initialize(h);
  h.Send(Call("1", "block"));
  h.Send(Call("2", "block2"));
  h.Send(Ping("3"));
  EXPECT_EQ(h.ReadLine(), R"({"jsonrpc":"2.0","id":3,"result":{}})");
  second.Open();
  EXPECT_EQ(h.ReadLine(), R"({"jsonrpc":"2.0","id":2,"result":{"content":[{"type":"text","text":"released"}]}})");
  first.Open();
  EXPECT_EQ(h.ReadLine(), R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"type":"text","text":"released"}]}})");
  std::string burst;
  constexpr int kPings = 5000;
  for (int i = 0; i < kPings; ++i) burst += Ping(std::to_string(10 + i));
  h.Send(burst);
  ASSERT_TRUE(h.Finish().ok());
  const auto lines = h.RemainingLines();
  ASSERT_EQ(lines.size(), static_cast<size_t>(kPings));
  for (int i = 0; i < kPings; ++i) {
    ASSERT_EQ(lines[i], R"({"jsonrpc":"2.0","id":)" + std::to_string(10 + i) + R"(,"result":{}})");
  }
}

TEST(StdioSession, CallsNearTheTakeOverTimeAreEachAnsweredOnce) {
  // Calls that end just before, at or just after the moment the reading is
  // taken over from them, mixed with quick ones: whichever thread reads
  // next, every message is read once and answered once.
  Server server(TestInfo(), 3);
  ASSERT_TRUE(server.AddTool({"nap", "", Json{{"type", "object"}}}, [](const Json* args) {
                      const int micros = args != nullptr && args->contains("us") ? (*args)["us"].get<int>() : 0;
                      std::this_thread::sleep_for(std::chrono::microseconds(micros));
                      return ToolResult{"napped", false};
                    }).ok());
  StdioHarness h(server);
  Initialize(h);
  constexpr int kCalls = 120;
  std::string burst;
  for (int i = 0; i < kCalls; ++i) {
    const int micros = (i * 7919) % 2500;  // 0 to 2.5 ms, spread across the timer
    burst += R"({"jsonrpc":"2.0","id":)" + std::to_string(i) +
             R"(,"method":"tools/call","params":{"name":"nap","arguments":{"us":)" + std::to_string(micros) + "}}}\n";
    if (i % 3 == 0) burst += Ping(std::to_string(1000 + i));
  }
  h.Send(burst);
  ASSERT_TRUE(h.Finish().ok());
  std::set<int> ids;
  size_t lines = 0;
  for (const auto& line : h.RemainingLines()) {
    ++lines;
    const auto msg = nlohmann::json::parse(line, nullptr, false);
    ASSERT_FALSE(msg.is_discarded()) << line;
    ASSERT_FALSE(msg.contains("error")) << line;
    ids.insert(msg["id"].get<int>());
  }
  EXPECT_EQ(lines, static_cast<size_t>(kCalls + kCalls / 3));
  EXPECT_EQ(ids.size(), static_cast<size_t>(kCalls + kCalls / 3));
}

// A tool "count" that counts its runs in `runs`.
void AddCountingTool(Server& server, std::atomic<int>& runs) {
  ASSERT_TRUE(server.AddTool({"count", "", Json{{"type", "object"}}}, [&runs](const Json*) {
                      ++runs;
                      return ToolResult{"counted", false};
                    }).ok());
}

// A tool call whose line ends in "\r\n", arriving in one piece: the byte
// after the call is judged before the call is served, so the tool never runs
// and nothing is answered before the session ends.
TEST(StdioSession, ToolCallFollowedByACarriageReturnNeverRuns) {
  std::atomic<int> runs{0};
  Server server(TestInfo(), 2);
  AddCountingTool(server, runs);
  StdioHarness h(server);
  Initialize(h);
  std::string call = Call("1", "count");
  call.insert(call.size() - 1, "\r");
  h.Send(call);
  const qc::Status status = h.Wait();
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().message(), "invalid trailing data at the end of stream");
  EXPECT_EQ(h.RemainingLines(), std::vector<std::string>{});
  EXPECT_EQ(runs.load(), 0);
}

// A batch past a thousand messages is refused whole with one JSON-RPC error
// (null id: no single request is answered), none of it runs, and the session
// goes on; a thousand is served.
TEST(StdioSession, BatchPastAThousandMessagesIsRefusedAndTheSessionGoesOn) {
  std::atomic<int> runs{0};
  Server server(TestInfo(), 2);
  AddCountingTool(server, runs);
  StdioHarness h(server);
  h.Send(R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-03-26"}})" "\n");
  ASSERT_TRUE(h.ReadLine().has_value());
  auto batchOf = [](int n) {
    std::string batch = "[";
    for (int i = 1; i <= n; ++i) {
      std::string call = Call(std::to_string(i), "count");
      call.pop_back();  // its line feed
      batch += (i > 1 ? "," : "") + call;
    }
    return batch + "]\n";
  };
  h.Send(batchOf(1001));
  std::optional<std::string> refused = h.ReadLine();
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(*refused, R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"batch too large"}})");
  h.Send(batchOf(1000));
  std::optional<std::string> served = h.ReadLine();
  ASSERT_TRUE(served.has_value());
  EXPECT_EQ(Json::parse(*served).size(), 1000u);
  EXPECT_EQ(runs.load(), 1000);
  ASSERT_TRUE(h.Finish().ok());
}

TEST(StdioSession, ListsPageByThousandsAndFollowCursors) {
  Server server(TestInfo(), 1);
  char name[16];
  for (int i = 2499; i >= 0; --i) {
    std::snprintf(name, sizeof name, "t%04d", i);
    ASSERT_TRUE(server.AddTool({name, "", Json{{"type", "object"}}}, [](const Json*) { return ToolResult{}; }).ok());
  }
  for (int i = 0; i < 1001; ++i) {
    std::snprintf(name, sizeof name, "r%04d", i);
    ASSERT_TRUE(server.AddResource({std::string("test://") + name, name, "", "text/plain"},
                                   [](const std::string&) -> qc::Result<ResourceContents> { return ResourceContents{}; })
                    .ok());
  }
  StdioHarness h(server);
  Initialize(h);

  auto list = [&](const std::string& method, const nlohmann::json& cursor) {
    nlohmann::json req = {{"jsonrpc", "2.0"}, {"id", 1}, {"method", method}};
    if (!cursor.is_null()) req["params"] = {{"cursor", cursor}};
    h.Send(req.dump() + "\n");
    auto line = h.ReadLine();
    return line ? nlohmann::json::parse(*line)["result"] : nlohmann::json();
  };

  std::vector<std::string> names;
  std::vector<size_t> pageSizes;
  nlohmann::json cursor;
  for (int page = 0; page < 5; ++page) {
    const auto result = list("tools/list", cursor);
    ASSERT_TRUE(result.is_object());
    pageSizes.push_back(result["tools"].size());
    for (const auto& t : result["tools"]) names.push_back(t["name"]);
    if (!result.contains("nextCursor")) break;
    cursor = result["nextCursor"];
    // The same cursor gives the same page every time.
    EXPECT_EQ(list("tools/list", cursor), list("tools/list", cursor));
  }
  EXPECT_EQ(pageSizes, (std::vector<size_t>{1000, 1000, 500}));
  ASSERT_EQ(names.size(), 2500u);
  for (int i = 0; i < 2500; ++i) {
    std::snprintf(name, sizeof name, "t%04d", i);
    ASSERT_EQ(names[i], name);
  }

  const auto first = list("resources/list", nullptr);
  ASSERT_EQ(first["resources"].size(), 1000u);
  EXPECT_EQ(first["resources"][999]["uri"], "test://r0999");
  const auto rest = list("resources/list", first["nextCursor"]);
  ASSERT_EQ(rest["resources"].size(), 1u);
  EXPECT_EQ(rest["resources"][0]["uri"], "test://r1000");
  EXPECT_FALSE(rest.contains("nextCursor"));
  EXPECT_TRUE(h.Finish().ok());
}

// Pipes without the harness: the output's reader is closed on purpose.
struct Pipes {
  int In[2]{-1, -1};
  int Out[2]{-1, -1};
  Pipes() {
    signal(SIGPIPE, SIG_IGN);
    EXPECT_EQ(pipe2(In, O_CLOEXEC), 0);
    EXPECT_EQ(pipe2(Out, O_CLOEXEC), 0);
  }
  ~Pipes() {
    for (int fd : {In[0], In[1], Out[0], Out[1]}) {
      if (fd >= 0) close(fd);
    }
  }
  void Write(const std::string& s) { ASSERT_EQ(write(In[1], s.data(), s.size()), static_cast<ssize_t>(s.size())); }
  static void Close(int& fd) {
    close(fd);
    fd = -1;
  }
};

TEST(StdioSession, FailedWriteOfAnImmediateAnswerEndsTheSession) {
  Server server(TestInfo(), 1);
  Pipes p;
  Pipes::Close(p.Out[0]);
  p.Write(kInit);
  p.Write(Ping("1"));
  Pipes::Close(p.In[1]);
  const qc::Status s = RunStdio(server, p.In[0], p.Out[1]);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(), "failed to write output: Broken pipe");
}

TEST(StdioSession, FailedWriteOnAWorkerWakesTheIdleReader) {
  Server server(TestInfo(), 1);
  AddFakes(server);
  Pipes p;
  auto run = std::async(std::launch::async, [&] { return RunStdio(server, p.In[0], p.Out[1]); });
  p.Write(kInit);
  char buf[4096];
  ASSERT_GT(read(p.Out[0], buf, sizeof buf), 0);
  Pipes::Close(p.Out[0]);
  // The input stays open: only the failed write can end the session.
  p.Write(Call("1", "echo"));
  if (run.wait_for(kWait) != std::future_status::ready) {
    ADD_FAILURE() << "the session went on after its output failed";
    Pipes::Close(p.In[1]);
    run.wait();
  }
  const qc::Status s = run.get();
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(), "failed to write output: Broken pipe");
}

}  // namespace
}  // namespace mcp::testing
