// The board's pure request rules, its change watcher, and the one rule the
// API tests cannot reach from a loopback address: a client elsewhere is
// refused unless a token is set. A socketpair end has no IP address at all,
// so the server sees it as a client that is not on this machine.

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "board/board.h"
#include "board/board_rules.h"
#include "board/change_watcher.h"
#include "mcp/server.h"
#include "mcp/transport/streamable_http.h"
#include "storage/knowledge/sqlite_knowledge_storage.h"
#include "storage/sqlite/sqlite_database.h"
#include "storage/tasks/sqlite_task_storage.h"
#include "support/embedded_store.h"
#include "support/http_client.h"
#include "support/scratch_dir.h"

namespace qc::board {
namespace {

using namespace std::chrono_literals;
using testing::Converse;

TEST(BoardRulesTest, PathsAndQueries) {
  EXPECT_EQ(SplitPath("/agent-tasks/a%2Fb//notes/"), (std::vector<std::string>{"agent-tasks", "a/b", "notes"}));
  EXPECT_EQ(SplitPath(""), std::vector<std::string>{});
  const RequestTarget t = SplitTarget("/board/api/x?limit=5&before=a%20b");
  EXPECT_EQ(t.Path, "/board/api/x");
  EXPECT_EQ(t.Query, "limit=5&before=a%20b");
  const QueryParams q = ParseQuery("query=a+b%2Bc&limit=5&limit=9&flag&bad=%zz%4");
  EXPECT_EQ(q.Get("query"), "a b+c");
  EXPECT_EQ(q.Get("limit"), "5");  // the first one counts
  EXPECT_EQ(q.Get("flag"), "");
  EXPECT_EQ(q.Get("bad"), "%zz%4");
  EXPECT_EQ(q.Get("missing"), std::nullopt);
}

TEST(BoardRulesTest, Counts) {
  const struct {
    const char* Text;
    std::optional<int64_t> Want;
  } cases[] = {{"1", 1},          {"200", 200},       {"0", std::nullopt},  {"201", std::nullopt},
               {"-1", std::nullopt}, {"+5", std::nullopt}, {" 5", std::nullopt}, {"5 ", std::nullopt},
               {"1.5", std::nullopt}, {"", std::nullopt},  {"99999999999999999999", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(ParseCount(c.Text, 1, 200), c.Want) << c.Text;
}

TEST(BoardRulesTest, OnlyJsonBodiesAreWrites) {
  const struct {
    const char* Type;
    bool Json;
  } cases[] = {{"application/json", true},
               {"Application/JSON; charset=utf-8", true},
               {" application/json ;", true},
               {"application/x-www-form-urlencoded", false},
               {"multipart/form-data; boundary=x", false},
               {"text/plain", false},
               {"application/jsonx", false},
               {"", false}};
  for (const auto& c : cases) EXPECT_EQ(IsJsonContentType(c.Type), c.Json) << c.Type;
}

TEST(BoardRulesTest, TokenCookieRoundTripsAnyToken) {
  const std::string token = "a b;c=d%e\xc3\xa9";
  const std::string set = TokenCookie(token);
  EXPECT_NE(set.find("; HttpOnly"), std::string::npos);
  EXPECT_NE(set.find("; SameSite=Strict"), std::string::npos);
  EXPECT_NE(set.find("; Path=/board/"), std::string::npos);
  const std::string value = set.substr(0, set.find(';'));
  EXPECT_EQ(value.find(' '), std::string::npos);
  EXPECT_EQ(CookieValue("other=1; " + value + "; more=2", kTokenCookie), token);
  EXPECT_EQ(CookieValue("qc_board_tokenx=1", kTokenCookie), std::nullopt);
}

// Waits (bounded) until `done` holds.
template <typename Pred>
bool Eventually(Pred done, std::chrono::milliseconds limit = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return done();
}

TEST(ChangeWatcherTest, TellsListenersOfAnnouncementsAndOfProbeChangesOnce) {
  std::atomic<uint64_t> reading{7};
  std::atomic<int> probes{0};
  ChangeWatcher watcher(
      [&]() -> Result<uint64_t> {
        ++probes;
        return reading.load();
      },
      ChangeWatcher::Options{10ms, 60s});
  // Nobody listens: nothing is polled.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(probes.load(), 0);

  std::mutex mu;
  std::vector<uint64_t> heard;
  std::atomic<int> ready{0};
  std::atomic<int> probesWhenReady{-1};
  const uint64_t id = watcher.Subscribe([&](uint64_t version, ChangeWatcher::News news) {
    if (news == ChangeWatcher::News::kReady) {
      probesWhenReady = probes.load();
      ++ready;
    } else if (news == ChangeWatcher::News::kChange) {
      std::lock_guard<std::mutex> lock(mu);
      heard.push_back(version);
    }
    return true;
  });
  auto count = [&] {
    std::lock_guard<std::mutex> lock(mu);
    return heard.size();
  };
  // Ready only once the baseline reading is taken: a commit after this
  // moment cannot hide in the baseline.
  ASSERT_TRUE(Eventually([&] { return ready.load() == 1; }));
  EXPECT_GE(probesWhenReady.load(), 1);
  ASSERT_TRUE(Eventually([&] { return probes.load() >= 3; }));
  EXPECT_EQ(count(), 0u);
  EXPECT_EQ(ready.load(), 1);

  reading = 8;  // another process committed
  ASSERT_TRUE(Eventually([&] { return count() == 1; }));
  watcher.Announce();  // this process wrote
  ASSERT_TRUE(Eventually([&] { return count() == 2; }));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(count(), 2u);
  {
    std::lock_guard<std::mutex> lock(mu);
    EXPECT_EQ(heard, (std::vector<uint64_t>{1, 2}));
  }

  watcher.Unsubscribe(id);
  reading = 9;
  watcher.Announce();
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(count(), 2u);
}

TEST(ChangeWatcherTest, AListenerThatDeclinesIsDropped) {
  ChangeWatcher watcher(nullptr, ChangeWatcher::Options{10ms, 60s});
  std::atomic<int> calls{0};
  watcher.Subscribe([&](uint64_t, ChangeWatcher::News) {
    ++calls;
    return false;
  });
  watcher.Announce();
  ASSERT_TRUE(Eventually([&] { return watcher.listeners() == 0; }));
  watcher.Announce();
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(calls.load(), 1);
}

class RemoteClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.ok());
    auto stores = testing::OpenEmbeddedStores(dir_.File("board.sqlite3"));
    ASSERT_TRUE(stores.ok()) << stores.error().message();
    db_ = stores->Db;
    tasks_ = std::move(stores->Tasks);
    knowledge_ = std::move(stores->Knowledge);
  }
  void TearDown() override {
    knowledge_.reset();
    tasks_.reset();
    db_.reset();
  }

