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

#include <nlohmann/json.hpp>

#include "board/board.h"
#include "board/board_rules.h"
#include "board/bounded_answer.h"
#include "board/change_watcher.h"
#include "common/error_code.h"
#include "handlers/tools/tool_handler.h"
#include "mcp/server.h"
#include "mcp/transport/http_rules.h"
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

// SplitPath splits on "/" first and decodes each segment afterwards, so "a%2Fb" stays one segment,
// "a/b". The empty segments from "//" and from the trailing slash are dropped.
TEST(BoardRulesTest, PathsAndQueries) {
  EXPECT_EQ(SplitPath("/agent-tasks/a%2Fb//notes/"), (std::vector<std::string>{"agent-tasks", "a/b", "notes"}));
  EXPECT_EQ(SplitPath(""), std::vector<std::string>{});
  const RequestTarget t = SplitTarget("/board/api/x?limit=5&before=a%20b");
  EXPECT_EQ(t.Path, "/board/api/x");
  EXPECT_EQ(t.Query, "limit=5&before=a%20b");
  // In this query, "+" stands for a space and "%2B" for a literal plus, a repeated key keeps its
  // first value, and a key without "=" has an empty value.
  const QueryParams q = ParseQuery("query=a+b%2Bc&limit=5&limit=9&flag&bad=%zz%4");
  EXPECT_EQ(q.Get("query"), "a b+c");
  EXPECT_EQ(q.Get("limit"), "5");  // the first one counts
  EXPECT_EQ(q.Get("flag"), "");
  // "%zz" is not hex and "%4" is cut short, so the value comes back exactly as written rather than
  // half decoded.
  EXPECT_EQ(q.Get("bad"), "%zz%4");
  EXPECT_EQ(q.Get("missing"), std::nullopt);
}

// ParseCount takes only plain decimal digits inside [1, 200]. Signs, spaces, a fraction, empty
// text and a number too large for int64 all give nullopt, and so do 0 and 201, just outside the
// range.
TEST(BoardRulesTest, Counts) {
  const struct {
    const char* Text;
    std::optional<int64_t> Want;
  } cases[] = {{"1", 1},          {"200", 200},       {"0", std::nullopt},  {"201", std::nullopt},
               {"-1", std::nullopt}, {"+5", std::nullopt}, {" 5", std::nullopt}, {"5 ", std::nullopt},
               {"1.5", std::nullopt}, {"", std::nullopt},  {"99999999999999999999", std::nullopt}};
  // Each case prints its text, so a failure names the input.
  for (const auto& c : cases) EXPECT_EQ(ParseCount(c.Text, 1, 200), c.Want) << c.Text;
}

// The media type is compared case-insensitively, ignoring surrounding spaces and any parameters
// after ";", but the whole name must match, so "application/jsonx" is not JSON.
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
  // The token holds a space, ";", "=", "%" and a two-byte UTF-8 character, each of which would
  // break a raw cookie value, so the round trip shows they are encoded and decoded back to the
  // same bytes.
  const std::string token = "a b;c=d%e\xc3\xa9";
  const std::string set = TokenCookie(token);
  EXPECT_NE(set.find("; HttpOnly"), std::string::npos);
  EXPECT_NE(set.find("; SameSite=Strict"), std::string::npos);
  EXPECT_NE(set.find("; Path=/board/"), std::string::npos);
  // The value runs up to the first attribute separator; finding no space in it shows that the
  // space was encoded.
  const std::string value = set.substr(0, set.find(';'));
  EXPECT_EQ(value.find(' '), std::string::npos);
  EXPECT_EQ(CookieValue("other=1; " + value + "; more=2", kTokenCookie), token);
  // A cookie under a different name is never taken for the token, even when the names begin alike.
  EXPECT_EQ(CookieValue("qc_board_tokenx=1", kTokenCookie), std::nullopt);
}

