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
#include "common/error_code.h"
#include "handlers/tools/tool_handler.h"
#include "mcp/server.h"
#include "mcp/transport/streamable_http.h"
#include "storage/knowledge/sqlite_knowledge_storage.h"
#include "storage/sqlite/sqlite_database.h"
#include "storage/tasks/sqlite_task_storage.h"
#include "support/embedded_store.h"
#include "support/forwarding_store.h"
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
    return AskBoard(*tasks_, *knowledge_, token, request);
  }

  // The same for a board on the stores given.
  static std::string AskBoard(TaskStorage& tasks, KnowledgeStorage& knowledge, const std::string& token,
                              const std::string& request) {
    ChangeWatcher watcher(nullptr, {});
    Board board(tasks, knowledge, watcher, BoardOptions{{}, token});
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

// Stores whose every call fails with one kind of failure and one text.
class FailingTaskStorage : public testing::ForwardingTaskStorage {
 public:
  FailingTaskStorage(TaskStorage& inner, Error failure) : ForwardingTaskStorage(inner), failure_(std::move(failure)) {}

 protected:
  std::optional<Error> Intercept() override { return failure_; }

 private:
  Error failure_;
};

class FailingKnowledgeStorage : public testing::ForwardingKnowledgeStorage {
 public:
  FailingKnowledgeStorage(KnowledgeStorage& inner, Error failure)
      : ForwardingKnowledgeStorage(inner), failure_(std::move(failure)) {}

 protected:
  std::optional<Error> Intercept() override { return failure_; }

 private:
  Error failure_;
};

// A store failure reaches the board with the status its kind maps to and
// its words as the store gave them (after the board's own prefix), and
// reaches a tool's result text unchanged: the kind decides, never the text.
class StoreFailureTest : public RemoteClientTest {
 protected:
  // The status line and the body of one API request (with the token) to a
  // board whose stores all fail with `failure`.
  std::string AskFailing(const Error& failure, const std::string& method, const std::string& target,
                         const std::string& body) {
    FailingTaskStorage tasks(*tasks_, failure);
    FailingKnowledgeStorage knowledge(*knowledge_, failure);
    std::string request = method + " " + target + " HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer t\r\n" +
                          "Connection: close\r\n";
    if (!body.empty()) {
      request += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
    }
    request += "\r\n" + body;
    return AskBoard(tasks, knowledge, "t", request);
  }
};

TEST_F(StoreFailureTest, EachKindReachesTheBoardsStatusAndTheToolsTextUnchanged) {
  const std::string kWhy = "the store said no";
  struct Kind {
    ErrorCode Code;
    const char* StatusLine;
  };
  const Kind kinds[] = {
      {ErrorCode::kNotFound, "HTTP/1.1 404 Not Found\r\n"},
      {ErrorCode::kInvalidArgument, "HTTP/1.1 400 Bad Request\r\n"},
      {ErrorCode::kConflict, "HTTP/1.1 409 Conflict\r\n"},
      {ErrorCode::kUnavailable, "HTTP/1.1 503 Service Unavailable\r\n"},
      {ErrorCode::kInternal, "HTTP/1.1 500 Internal Server Error\r\n"},
  };
  struct Call {
    const char* Method;
    const char* Target;
    const char* Body;
    // What the board puts before the store's words.
    std::string Prefix;
  };
  const std::vector<Call> calls = {
      {"GET", "/board/api/human-tasks", "", ""},
      {"POST", "/board/api/human-tasks", R"({"prompt":"p"})", "failed to create human task: "},
      {"GET", "/board/api/agent-tasks/a1", "", ""},
      {"DELETE", "/board/api/agent-tasks/a1/notes", "", "Failed to clear prompt notes: "},
      {"DELETE", "/board/api/agent-tasks/a1/todos/t1/notes", "", "Failed to clear TODO prompt notes: "},
      {"GET", "/board/api/knowledge/collections", "", "failed to get popular collections: "},
      {"GET", "/board/api/knowledge/search?collection=c", "", "failed to query knowledge: "},
  };
  for (const Kind& kind : kinds) {
    const Error failure(kind.Code, kWhy);
    for (const Call& call : calls) {
      const std::string answer = AskFailing(failure, call.Method, call.Target, call.Body);
      EXPECT_EQ(answer.rfind(kind.StatusLine, 0), 0u) << ErrorCodeName(kind.Code) << " " << call.Target << "\n"
                                                      << answer;
      EXPECT_NE(answer.find("{\"error\":\"" + call.Prefix + kWhy + "\"}"), std::string::npos)
          << ErrorCodeName(kind.Code) << " " << call.Target << "\n"
          << answer;
    }
    // A save of notes whose first look fails: the look's failure as it
    // came, except that a missing task is worded as the add it would be.
    const std::string saved = AskFailing(failure, "PUT", "/board/api/agent-tasks/a1/notes", R"({"notes":"n"})");
    EXPECT_EQ(saved.rfind(kind.StatusLine, 0), 0u) << ErrorCodeName(kind.Code) << "\n" << saved;
    const std::string savePrefix = kind.Code == ErrorCode::kNotFound ? "Failed to add prompt notes: " : "";
    EXPECT_NE(saved.find("{\"error\":\"" + savePrefix + kWhy + "\"}"), std::string::npos) << saved;

    // The tools answer the same failure by its words alone, whatever its kind.
    FailingTaskStorage tasks(*tasks_, failure);
    FailingKnowledgeStorage knowledge(*knowledge_, failure);
    ToolHandler tools(tasks, knowledge);
    const mcp::ToolResult created = tools.handleCreateHumanTask({{"prompt", "p"}});
    EXPECT_TRUE(created.IsError);
    EXPECT_EQ(created.Text, "❌ Error: failed to create human task: " + kWhy);
    const mcp::ToolResult noted = tools.handleAddTaskPromptNotes({{"agentTaskId", "a1"}, {"promptNotes", "n"}});
    EXPECT_EQ(noted.Text, "❌ Error: Failed to add prompt notes: " + kWhy);
    const mcp::ToolResult queried = tools.handleQueryKnowledge({{"collection", "c"}, {"query", "q"}});
    EXPECT_EQ(queried.Text, "❌ Error: failed to query knowledge: " + kWhy);
  }
}

// A refused input is a 400 by its kind: the notes' bound, checked before
// any store call, and a missing argument.
TEST_F(StoreFailureTest, RefusedInputsAreBadRequestsWithTheirWords) {
  const Error unused(ErrorCode::kInternal, "never asked");
  const std::string tooLong = AskFailing(unused, "PUT", "/board/api/agent-tasks/a1/notes",
                                         "{\"notes\":\"" + std::string(5001, 'x') + "\"}");
  EXPECT_EQ(tooLong.rfind("HTTP/1.1 400 Bad Request\r\n", 0), 0u) << tooLong;
  EXPECT_NE(tooLong.find("{\"error\":\"Validation error: prompt notes exceed maximum length of 5000 characters\"}"),
            std::string::npos)
      << tooLong;
  const std::string missing = AskFailing(unused, "POST", "/board/api/human-tasks", "{}");
  EXPECT_EQ(missing.rfind("HTTP/1.1 400 Bad Request\r\n", 0), 0u) << missing;
  EXPECT_NE(missing.find("{\"error\":\"prompt parameter is required and must be a non-empty string\"}"),
            std::string::npos)
      << missing;
}

}  // namespace
}  // namespace qc::board