  // One request from a client without an IP address, answered whole.
  std::string Ask(const std::string& token, const std::string& request) {
    ChangeWatcher watcher(nullptr, {});
    Board board(*tasks_, *knowledge_, watcher, BoardOptions{{}, token});
    mcp::Server server(mcp::ServerInfo{"quorvane-coordinator-mcp", "1.0.0"}, 1);
    mcp::HttpOptions options;
    options.Port = "0";
    options.Route = board.Route();
    mcp::HttpServer http(server, options);
    EXPECT_TRUE(http.Listen("127.0.0.1").ok());
    http.Start();
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    EXPECT_TRUE(http.Adopt(fds[1]).ok());
    std::string answer = Converse(fds[0], request);
    ::close(fds[0]);
    http.Stop();
    return answer;
  }

  testing::ScratchDir dir_{"qc-board-test"};
  std::shared_ptr<SqliteDatabase> db_;
  std::unique_ptr<TaskStorage> tasks_;
  std::unique_ptr<KnowledgeStorage> knowledge_;
};

TEST_F(RemoteClientTest, WithoutATokenOnlyThisMachineIsServed) {
  for (const char* target : {"/board/", "/board/api/human-tasks"}) {
    const std::string answer =
        Ask("", std::string("GET ") + target + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(answer.rfind("HTTP/1.1 403 Forbidden\r\n", 0), 0u) << answer;
    EXPECT_NE(answer.find("{\"error\":\"Forbidden: without MCP_AUTH_TOKEN the board answers only clients on this "
                          "machine\"}"),
              std::string::npos)
        << answer;
  }
}

TEST_F(RemoteClientTest, WithATokenAClientElsewhereIsServedWhenItShowsTheToken) {
  const std::string refused = Ask("s3cret", "GET /board/api/human-tasks HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(refused.rfind("HTTP/1.1 401 Unauthorized\r\n", 0), 0u) << refused;
  const std::string served =
      Ask("s3cret", "GET /board/api/human-tasks HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer s3cret\r\n\r\n");
  EXPECT_EQ(served.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << served;
  EXPECT_NE(served.find("{\"items\":[],\"more\":false,\"next\":null}"), std::string::npos) << served;
}

}  // namespace
}  // namespace qc::board