// The board's one rule against DNS rebinding, shared with /mcp's list of
// loopback names: without a token, the Host must name this machine or the
// host of a listed origin.
TEST(BoardRulesTest, HostMustNameThisMachineOrAListedOrigin) {
  const std::vector<std::string> listed = {"https://ops.example/", " http://team.example:8080 "};
  const struct {
    const char* Host;
    bool Allowed;
  } cases[] = {
      {"localhost", true},
      {"localhost:7778", true},
      {"LocalHost:7778", true},
      {"127.0.0.1:80", true},
      {"[::1]:7778", true},
      {"[::1]", true},
      {" localhost:7778 ", true},
      {"ops.example", true},
      {"OPS.Example:8443", true},  // a listed host, whatever the port
      {"team.example", true},
      {"evil.example:7778", false},
      {"evil.example", false},
      {"localhost.evil.example:7778", false},
      {"ops.example.evil:443", false},
      {"user@localhost", false},
      {"127.0.0.2:7778", false},  // loopback, but not one of the names the Origin rule takes
      {"localhost:", false},
      {"localhost:77a8", false},
      {"localhost:123456", false},
      {"[::1", false},
      {"[::1]x", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(mcp::IsHostAllowed(c.Host, listed), c.Allowed) << c.Host;
  // With nothing listed, only the loopback names pass.
  EXPECT_FALSE(mcp::IsHostAllowed("ops.example", {}));
  // Listed entries that are no origin name no host.
  EXPECT_FALSE(mcp::IsHostAllowed("ops.example", {"ops.example", "https://ops.example/path", "null"}));
}

// CutText keeps at most the byte budget, backs off to a whole character, and then appends an
// ellipsis and the original byte length: "abcdef" at 3 keeps "abc" and reports 6 bytes.
TEST(BoundedAnswerTest, CutTextKeepsWholeCharactersAndSaysHowLongTheTextWas) {
  EXPECT_EQ(CutText("short", 5), "short");
  EXPECT_EQ(CutText("abcdef", 3), "abc\u2026[cut: 6 bytes in all]");
  // "é" is two bytes: a cut inside it keeps neither half.
  EXPECT_EQ(CutText("a\xc3\xa9" "b", 2), "a\u2026[cut: 4 bytes in all]");
  // When the budget is smaller than the first character, only the marker is left.
  EXPECT_EQ(CutText("\xc3\xa9", 1), "\u2026[cut: 2 bytes in all]");

  bool cut = false;
  AgentTask a;
  a.AgentName = "ada";
  a.ContextSummary = std::string(100, 'x');
  a.HumanPromptNotes = std::string(100, 'n');
  TodoItem item;
  item.ID = "t";
  item.Description = std::string(100, 'd');
  a.Todos = std::vector<TodoItem>{item};
  const AgentTask c = CutTexts(a, 10, &cut);
  EXPECT_TRUE(cut);
  EXPECT_EQ(c.AgentName, "ada");
  EXPECT_EQ(c.ContextSummary, CutText(a.ContextSummary, 10));
  EXPECT_EQ((*c.Todos)[0].Description, CutText((*a.Todos)[0].Description, 10));
  EXPECT_EQ(c.HumanPromptNotes, a.HumanPromptNotes) << "notes are markup, bounded when written";
  // The flag is reset so that the check below shows a prompt within budget does not set it.
  cut = false;
  HumanTask h;
  h.ID = "h";
  h.Prompt = "fits";
  CutTexts(h, 10, &cut);
  EXPECT_FALSE(cut);
}

TEST(BoundedAnswerTest, ListsStopBeforeTheBudgetAndReadsGrowOnlyWhileTheyFit) {
  // The budget counts brackets and commas: "[12,34]" is 7 bytes. A third item needs a comma plus
  // its text, so "56" would make 10 and is refused, while "5" makes exactly 9. A refusal does not
  // close the list.
  BoundedList list(9);  // [12,34,5]
  EXPECT_TRUE(list.TryAdd("12"));
  EXPECT_TRUE(list.TryAdd("34"));
  EXPECT_FALSE(list.TryAdd("56"));
  EXPECT_TRUE(list.TryAdd("5"));
  EXPECT_EQ(list.size(), 9u);
  EXPECT_EQ(list.count(), 3u);
  EXPECT_EQ(list.Take(), "[12,34,5]");
  // Even "[1]" is 3 bytes, over a budget of 1, yet Take still gives a well-formed empty list.
  BoundedList none(1);
  EXPECT_FALSE(none.TryAdd("1"));
  EXPECT_EQ(none.Take(), "[]");

  // In the third case, 3 MiB of room holds three records of the largest size seen, 1 MiB each, and
  // one more makes 4. That is below both eight times the previous step (16) and the 198 left.
  const struct {
    int64_t Previous, Left;
    size_t Room, Largest;
    int64_t Want;
  } cases[] = {
      {2, 198, 4 << 20, 1000, 16},      // small records: eight times the step before
      {16, 5, 4 << 20, 1000, 5},        // never more than wanted
      {2, 198, 3 << 20, 1 << 20, 4},    // as many as seem to fit, and one more
      {2, 198, 100, 3 << 20, 1},        // large records: one at a time
      {0, 10, 0, 0, 8},                 // nothing known yet
      {1, 0, 100, 10, 1},               // at least one
  };
  for (const auto& c : cases) {
    EXPECT_EQ(NextReadSize(c.Previous, c.Left, c.Room, c.Largest), c.Want)
        << c.Previous << " " << c.Left << " " << c.Room << " " << c.Largest;
  }
}

// Waits (bounded) until `done` holds.
template <typename Pred>
bool Eventually(Pred done, std::chrono::milliseconds limit = 10s) {
  // A last check after the deadline still counts a condition that came true during the final
  // sleep.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return done();
}

TEST(ChangeWatcherTest, TellsListenersOfAnnouncementsAndOfProbeChangesOnce) {
  // The probe counts its calls and reports reading, so the test can change reading to act as a
  // commit seen from outside.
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
  // The listener returns true to stay subscribed. kReady is counted and records how many probes
  // ran before it, and each kChange records its version under mu because it arrives on the
  // watcher's thread.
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
  // At least one probe had run before kReady arrived, which shows the baseline was taken first.
  EXPECT_GE(probesWhenReady.load(), 1);
  ASSERT_TRUE(Eventually([&] { return probes.load() >= 3; }));
  // Several probes of the unchanged reading 7 after the baseline produce no change news.
  EXPECT_EQ(count(), 0u);
  EXPECT_EQ(ready.load(), 1);

  reading = 8;  // another process committed
  // The change of reading is heard once, as version 1, not as the probe's value 8.
  ASSERT_TRUE(Eventually([&] { return count() == 1; }));
  watcher.Announce();  // this process wrote
  // An announcement brings news without any change of reading; the wait that follows shows that
  // neither event is delivered twice.
  ASSERT_TRUE(Eventually([&] { return count() == 2; }));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(count(), 2u);
  {
    std::lock_guard<std::mutex> lock(mu);
    // Versions count the watcher's own news, 1 then 2, independent of the readings 7 and 8.
    EXPECT_EQ(heard, (std::vector<uint64_t>{1, 2}));
  }

  // After Unsubscribe, neither a new reading nor an announcement reaches the old listener.
  watcher.Unsubscribe(id);
  reading = 9;
  watcher.Announce();
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(count(), 2u);
}

TEST(ChangeWatcherTest, AListenerThatDeclinesIsDropped) {
  // With no probe, only Announce produces news. A listener that returns false is removed after its
  // first call, so the second announcement reaches nobody.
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
  // Each test opens fresh stores on a new SQLite file in its own scratch directory.
  void SetUp() override {
    ASSERT_TRUE(dir_.ok());
    auto stores = testing::OpenEmbeddedStores(dir_.File("board.sqlite3"));
    ASSERT_TRUE(stores.ok()) << stores.error().message();
    db_ = stores->Db;
    tasks_ = std::move(stores->Tasks);
    knowledge_ = std::move(stores->Knowledge);
  }
  void TearDown() override {
    // The stores are released before the database handle they were opened with.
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
    // Each call builds its own board and HTTP server. Port "0" lets the system pick a listening
    // port, but the request travels over the adopted socketpair end instead.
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
    // The server gets fds[1]; the test speaks and reads the whole answer on fds[0], then closes it
    // before stopping the server.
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

// With an empty token, both the page and the API answer 403 with the same JSON reason.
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

// With a token set, a request without Authorization gets 401 rather than 403, and the bearer token
// gets a 200 with an empty first page.
TEST_F(RemoteClientTest, WithATokenAClientElsewhereIsServedWhenItShowsTheToken) {
  const std::string refused = Ask("s3cret", "GET /board/api/human-tasks HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(refused.rfind("HTTP/1.1 401 Unauthorized\r\n", 0), 0u) << refused;
  const std::string served =
      Ask("s3cret", "GET /board/api/human-tasks HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer s3cret\r\n\r\n");
  EXPECT_EQ(served.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << served;
  EXPECT_NE(served.find("{\"items\":[],\"more\":false,\"next\":null}"), std::string::npos) << served;
}

// A board whose answers are bounded at a few KiB, so pages of ordinary
// records show how a byte bound ends pages, moves the cursor and cuts a
// record too large for a page of its own.
class BoundedBoardTest : public RemoteClientTest {
 protected:
  // The answer bound is small enough that a few 900-byte tasks fill a page, and a 9000-byte task
  // can never fit whole.
  static constexpr size_t kAnswerBytes = 3500;
  static constexpr size_t kCutBytes = 256;

  // This fixture keeps one board and server for the whole test and reaches them through a real
  // loopback port, unlike AskBoard's socketpair.
  void SetUp() override {
    RemoteClientTest::SetUp();
    BoardOptions options;
    options.MaxAnswerBytes = kAnswerBytes;
    options.CutTextBytes = kCutBytes;
    board_ = std::make_unique<Board>(*tasks_, *knowledge_, watcher_, options);
    mcp::HttpOptions http;
    http.Port = "0";
    http.Route = board_->Route();
    http_ = std::make_unique<mcp::HttpServer>(server_, http);
    ASSERT_TRUE(http_->Listen("127.0.0.1").ok());
    http_->Start();
  }
  void TearDown() override {
    // The server is stopped before the board it routes to, and the board before the stores it
    // reads.
    http_.reset();
    board_.reset();
    RemoteClientTest::TearDown();
  }

  // Each answer must be a 200 within kAnswerBytes. Parsing without exceptions turns a malformed
  // body into a discarded value, which the callers' object checks then reject.
  nlohmann::json Get(const std::string& target) {
    testing::RawClient client(http_->Port());
    EXPECT_TRUE(client.Send(testing::RawRequest("GET", target, {{"Connection", "close"}})));
    std::optional<testing::HttpReply> reply = client.ReadResponse();
    if (!reply) {
      ADD_FAILURE() << "no answer to " << target;
      return nullptr;
    }
    EXPECT_EQ(reply->Status, 200) << target << ": " << reply->Body;
    EXPECT_LE(reply->Body.size(), kAnswerBytes) << target;
    return nlohmann::json::parse(reply->Body, nullptr, false);
  }

  std::string NewHumanTask(const std::string& prompt) {
    Result<qc::HumanTask> t = tasks_->CreateHumanTask(prompt);
    EXPECT_TRUE(t.ok());
    // On failure the id is empty, so later comparisons fail instead of the test crashing.
    return t.ok() ? t->ID : "";
  }

  ChangeWatcher watcher_{nullptr, {}};
  mcp::Server server_{mcp::ServerInfo{"quorvane-coordinator-mcp", "1.0.0"}, 1};
  std::unique_ptr<Board> board_;
  std::unique_ptr<mcp::HttpServer> http_;
};

TEST_F(BoundedBoardTest, PagesEndBeforeTheBoundAndTheCursorLosesNothing) {
  std::vector<std::string> newestFirst;
  // Inserting at the front lists the tasks newest first, the order in which the board pages them.
  for (int i = 0; i < 5; ++i) newestFirst.insert(newestFirst.begin(), NewHumanTask(std::string(900, static_cast<char>('a' + i))));
  // The BIG prompt and its agent task's 9000-byte summary are each far over the 3500-byte bound.
  const std::string big = NewHumanTask("BIG" + std::string(9000, 'x'));
  newestFirst.insert(newestFirst.begin(), big);
  NewAgentTask input;
  input.HumanTaskID = big;
  input.AgentName = "ada";
  input.Role = "backend";
  input.ContextSummary = std::string(9000, 's');
  Result<AgentTask> agent = tasks_->CreateAgentTask(input);
  ASSERT_TRUE(agent.ok());
  for (int i = 0; i < 2; ++i) newestFirst.insert(newestFirst.begin(), NewHumanTask(std::string(900, static_cast<char>('p' + i))));

  // Every limit must yield the same full sequence: with 200 the byte bound ends each page, and
  // with 1 the count does.
  for (const char* limit : {"200", "3", "1"}) {
    std::vector<std::string> seen;
    std::string next;
    // Twenty rounds cap a cursor that never ends; the eight tasks need at most eight pages.
    for (int round = 0; round < 20; ++round) {
      const nlohmann::json page =
          Get(std::string("/board/api/human-tasks?limit=") + limit + (next.empty() ? "" : "&before=" + next));
      ASSERT_TRUE(page.is_object());
      ASSERT_FALSE(page["items"].empty()) << "every page makes progress";
      ASSERT_LE(page["items"].size(), static_cast<size_t>(std::stoi(limit)));
      for (size_t i = 0; i < page["items"].size(); ++i) {
        const nlohmann::json& item = page["items"][i];
        const std::string id = item["humanTask"]["id"];
        seen.push_back(id);
        if (id != big) {
          EXPECT_FALSE(item.contains("cut")) << id;
          continue;
        }
        // Too large for any page: alone at the head of one, texts cut.
        EXPECT_EQ(i, 0u) << "the large task starts its page";
        EXPECT_EQ(item["cut"], true);
        const std::string prompt = item["humanTask"]["prompt"];
        EXPECT_EQ(prompt, CutText("BIG" + std::string(9000, 'x'), kCutBytes));
        ASSERT_EQ(item["agentTasks"].size(), 1u);
        EXPECT_EQ(item["agentTasks"][0]["contextSummary"], CutText(std::string(9000, 's'), kCutBytes));
      }
      // more holds exactly when a cursor is given, and the cursor is the id of the last item sent,
      // so the next page starts right after it.
      EXPECT_EQ(page["more"], !page["next"].is_null());
      if (page["next"].is_null()) break;
      EXPECT_EQ(page["next"], seen.back());
      next = page["next"];
    }
    // Equality shows that no task was skipped or repeated across pages.
    EXPECT_EQ(seen, newestFirst) << "limit " << limit;
  }

  // One agent task alone: cut the same way.
  const nlohmann::json one = Get("/board/api/agent-tasks/" + agent->ID);
  EXPECT_EQ(one["contextSummary"], CutText(std::string(9000, 's'), kCutBytes));
}

// Six entries of over 900 bytes cannot all fit 3500 bytes, so each answer holds at least one but
// fewer than six. They must be the store's own top hits, in its order.
TEST_F(BoundedBoardTest, SearchesAnswerTheBestHitsThatFitAndCutOneTooLargeAlone) {
  for (int i = 0; i < 6; ++i) {
    ASSERT_TRUE(knowledge_->Upsert("small", "lorem " + std::to_string(i) + std::string(900, 'w'), std::nullopt).ok());
  }
  ASSERT_TRUE(knowledge_->Upsert("huge", "lorem " + std::string(9000, 'h'), std::nullopt).ok());

  for (const char* query : {"", "lorem"}) {
    // The store's own query, up to 200, gives the reference order for each query text, empty or
    // not.
    Result<std::vector<QueryResult>> all = knowledge_->Query("small", query, 200);
    ASSERT_TRUE(all.ok());
    ASSERT_EQ(all->size(), 6u);
    const nlohmann::json answer = Get(std::string("/board/api/knowledge/search?collection=small&query=") + query);
    const nlohmann::json& results = answer["results"];
    ASSERT_GE(results.size(), 1u) << query;
    EXPECT_LT(results.size(), 6u) << query;
    for (size_t i = 0; i < results.size(); ++i) {
      EXPECT_EQ(results[i]["entry"]["id"], (*all)[i].Entry.ID) << "the best hits, in order";
      EXPECT_FALSE(results[i].contains("cut"));
    }
  }
  // The 9000-byte entry alone exceeds the bound, so it comes as the only result, cut and marked.
  const nlohmann::json huge = Get("/board/api/knowledge/search?collection=huge&query=lorem");
  ASSERT_EQ(huge["results"].size(), 1u);
  EXPECT_EQ(huge["results"][0]["cut"], true);
  EXPECT_EQ(huge["results"][0]["entry"]["text"], CutText("lorem " + std::string(9000, 'h'), kCutBytes));

  // Collections, largest first, while they fit; the rest are counted.
  for (int i = 0; i < 40; ++i) {
    ASSERT_TRUE(knowledge_->Upsert("c" + std::to_string(i) + std::string(100, 'n'), "x", std::nullopt).ok());
  }
  const nlohmann::json colls = Get("/board/api/knowledge/collections");
  ASSERT_GE(colls["collections"].size(), 3u);
  // "small" holds six entries, more than any other collection, so it leads.
  EXPECT_EQ(colls["collections"][0]["collection"], "small");
  EXPECT_EQ(colls["collections"].size() + colls["collectionsLeftOut"].get<size_t>(), 42u);
}

// Stores whose every call fails with one kind of failure and one text.
class FailingTaskStorage : public testing::ForwardingTaskStorage {
 public:
  // Intercept gives the same failure every time it is asked, so every forwarded call can be made
  // to fail with one kind and one text.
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
    // Failing wrappers are built over the fixture's stores for each request, and the board's token
    // "t" matches the Bearer header below.
    FailingTaskStorage tasks(*tasks_, failure);
    FailingKnowledgeStorage knowledge(*knowledge_, failure);
    std::string request = method + " " + target + " HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer t\r\n" +
                          "Connection: close\r\n";
    // The JSON Content-Type goes only with a body, which is what makes the board treat the request
    // as a write.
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
  // An empty prefix means the board passes the store's words through. The notes clears carry
  // ChangeFailed's phrases, and the others carry the store's own lowercase prefixes.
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
      // The body must hold exactly the prefix and the store's words, whatever the status.
      EXPECT_NE(answer.find("{\"error\":\"" + call.Prefix + kWhy + "\"}"), std::string::npos)
          << ErrorCodeName(kind.Code) << " " << call.Target << "\n"
          << answer;
    }
    // A save of notes whose first look fails: the look's failure as it
    // came, except that a missing task is worded as the add it would be.
    const std::string saved = AskFailing(failure, "PUT", "/board/api/agent-tasks/a1/notes", R"({"notes":"n"})");
    EXPECT_EQ(saved.rfind(kind.StatusLine, 0), 0u) << ErrorCodeName(kind.Code) << "\n" << saved;
    // Only a not-found first look is worded as the add the store chose; every other kind fails
    // before a choice and keeps its bare words.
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
  // If a store were asked, this internal failure would answer 500, so a 400 shows that both inputs
  // were refused before any store call.
  const Error unused(ErrorCode::kInternal, "never asked");
  // 5001 code points, one over the bound.
  const std::string tooLong = AskFailing(unused, "PUT", "/board/api/agent-tasks/a1/notes",
                                         "{\"notes\":\"" + std::string(5001, 'x') + "\"}");
  EXPECT_EQ(tooLong.rfind("HTTP/1.1 400 Bad Request\r\n", 0), 0u) << tooLong;
  EXPECT_NE(tooLong.find("{\"error\":\"Validation error: prompt notes exceed maximum length of 5000 characters\"}"),
            std::string::npos)
      << tooLong;
  // The prompt is missing from "{}", so the handler's own words come back, without the "Validation
  // error" prefix.
  const std::string missing = AskFailing(unused, "POST", "/board/api/human-tasks", "{}");
  EXPECT_EQ(missing.rfind("HTTP/1.1 400 Bad Request\r\n", 0), 0u) << missing;
  EXPECT_NE(missing.find("{\"error\":\"prompt parameter is required and must be a non-empty string\"}"),
            std::string::npos)
      << missing;
}

// The search answer keeps the same bound: pages end early with a cursor
// that loses nothing, a task too large alone comes cut, and long lists of
// agents are counted rather than sent.
TEST_F(BoundedBoardTest, BoardSearchPagesStayWithinTheBoundAndLoseNothing) {
  std::vector<std::string> newestFirst;
  for (int i = 0; i < 6; ++i) {
    const std::string id = NewHumanTask("match " + std::string(900, static_cast<char>('a' + i)));
    newestFirst.insert(newestFirst.begin(), id);
    NewAgentTask input;
    input.HumanTaskID = id;
    // Each agent name is over 150 bytes, so six of them outgrow the share of the bound allowed for
    // names.
    input.AgentName = "agent-" + std::to_string(i) + std::string(150, 'n');
    input.Role = "r";
    ASSERT_TRUE(tasks_->CreateAgentTask(input).ok());
  }
  const std::string big = NewHumanTask("match BIG" + std::string(9000, 'x'));
  newestFirst.insert(newestFirst.begin(), big);
  // This task does not match, which keeps the human-task total at 7: the six small tasks and BIG.
  NewHumanTask("no hit here");

  std::vector<std::string> seen;
  std::string next;
  for (int round = 0; round < 20; ++round) {
    // The search cursor is named "cursor", unlike the "before" of the plain list. "MATCH" finds
    // the lowercase "match", so the search ignores case.
    const nlohmann::json page = Get("/board/api/board?q=MATCH&limit=200" + (next.empty() ? "" : "&cursor=" + next));
    ASSERT_TRUE(page.is_object());
    ASSERT_FALSE(page["items"].empty()) << "every page makes progress";
    // The totals cover every hit on every page, not just the tasks on the page.
    EXPECT_EQ(page["totals"]["humanTasks"], 7);
    EXPECT_EQ(page["totals"]["agentTasks"], 6);
    // Six agents' names do not fit an eighth of the bound: some are counted.
    const size_t agents = page["totals"]["agents"].size();
    EXPECT_LT(agents, 6u);
    EXPECT_EQ(agents + page["totals"].value("agentsLeftOut", 0), 6u);
    for (const nlohmann::json& item : page["items"]) {
      seen.push_back(item["humanTask"]["id"]);
      // Only the oversized task comes cut.
      EXPECT_EQ(item.contains("cut"), item["humanTask"]["id"] == big);
    }
    if (!page["more"].get<bool>()) break;
    next = page["next"];
  }
  EXPECT_EQ(seen, newestFirst);

  testing::RawClient client(http_->Port());
  // "%00" decodes to a NUL, which the search refuses with a 400 before any paging.
  ASSERT_TRUE(client.Send(testing::RawRequest("GET", "/board/api/board?q=%00", {{"Connection", "close"}})));
  std::optional<testing::HttpReply> refused = client.ReadResponse();
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->Status, 400);
  EXPECT_EQ(refused->Body, R"({"error":"search text must not contain NUL characters"})");
}

TEST_F(BoundedBoardTest, HistoryPagesStayWithinTheBound) {
  // Each of the forty status changes records an event of over 60 bytes, so the history needs
  // several pages under the bound.
  const std::string human = NewHumanTask("history");
  for (int i = 0; i < 40; ++i) {
    ASSERT_TRUE(tasks_->UpdateTaskStatus(human, "status-" + std::to_string(i) + std::string(60, 's'), "").ok());
  }
  size_t events = 0;
  std::string next;
  for (int round = 0; round < 20; ++round) {
    const nlohmann::json page =
        Get("/board/api/tasks/" + human + "/history?limit=200" + (next.empty() ? "" : "&cursor=" + next));
    ASSERT_FALSE(page["events"].empty());
    events += page["events"].size();
    if (!page["more"].get<bool>()) break;
    next = page["next"];
  }
  // The events from all pages add up to 41, so paging lost none.
  EXPECT_EQ(events, 41u);  // the creation and forty changes
}

}  // namespace
}  // namespace qc::board
