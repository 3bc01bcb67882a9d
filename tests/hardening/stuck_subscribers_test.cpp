// Agents that subscribe and then never read: subscriptions/listen streams
// whose clients take nothing, while the task they follow keeps changing.
// Every change is news for every stream; a stream that falls too far behind
// is closed instead of queueing the news in the server, so the server's
// memory (RSS, sampled throughout) stays within a bound however long the
// changes go on.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "figures.h"
#include "support/http_client.h"
#include "support/scratch_dir.h"
#include "support/server_process.h"

namespace qc::hardening {
namespace {

using namespace qc::testing;
using Json = nlohmann::json;

constexpr int kStuckStreams = 20;
constexpr int kChangesWanted = 4000;
constexpr auto kRunLimit = std::chrono::seconds(60);
constexpr size_t kMiB = 1024 * 1024;

Json Meta() {
  return Json{{"io.modelcontextprotocol/protocolVersion", "2026-07-28"},
              {"io.modelcontextprotocol/clientCapabilities", Json::object()},
              {"io.modelcontextprotocol/clientInfo", {{"name", "stuck"}, {"version", "1"}}}};
}

std::string StatelessPost(const std::string& method, const std::string& name, Json params) {
  params["_meta"] = Meta();
  Headers headers{{"Accept", "application/json, text/event-stream"},
                  {"Content-Type", "application/json"},
                  {"MCP-Protocol-Version", "2026-07-28"},
                  {"Mcp-Method", method}};
  if (!name.empty()) headers.emplace_back("Mcp-Name", name);
  return RawRequest("POST", "/mcp", headers,
                    Json{{"jsonrpc", "2.0"}, {"id", 1}, {"method", method}, {"params", std::move(params)}}.dump());
}

// A client with a tiny receive window that opens a listen stream on `uri`,
// reads its head and then nothing more. -1 on failure.
int OpenStuckListen(uint16_t port, const std::string& uri) {
  return OpenStuckStream(
      port, StatelessPost("subscriptions/listen", "", Json{{"notifications", {{"resourceSubscriptions", {uri}}}}}));
}

TEST(StuckSubscribersTest, ServerMemoryStaysBoundedWhileListenStreamsAreNotRead) {
  ScratchDir data{"qc_hardening"};
  // A task made in a first run, so the next run lists it as a resource.
  std::string taskId;
  {
    ServerProcess seed;
    ASSERT_TRUE(seed.StartHttp(data.path(), {"COORDINATOR_BOARD=on"})) << seed.Stderr();
    RawClient client(seed.port());
    ASSERT_TRUE(client.Send(RawRequest("POST", "/board/api/human-tasks", {{"Content-Type", "application/json"}},
                                       R"({"prompt":"followed"})")));
    std::optional<HttpReply> made = client.ReadResponse();
    ASSERT_TRUE(made && made->Status == 201) << (made ? made->Body : seed.Stderr());
    taskId = Json::parse(made->Body).value("id", "");
    ASSERT_FALSE(taskId.empty()) << made->Body;
  }
  const std::string uri = "quorvane://task/human/" + taskId;

  ServerProcess server;
  ASSERT_TRUE(server.StartHttp(data.path())) << server.Stderr();
  std::vector<int> stuck;
  for (int i = 0; i < kStuckStreams; ++i) {
    stuck.push_back(OpenStuckListen(server.port(), uri));
    ASSERT_GE(stuck.back(), 0) << "stream " << i << "\n" << server.Stderr();
  }
  const size_t baseline = server.RssBytes();
  ASSERT_GT(baseline, 0u);

  std::atomic<bool> done{false};
  std::atomic<int> changes{0};
  std::atomic<int> failures{0};
  std::thread writer([&] {
    const auto giveUp = std::chrono::steady_clock::now() + kRunLimit;
    RawClient client(server.port());
    for (int i = 0; i < kChangesWanted && std::chrono::steady_clock::now() < giveUp; ++i) {
      // Each change gives the task new notes: news for every stream.
      const std::string request =
          StatelessPost("tools/call", "coordinator_update_task_status",
                        Json{{"name", "coordinator_update_task_status"},
                             {"arguments", {{"taskId", taskId}, {"status", "in_progress"}, {"notes", "step " + std::to_string(i)}}}});
      std::optional<HttpReply> r = client.Send(request) ? client.ReadResponse() : std::nullopt;
      if (!r || r->Status != 200) {
        ++failures;
        break;
      }
      ++changes;
    }
    done = true;
  });
  size_t peak = baseline;
  while (!done) {
    peak = std::max(peak, server.RssBytes());
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  writer.join();
  // The news of the last changes is still on its way to the streams.
  for (int i = 0; i < 20; ++i) {
    peak = std::max(peak, server.RssBytes());
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }

  const std::string log = server.Stderr();
  size_t closedForLag = 0;
  for (size_t at = log.find("Closing an event stream whose client fell behind"); at != std::string::npos;
       at = log.find("Closing an event stream whose client fell behind", at + 1)) {
    ++closedForLag;
  }
  RecordFigure("stuck subscribers: changes", std::to_string(changes.load()));
  RecordFigure("stuck subscribers: RSS growth", std::to_string((peak - baseline) / 1024) + " KiB");
  RecordFigure("stuck subscribers: closed for lag", std::to_string(closedForLag));
  for (int fd : stuck) ::close(fd);

  EXPECT_EQ(failures.load(), 0) << log;
  EXPECT_GT(changes.load(), 500);
  // Each stream holds at most 1 MiB or 1,000 events before it is closed;
  // twenty of them, with room for the store's own growth under the writes.
  EXPECT_LT(peak - baseline, 64 * kMiB) << "baseline " << baseline << ", peak " << peak;
  EXPECT_LE(closedForLag, static_cast<size_t>(kStuckStreams)) << log;
  EXPECT_EQ(SanitizerReport(log), "");
}

}  // namespace
}  // namespace qc::hardening
