#include "board/board.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <mutex>
#include <chrono>
#include <optional>
#include <string_view>
#include <utility>

#include <boost/beast/http/field.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/verb.hpp>

#include "board/board_assets.h"
#include "board/board_rules.h"
#include "board/board_search.h"
#include "board/note_markdown.h"
#include "handlers/tools/arguments.h"
#include "json/json_reader.h"
#include "json/json_writer.h"
#include "log/logger.h"
#include "mcp/transport/auth_throttle.h"
#include "mcp/transport/http_rules.h"
#include "common/utf8.h"
#include "storage/validation/prompt_notes.h"

namespace qc::board {

namespace {

namespace http = boost::beast::http;
using mcp::HttpExchange;
using mcp::HttpResponse;
using Exchange = std::shared_ptr<HttpExchange>;

// Every board answer carries these: the page may run only its own script
// and style, and nothing may be sniffed into something runnable.
constexpr const char* kContentSecurityPolicy =
    "default-src 'self'; img-src 'self' data:; style-src 'self'; script-src 'self'; object-src 'none'; "
    "base-uri 'none'; frame-ancestors 'none'";
constexpr const char* kJson = "application/json; charset=utf-8";
constexpr int64_t kDefaultPageSize = 20;
constexpr int64_t kMaxPageSize = 200;

std::string_view View(boost::beast::string_view s) { return {s.data(), s.size()}; }

HttpResponse Answer(const HttpExchange& ex, http::status status, std::string_view contentType, std::string body) {
  HttpResponse res{status, ex.request().version()};
  res.set("Content-Security-Policy", kContentSecurityPolicy);
  res.set("X-Content-Type-Options", "nosniff");
  res.set("Referrer-Policy", "no-referrer");
  res.set(http::field::cache_control, "no-store");
  if (!contentType.empty()) res.set(http::field::content_type, contentType);
  res.body() = std::move(body);
  return res;
}

std::string ErrorBody(std::string_view message) {
  JsonWriter w;
  w.BeginObject();
  w.Key("error");
  w.String(message);
  w.EndObject();
  return w.Take();
}

void Fail(const Exchange& ex, http::status status, std::string_view message) {
  ex->Respond(Answer(*ex, status, kJson, ErrorBody(message)));
}

void Ok(const Exchange& ex, std::string json, http::status status = http::status::ok) {
  ex->Respond(Answer(*ex, status, kJson, std::move(json)));
}

// A failure's answer: its status chosen by its kind (a missing record 404, a
// refused input 400, a fault 500, as the one table says), its message as is.
void Fail(const Exchange& ex, const Error& error) {
  Fail(ex, static_cast<http::status>(HttpStatusFor(error.code())), error.message());
}

// Room kept in an answer's budget for what surrounds its list: the
// members after it and a task id as the cursor.
constexpr size_t kEnvelopeBytes = 512;

std::string CompactJson(const AgentTask& t) {
  JsonWriter w;
  WriteJson(w, t);
  return w.Take();
}

// True when the text has something besides white space (and is valid
// enough to decode; a bad byte counts as something).
bool HasMoreThanWhiteSpace(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    const utf8::CodePoint d = utf8::Decode(text, i);
    if (!d.Valid || !utf8::IsWhiteSpace(d.Value)) return true;
    i += d.Length;
  }
  return false;
}

std::string CompactJson(const QueryResult& r) {
  JsonWriter w;
  WriteJson(w, r);
  return w.Take();
}

// A first hit too large for an answer of its own: its texts cut to
// `cutTextBytes` and the hit marked as cut, in both searches alike.
std::string CutHitJson(const QueryResult& hit, size_t cutTextBytes) {
  bool cut = false;
  JsonWriter w;
  w.BeginObject();
  w.Key("entry");
  WriteJson(w, CutTexts(hit.Entry, cutTextBytes, &cut));
  w.Key("score");
  w.Double(hit.Score);
  w.Key("cut");
  w.Bool(true);
  w.EndObject();
  return w.Take();
}

}  // namespace

struct Board::Impl {
  Impl(TaskStorage& t, KnowledgeStorage& k, ChangeWatcher& w, BoardOptions o)
      : BoardChanges(t.WithOrigin(ChangeOrigin::kBoard)),
        Tasks(*BoardChanges),
        Knowledge(k),
        Watcher(w),
        Options(std::move(o)),
        Throttle(Options.Throttle ? Options.Throttle : std::make_shared<mcp::AuthThrottle>()),
        Workers(Options.WorkerThreads) {}

  // The store whose writes the history records as the board's; every call
  // of the board, those through the tools' shared note rules included, goes
  // through it.
  std::unique_ptr<TaskStorage> BoardChanges;
  TaskStorage& Tasks;
  KnowledgeStorage& Knowledge;
  ChangeWatcher& Watcher;
  const BoardOptions Options;
  const std::shared_ptr<mcp::AuthThrottle> Throttle;
  mcp::WorkerPool Workers;

  void Serve(const Exchange& ex) {
    const mcp::HttpRequest& req = ex->request();
    const RequestTarget target = SplitTarget(View(req.target()));
    // The board can write, so without a token it serves this machine only.
    if (Options.AuthToken.empty() && !ex->FromLoopback()) {
      return Fail(ex, http::status::forbidden,
                  "Forbidden: without MCP_AUTH_TOKEN the board answers only clients on this machine");
    }
    // Without a token, a page that a name of its own led to this server
    // (DNS rebinding) would read the board as a page of this machine, and
    // its same-origin reads carry no Origin: the Host it sends must name
    // this machine, or a listed origin's host, before anything is read.
    // With a token such a page has neither the header nor the cookie.
    if (Options.AuthToken.empty()) {
      if (auto host = req.find(http::field::host);
          host != req.end() && !mcp::IsHostAllowed(View(host->value()), Options.AllowedOrigins)) {
        return Fail(ex, http::status::forbidden, "Forbidden: host not allowed");
      }
    }
    std::string_view path = target.Path;
    path.remove_prefix(std::string_view(kBoardPrefix).size() - 1);  // keeps the leading slash of the rest
    // "/board" itself: the page's relative addresses need the slash.
    if (target.Path.size() < std::string_view(kBoardPrefix).size()) {
      HttpResponse res = Answer(*ex, http::status::permanent_redirect, "", "");
      res.set(http::field::location, kBoardPrefix);
      return ex->Respond(std::move(res));
    }

    // The rules of /mcp: a page from elsewhere must not drive the board
    // through the user's browser.
    if (auto origin = req.find(http::field::origin); origin != req.end()) {
      if (!mcp::IsOriginAllowed(View(origin->value()), Options.AllowedOrigins)) {
        return Fail(ex, http::status::forbidden, "Forbidden: origin not allowed");
      }
    }

    const bool api = path.starts_with("/api/");
    if (!api) return ServeAsset(ex, path);

    const std::string_view route = path.substr(4);  // from the slash after "api"
    if (route == "/login") return Login(ex);
    if (!Options.AuthToken.empty() && (RefusedForGuessing(ex) || !Authorized(ex))) return;
    ServeApi(ex, route, target.Query);
  }

  // True when the request was answered 429: its address has given too many
  // wrong tokens lately (on the board or on /mcp), so no token of it is
  // looked at until the wait is over.
  bool RefusedForGuessing(const Exchange& ex) {
    const std::chrono::seconds wait = Throttle->RetryAfter(ex->ClientKey());
    if (wait.count() <= 0) return false;
    HttpResponse res = Answer(*ex, http::status::too_many_requests, kJson, ErrorBody("too many wrong tokens"));
    res.set(http::field::retry_after, std::to_string(wait.count()));
    ex->Respond(std::move(res));
    return true;
  }

  // True for a request carrying the token; otherwise answers 401, counting
  // a wrong token (not a missing one: a page's first visit guesses nothing).
  bool Authorized(const Exchange& ex) {
    const mcp::HttpRequest& req = ex->request();
    const std::string_view authorization = View(req[http::field::authorization]);
    if (mcp::BearerTokenMatches(authorization, Options.AuthToken)) return true;
    bool presented = !authorization.empty();
    for (auto range = req.equal_range(http::field::cookie); range.first != range.second; ++range.first) {
      std::optional<std::string> token = CookieValue(View(range.first->value()), kTokenCookie);
      if (token && mcp::ConstantTimeEquals(*token, Options.AuthToken)) return true;
      presented = presented || token.has_value();
    }
    if (presented) Throttle->Failed(ex->ClientKey());
    HttpResponse res = Answer(*ex, http::status::unauthorized, kJson, ErrorBody("Unauthorized"));
    res.set(http::field::www_authenticate, "Bearer");
    ex->Respond(std::move(res));
    return false;
  }

  void ServeAsset(const Exchange& ex, std::string_view path) {
    const http::verb method = ex->request().method();
    std::string_view name = path.substr(1);
    if (name.empty()) name = "index.html";
    const Asset* asset = FindAsset(name);
    if (asset == nullptr) return Fail(ex, http::status::not_found, "not found");
    if (method != http::verb::get && method != http::verb::head) {
      HttpResponse res = Answer(*ex, http::status::method_not_allowed, kJson, ErrorBody("method not allowed"));
      res.set(http::field::allow, "GET, HEAD");
      return ex->Respond(std::move(res));
    }
    HttpResponse res = Answer(*ex, http::status::ok, asset->ContentType, std::string(asset->Body));
    // The page asks for data afresh; its files change only with the program.
    res.set(http::field::cache_control, "no-cache");
    ex->Respond(std::move(res));
  }

  // Checks what every API request must satisfy and gives the parsed JSON
  // body of a write, or answers the request itself and gives nothing.
  std::optional<nlohmann::json> WriteBody(const Exchange& ex) {
    const mcp::HttpRequest& req = ex->request();
    if (req.body().size() > Options.MaxBodyBytes) {
      Fail(ex, http::status::payload_too_large,
           "request body too large: at most " + std::to_string(Options.MaxBodyBytes) + " bytes");
      return std::nullopt;
    }
    // A cross-site form can send only form and text types; JSON alone
    // keeps a foreign page from writing through a visitor's browser.
    if (!IsJsonContentType(View(req[http::field::content_type]))) {
      Fail(ex, http::status::unsupported_media_type, "Content-Type must be application/json");
      return std::nullopt;
    }
    Result<nlohmann::json> body = ParseJson(req.body());
    if (!body.ok()) {
      Fail(ex, http::status::bad_request, "malformed JSON: " + body.error().message());
      return std::nullopt;
    }
    if (!body->is_object()) {
      Fail(ex, http::status::bad_request, "request body must be a JSON object");
      return std::nullopt;
    }
    return std::move(*body);
  }

  // The `limit` of a listing, or nothing when the request was answered with
  // its error.
  std::optional<int64_t> ReadLimit(const Exchange& ex, const QueryParams& params) {
    const std::optional<std::string> text = params.Get("limit");
    if (!text) return kDefaultPageSize;
    std::optional<int64_t> n = ParseCount(*text, 1, kMaxPageSize);
    if (!n) {
      Fail(ex, http::status::bad_request, "limit must be a whole number from 1 to " + std::to_string(kMaxPageSize));
    }
    return n;
  }

  void MethodNotAllowed(const Exchange& ex, const char* allow) {
    HttpResponse res = Answer(*ex, http::status::method_not_allowed, kJson, ErrorBody("method not allowed"));
    res.set(http::field::allow, allow);
    ex->Respond(std::move(res));
  }

  // The room for the list of one answer.
  size_t ListBudget() const {
    return Options.MaxAnswerBytes > kEnvelopeBytes ? Options.MaxAnswerBytes - kEnvelopeBytes : 0;
  }

  // One agent task in an answer with `room` bytes for it: whole, or with
  // its texts cut when whole it would not fit; nothing when even cut it
  // would not (only a task of very many very long TODO items).
  std::optional<std::string> AgentTaskJson(const AgentTask& t, size_t room) const {
    std::string json = CompactJson(t);
    if (json.size() <= room) return json;
    bool cut = false;
    json = CompactJson(CutTexts(t, Options.CutTextBytes, &cut));
    if (json.size() <= room) return json;
    return std::nullopt;
  }

  static std::string TooLarge(std::string_view what, const std::string& id) {
    return std::string(what) + " " + id + " is too large to show on the board; the MCP tools return it whole";
  }

  void ServeApi(const Exchange& ex, std::string_view route, std::string_view query) {
    const http::verb method = ex->request().method();
    const std::vector<std::string> segments = SplitPath(route);
    const size_t n = segments.size();

    if (n == 1 && segments[0] == "events") {
      if (method != http::verb::get) return MethodNotAllowed(ex, "GET");
      return OpenEvents(ex);
    }
    if (n == 1 && segments[0] == "board") {
      if (method != http::verb::get) return MethodNotAllowed(ex, "GET");
      return SearchBoard(ex, query);
    }
    if (n == 3 && segments[0] == "tasks" && segments[2] == "history") {
      if (method != http::verb::get) return MethodNotAllowed(ex, "GET");
      return TaskHistory(ex, segments[1], query);
    }
    if (n == 1 && segments[0] == "human-tasks") {
      if (method == http::verb::get) return ListHumanTasks(ex, query);
      if (method == http::verb::post) return CreateHumanTask(ex);
      return MethodNotAllowed(ex, "GET, POST");
    }
    if (n == 1 && segments[0] == "roster") {
      if (method != http::verb::get) return MethodNotAllowed(ex, "GET");
      return Roster(ex, query);
    }
    if (n == 2 && segments[0] == "human-tasks") {
      if (method != http::verb::get) return MethodNotAllowed(ex, "GET");
      return GetHumanTaskItem(ex, segments[1]);
    }
    if (n == 2 && segments[0] == "agent-tasks") {
      if (method != http::verb::get) return MethodNotAllowed(ex, "GET");
      return GetAgentTask(ex, segments[1], ParseQuery(query).Get("html").value_or("") == "1");
    }
    const bool taskStatus = n == 3 && segments[0] == "agent-tasks" && segments[2] == "status";
    const bool todoStatus = n == 5 && segments[0] == "agent-tasks" && segments[2] == "todos" && segments[4] == "status";
    if (taskStatus || todoStatus) {
      if (method != http::verb::put) return MethodNotAllowed(ex, "PUT");
      return PutStatus(ex, segments[1], todoStatus ? segments[3] : std::string());
    }
    const bool taskNotes = n == 3 && segments[0] == "agent-tasks" && segments[2] == "notes";
    const bool todoNotes = n == 5 && segments[0] == "agent-tasks" && segments[2] == "todos" && segments[4] == "notes";
    if (taskNotes || todoNotes) {
      const std::string todoId = todoNotes ? segments[3] : std::string();
      if (method == http::verb::put) return PutNotes(ex, segments[1], todoId);
      if (method == http::verb::delete_) return ClearNotes(ex, segments[1], todoId, query);
      return MethodNotAllowed(ex, "PUT, DELETE");
    }
    if (n == 2 && segments[0] == "knowledge" && segments[1] == "collections") {
      if (method != http::verb::get) return MethodNotAllowed(ex, "GET");
      return ListCollections(ex);
    }
    if (n == 2 && segments[0] == "knowledge" && segments[1] == "search") {
      if (method != http::verb::get) return MethodNotAllowed(ex, "GET");
      return SearchKnowledge(ex, query);
    }
    Fail(ex, http::status::not_found, "not found");
  }

  void Login(const Exchange& ex) {
    if (ex->request().method() != http::verb::post) return MethodNotAllowed(ex, "POST");
    std::optional<nlohmann::json> body = WriteBody(ex);
    if (!body) return;
    if (Options.AuthToken.empty()) {
      return Fail(ex, http::status::bad_request, "no token needed: MCP_AUTH_TOKEN is not set");
    }
    if (RefusedForGuessing(ex)) return;
    auto token = body->find("token");
    if (token == body->end() || !token->is_string() ||
        !mcp::ConstantTimeEquals(token->get_ref<const std::string&>(), Options.AuthToken)) {
      Throttle->Failed(ex->ClientKey());
      return Fail(ex, http::status::unauthorized, "Unauthorized");
    }
    HttpResponse res = Answer(*ex, http::status::no_content, "", "");
    res.set(http::field::set_cookie, TokenCookie(Options.AuthToken));
    ex->Respond(std::move(res));
  }

  void OpenEvents(const Exchange& ex) {
    HttpResponse head = Answer(*ex, http::status::ok, "text/event-stream; charset=utf-8", "");
    head.set(http::field::cache_control, "no-cache, no-transform");
    // The stream opens before the listener is added, so its first words
    // cannot overtake the head. The listener holds the exchange and leaves
    // when a push finds the client gone or the connection closes.
    auto id = std::make_shared<std::atomic<uint64_t>>(0);
    ChangeWatcher* w = &Watcher;
    ex->OpenStream(std::move(head), [w, id] { w->Unsubscribe(id->load()); });
    id->store(Watcher.Subscribe([this, ex](uint64_t version, ChangeWatcher::News news) {
      switch (news) {
        case ChangeWatcher::News::kReady:
          PrimeChangeFeed();
          // How soon to come back if the stream breaks; and that the page
          // may now read the store and miss nothing after.
          return ex->Push("retry: 2000\nevent: ready\ndata: {\"version\":" + std::to_string(version) + "}\n\n");
        case ChangeWatcher::News::kChange:
          return ex->Push("event: change\ndata: " + ChangeData(version) + "\n\n");
        case ChangeWatcher::News::kKeepAlive:
          break;
      }
      return ex->Push(": keep-alive\n\n");
    }));
  }

  // What the change events say changed: the human tasks the history names
  // since the previous event, worked out once per event for every stream.
  // Runs on the watcher's thread only.
  struct ChangeFeed {
    std::mutex Mu;
    std::optional<std::string> Position;  // the history's position at the last event described
    uint64_t Version = 0;                  // the last event described
    std::string Data;                      // its data line
  } Feed;

  // A stream opened: the history's position, when none is held yet, so
  // that the next change can be described.
  void PrimeChangeFeed() {
    std::lock_guard<std::mutex> lock(Feed.Mu);
    if (Feed.Position) return;
    Result<std::string> position = Tasks.HistoryPosition();
    if (position.ok()) Feed.Position = std::move(*position);
  }

  // {"version":N,"tasks":[ids]|null}: null when the history does not
  // explain the change (no position yet, a cleared board, a write without
  // history such as a knowledge entry, a failed read), and the page reloads
  // what it shows.
  std::string ChangeData(uint64_t version) {
    std::lock_guard<std::mutex> lock(Feed.Mu);
    if (Feed.Version == version && !Feed.Data.empty()) return Feed.Data;
    std::optional<std::vector<std::string>> ids;
    if (Feed.Position) {
      Result<HistoryChanges> changes = Tasks.HumanTasksChangedSince(*Feed.Position);
      if (changes.ok()) {
        Feed.Position = std::move(changes->Position);
        if (changes->HumanTaskIDs && !changes->HumanTaskIDs->empty()) ids = std::move(changes->HumanTaskIDs);
      } else {
        LOG_ERROR("Board could not read what changed", {{"error", changes.error().message()}});
        Feed.Position.reset();
      }
    }
    if (!Feed.Position) {
      Result<std::string> position = Tasks.HistoryPosition();
      if (position.ok()) Feed.Position = std::move(*position);
    }
    JsonWriter w;
    w.BeginObject();
    w.Key("version");
    w.Int(static_cast<int64_t>(version));
    w.Key("tasks");
    if (ids) {
      w.BeginArray();
      for (const std::string& id : *ids) w.String(id);
      w.EndArray();
    } else {
      w.Null();
    }
    w.EndObject();
    Feed.Version = version;
    Feed.Data = w.Take();
    return Feed.Data;
  }

  void ListHumanTasks(const Exchange& ex, std::string_view query) {
    const QueryParams params = ParseQuery(query);
    const std::optional<int64_t> limit = ReadLimit(ex, params);
    if (!limit) return;
    std::string before = params.Get("before").value_or("");
    Workers.Post([this, ex, limit = *limit, before = std::move(before)] { AnswerPage(ex, limit, before); });
  }

  // A page of up to `limit` human tasks older than `before`, read from the
  // store in steps that grow while the answer has room, so the records
  // held at once stay near what the answer can take. The page ends early,
  // with "more" and the cursor of its last item, before an item that would
  // pass the byte bound; an item too large for a page of its own comes
  // alone and cut.
  void AnswerPage(const Exchange& ex, int64_t limit, const std::string& before) {
    const size_t budget = ListBudget();
    BoundedList items(budget);
    std::string cursor = before;
    std::string last;
    bool more = false;
    int64_t left = limit;
    int64_t step = 0;
    size_t largest = 0;
    while (left > 0) {
      const size_t room = budget > items.size() ? budget - items.size() : 0;
      step = step == 0 ? std::min<int64_t>(left, 2) : NextReadSize(step, left, room, largest);
      Result<HumanTaskPage> page = Tasks.ListHumanTaskPage(step, cursor);
      if (!page.ok()) {
        if (page.error().code() == ErrorCode::kNotFound) {
          if (cursor == before) return Fail(ex, page.error());
          // The task this step started from is gone: the board was
          // cleared meanwhile, and the page ends with what it has.
          more = false;
          break;
        }
        return Fail(ex, page.error());
      }
      bool full = false;
      for (const HumanTask& h : page->HumanTasks) {
        const std::vector<const AgentTask*> agents = AgentTasksOf(h, *page);
        const std::string item = PageItemJson(h, agents);
        largest = std::max(largest, item.size());
        if (!items.TryAdd(item)) {
          if (items.count() > 0) {
            full = true;
            break;
          }
          if (!items.TryAdd(CutPageItemJson(h, agents, budget, Options.CutTextBytes))) {
            return Fail(ex, http::status::internal_server_error, TooLarge("human task", h.ID));
          }
        }
        last = h.ID;
        --left;
      }
      if (full) {
        more = true;
        break;
      }
      more = page->More;
      if (!more || page->HumanTasks.empty()) break;
      cursor = page->HumanTasks.back().ID;
    }
    JsonWriter w;
    w.BeginObject();
    w.Key("items");
    w.Raw(items.Take());
    WritePageEnd(w, more, last);
    w.EndObject();
    Ok(ex, w.Take());
  }

  // The whole board searched by the store: a page of the matching human
  // tasks, the totals, and each agent's latest own write.
  void SearchBoard(const Exchange& ex, std::string_view rawQuery) {
    const QueryParams params = ParseQuery(rawQuery);
    const std::optional<int64_t> limit = ReadLimit(ex, params);
    if (!limit) return;
    BoardQuery query{params.Get("agent").value_or(""), params.Get("status").value_or(""),
                     params.Get("q").value_or(""), *limit, params.Get("cursor").value_or("")};
    if (Status s = CheckBoardQuery(query); !s.ok()) return Fail(ex, http::status::bad_request, s.error().message());
    Workers.Post([this, ex, query = std::move(query)] {
      Result<BoardQueryResult> result = Tasks.QueryBoard(query);
      if (!result.ok()) return Fail(ex, result.error());
      Result<std::vector<AgentLastChange>> last = Tasks.ListLastToolChanges();
      if (!last.ok()) return Fail(ex, last.error());
      std::optional<std::string> json = BoardSearchJson(*result, *last, Options.MaxAnswerBytes, Options.CutTextBytes);
      if (!json) {
        return Fail(ex, http::status::internal_server_error, TooLarge("human task", result->Page.HumanTasks[0].ID));
      }
      Ok(ex, std::move(*json));
    });
  }

  void TaskHistory(const Exchange& ex, const std::string& taskId, std::string_view rawQuery) {
    const QueryParams params = ParseQuery(rawQuery);
    const std::optional<int64_t> limit = ReadLimit(ex, params);
    if (!limit) return;
    std::string cursor = params.Get("cursor").value_or("");
    Workers.Post([this, ex, taskId, limit = *limit, cursor = std::move(cursor)] {
      Result<TaskHistoryPage> page = Tasks.ListTaskHistory(taskId, limit, cursor);
      if (!page.ok()) return Fail(ex, page.error());
      Ok(ex, TaskHistoryJson(*page, Options.MaxAnswerBytes));
    });
  }

  void CreateHumanTask(const Exchange& ex) {
    std::optional<nlohmann::json> body = WriteBody(ex);
    if (!body) return;
    Result<Arguments> args = extractArguments(std::move(*body));
    if (!args.ok()) return Fail(ex, args.error());
    Result<std::string> prompt = RequiredString(*args, "prompt");
    if (!prompt.ok()) return Fail(ex, prompt.error());
    if (!HasMoreThanWhiteSpace(*prompt)) return Fail(ex, http::status::bad_request, "prompt must hold more than white space");
    Workers.Post([this, ex, prompt = std::move(*prompt)] {
      Result<HumanTask> task = Tasks.CreateHumanTask(prompt);
      if (!task.ok()) return Fail(ex, task.error().Wrap("failed to create human task"));
      JsonWriter w;
      WriteJson(w, *task);
      Ok(ex, w.Take(), http::status::created);
    });
  }

  // The bare record (as scripts read it), or with `withHtml` the answer of
  // every other single-task request: {"agentTask":…,"html":…}.
  void GetAgentTask(const Exchange& ex, const std::string& id, bool withHtml) {
    Workers.Post([this, ex, id, withHtml] {
      Result<AgentTask> task = Tasks.GetAgentTask(id);
      if (!task.ok()) return Fail(ex, task.error());
      if (withHtml) {
        std::optional<std::string> json = AgentTaskAnswer(*task, "");
        if (!json) return Fail(ex, http::status::internal_server_error, TooLarge("agent task", id));
        return Ok(ex, std::move(*json));
      }
      std::optional<std::string> json = AgentTaskJson(*task, ListBudget());
      if (!json) return Fail(ex, http::status::internal_server_error, TooLarge("agent task", id));
      Ok(ex, std::move(*json));
    });
  }

  // {"agentTask":…,"html":…} followed by the members in `extra` (JSON
  // members without braces, possibly empty); nothing when the task is too
  // large to show even cut. The html is left out when it alone would pass
  // the bound (the page then shows the texts as they are).
  std::optional<std::string> AgentTaskAnswer(const AgentTask& task, std::string_view extra) const {
    const size_t budget = ListBudget() > extra.size() ? ListBudget() - extra.size() : 0;
    std::optional<std::string> agentTask = AgentTaskJson(task, budget);
    if (!agentTask) return std::nullopt;
    JsonWriter html;
    WriteRenderedNotes(html, nullptr, {&task});
    JsonWriter w;
    w.BeginObject();
    w.Key("agentTask");
    w.Raw(*agentTask);
    if (agentTask->size() + html.str().size() <= budget) {
      w.Key("html");
      w.Raw(html.str());
    }
    w.EndObject();
    std::string out = w.Take();
    if (!extra.empty()) {
      out.pop_back();
      out += ',';
      out += extra;
      out += '}';
    }
    return out;
  }

  // One request with its agent tasks, as an item of a page.
  void GetHumanTaskItem(const Exchange& ex, const std::string& id) {
    Workers.Post([this, ex, id] {
      Result<HumanTaskPage> item = Tasks.GetHumanTaskItem(id);
      if (!item.ok()) return Fail(ex, item.error());
      const HumanTask& h = item->HumanTasks.front();
      const std::vector<const AgentTask*> agents = AgentTasksOf(h, *item);
      std::string json = PageItemJson(h, agents);
      if (json.size() > ListBudget()) json = CutPageItemJson(h, agents, ListBudget(), Options.CutTextBytes);
      if (json.size() > ListBudget()) return Fail(ex, http::status::internal_server_error, TooLarge("human task", id));
      Ok(ex, std::move(json));
    });
  }

  // An agent task's or one TODO item's status, through the store calls and
  // with the texts of coordinator_update_task_status and
  // coordinator_update_todo_status; the history records it as the board's.
  void PutStatus(const Exchange& ex, const std::string& agentTaskId, const std::string& todoId) {
    std::optional<nlohmann::json> body = WriteBody(ex);
    if (!body) return;
    Result<Arguments> args = extractArguments(std::move(*body));
    if (!args.ok()) return Fail(ex, args.error());
    Result<std::string> status = todoId.empty() ? ReadTaskStatus(*args) : ReadTodoStatus(*args);
    if (!status.ok()) return Fail(ex, status.error());
    Workers.Post([this, ex, agentTaskId, todoId, status = std::move(*status)] {
      Status updated;
      if (todoId.empty()) {
        // The tool's call takes a human task's id too; this path is an
        // agent task's, so a human task's id is refused as missing here.
        Result<AgentTask> exists = Tasks.GetAgentTask(agentTaskId);
        if (!exists.ok()) return Fail(ex, exists.error().Wrap("failed to update task status"));
        updated = Tasks.UpdateTaskStatus(agentTaskId, status, "");
        if (!updated.ok()) return Fail(ex, updated.error().Wrap("failed to update task status"));
      } else {
        updated = Tasks.UpdateTodoStatus(agentTaskId, todoId, status, "");
        if (!updated.ok()) return Fail(ex, updated.error().Wrap("failed to update TODO status"));
      }
      Result<AgentTask> task = Tasks.GetAgentTask(agentTaskId);
      if (!task.ok()) return Fail(ex, task.error());
      // The status was written whatever happens here.
      std::optional<std::string> json = AgentTaskAnswer(*task, "");
      Ok(ex, json ? std::move(*json) : std::string("{}"));
    });
  }

  // GET /board/api/roster?humanTasks=id1,id2
  void Roster(const Exchange& ex, std::string_view rawQuery) {
    const QueryParams params = ParseQuery(rawQuery);
    std::vector<std::string> requests;
    if (std::optional<std::string> list = params.Get("humanTasks"); list && !list->empty()) {
      std::string_view rest = *list;
      while (!rest.empty()) {
        const size_t comma = rest.find(',');
        std::string id(rest.substr(0, comma));
        rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
        if (!id.empty() && std::find(requests.begin(), requests.end(), id) == requests.end()) {
          requests.push_back(std::move(id));
        }
      }
      if (requests.size() > static_cast<size_t>(kMaxPageSize)) {
        return Fail(ex, http::status::bad_request,
                    "humanTasks names at most " + std::to_string(kMaxPageSize) + " human tasks");
      }
    }
    Workers.Post([this, ex, requests = std::move(requests)] {
      Result<BoardRoster> roster = Tasks.ReadRoster(requests);
      if (!roster.ok()) return Fail(ex, roster.error());
      Ok(ex, RosterJson(*roster, Options.MaxAnswerBytes, Options.CutTextBytes));
    });
  }

  // Answers a notes change: the task as stored now, and the notes text that
  // was stored (which the cleaning may have changed). Saving notes where
  // there were none adds them (and stamps the added time); saving over notes
  // updates them, as the tools distinguish: the store chooses, in the one
  // call that writes.
  void AnswerNotes(const Exchange& ex, const AgentTask& task, const std::string* storedNotes) {
    std::string notesJson;
    if (storedNotes != nullptr) {
      JsonWriter n;
      n.String(*storedNotes);
      notesJson = n.Take();
    }
    // The notes were written whatever happens here: a task too large to
    // show is left out of the answer rather than the answer refused.
    const std::string extra = notesJson.empty() ? std::string() : "\"storedNotes\":" + notesJson;
    if (std::optional<std::string> answer = AgentTaskAnswer(task, extra)) return Ok(ex, std::move(*answer));
    Ok(ex, "{" + extra + "}");
  }

  // The 409 of a notes change made over notes that changed since they were
  // read: nothing was written; the notes as they stand now come back.
  void NotesConflict(const Exchange& ex, const AgentTask& task, const std::string& todoId) {
    std::optional<std::string> stored;
    if (todoId.empty()) {
      if (!task.HumanPromptNotes.empty() || task.HumanPromptNotesAddedAt) stored = task.HumanPromptNotes;
    } else if (task.Todos) {
      for (const TodoItem& item : *task.Todos) {
        if (item.ID == todoId && (!item.HumanPromptNotes.empty() || item.HumanPromptNotesAddedAt)) {
          stored = item.HumanPromptNotes;
        }
      }
    }
    const std::optional<Instant> version = task_rules::NotesVersionOf(task, todoId);
    JsonWriter w;
    w.BeginObject();
    w.Key("error");
    w.String(stored ? "the notes were changed since they were read; nothing was saved: compare them with yours"
                    : "the notes were cleared since they were read; nothing was saved");
    w.Key("current");
    w.BeginObject();
    w.Key("notes");
    if (stored) {
      w.String(*stored);
    } else {
      w.Null();
    }
    w.Key("version");
    if (version) {
      w.Time(*version);
    } else {
      w.Null();
    }
    w.Key("html");
    if (stored && !stored->empty()) {
      w.String(RenderPromptNotesMarkdown(*stored));
    } else {
      w.Null();
    }
    w.EndObject();
    w.EndObject();
    ex->Respond(Answer(*ex, static_cast<http::status>(HttpStatusFor(ErrorCode::kConflict)), kJson, w.Take()));
  }

  // The version a change names as the one it replaces: absent when the
  // request names none (an unconditional change); inside, absent for "there
  // were no notes". Answers a malformed one itself and gives nothing.
  struct Replaces {
    bool Named = false;
    std::optional<Instant> Version;
  };
  std::optional<Replaces> ReadReplaces(const Exchange& ex, const std::optional<std::string>& text, bool isNull) {
    Replaces r;
    if (!text && !isNull) return r;
    r.Named = true;
    if (isNull || text->empty()) return r;
    r.Version = ParseRfc3339Utc(*text);
    if (!r.Version) {
      Fail(ex, http::status::bad_request,
           "replaces must be the notes' version as last read (their humanPromptNotesUpdatedAt, else their "
           "humanPromptNotesAddedAt), or null when there were none");
      return std::nullopt;
    }
    return r;
  }

  void PutNotes(const Exchange& ex, const std::string& agentTaskId, const std::string& todoId) {
    std::optional<nlohmann::json> body = WriteBody(ex);
    if (!body) return;
    std::optional<std::string> replacesText;
    bool replacesNull = false;
    if (auto it = body->find("replaces"); it != body->end()) {
      if (it->is_string()) {
        replacesText = it->get<std::string>();
      } else if (it->is_null()) {
        replacesNull = true;
      } else {
        return Fail(ex, http::status::bad_request,
                    "replaces must be the notes' version as last read (their humanPromptNotesUpdatedAt, else their "
                    "humanPromptNotesAddedAt), or null when there were none");
      }
    }
    std::optional<Replaces> replaces = ReadReplaces(ex, replacesText, replacesNull);
    if (!replaces) return;
    Result<Arguments> args = extractArguments(std::move(*body));
    if (!args.ok()) return Fail(ex, args.error());
    Result<std::string> notes = RequiredString(*args, "notes");
    if (!notes.ok()) return Fail(ex, notes.error());
    if (!HasMoreThanWhiteSpace(*notes)) {
      return Fail(ex, http::status::bad_request, "notes must hold more than white space (to remove notes, clear them)");
    }
    Workers.Post([this, ex, agentTaskId, todoId, notes = std::move(*notes), replaces = *replaces] {
      if (!replaces.Named) {
        Result<SavedPromptNotes> saved = SavePromptNotes(Tasks, agentTaskId, todoId, notes);
        if (!saved.ok()) return Fail(ex, saved.error());
        return AnswerNotes(ex, saved->Task, &saved->Notes);
      }
      Result<ReplacedPromptNotes> saved =
          ReplacePromptNotes(Tasks, agentTaskId, todoId, std::string_view(notes), replaces.Version);
      if (!saved.ok()) return Fail(ex, saved.error());
      if (!saved->Written) return NotesConflict(ex, saved->Task, todoId);
      AnswerNotes(ex, saved->Task, &saved->Notes);
    });
  }

  void ClearNotes(const Exchange& ex, const std::string& agentTaskId, const std::string& todoId,
                  std::string_view rawQuery) {
    std::optional<Replaces> replaces = ReadReplaces(ex, ParseQuery(rawQuery).Get("replaces"), false);
    if (!replaces) return;
    Workers.Post([this, ex, agentTaskId, todoId, replaces = *replaces] {
      if (replaces.Named) {
        Result<ReplacedPromptNotes> cleared =
            ReplacePromptNotes(Tasks, agentTaskId, todoId, std::nullopt, replaces.Version);
        if (!cleared.ok()) return Fail(ex, cleared.error());
        if (!cleared->Written) return NotesConflict(ex, cleared->Task, todoId);
        return AnswerNotes(ex, cleared->Task, nullptr);
      }
      Result<std::string> cleared =
          ChangePromptNotes(Tasks, task_rules::NotesChange::kClear, agentTaskId, todoId, "");
      if (!cleared.ok()) return Fail(ex, cleared.error());
      Result<AgentTask> task = Tasks.GetAgentTask(agentTaskId);
      if (!task.ok()) return Fail(ex, task.error());
      AnswerNotes(ex, *task, nullptr);
    });
  }

  void ListCollections(const Exchange& ex) {
    Workers.Post([this, ex] {
      Result<std::optional<std::vector<CollectionStats>>> stats = Knowledge.GetPopularCollections(0);
      if (!stats.ok()) return Fail(ex, stats.error().Wrap("failed to get popular collections"));
      // Largest first, for as long as they fit; a name is never cut, since
      // the page searches by it.
      BoundedList list(ListBudget());
      int64_t leftOut = 0;
      if (*stats) {
        for (const CollectionStats& s : **stats) {
          JsonWriter one;
          WriteJson(one, s);
          if (leftOut > 0 || !list.TryAdd(one.str())) ++leftOut;
        }
      }
      JsonWriter w;
      w.BeginObject();
      w.Key("collections");
      w.Raw(list.Take());
      if (leftOut > 0) {
        w.Key("collectionsLeftOut");
        w.Int(leftOut);
      }
      w.EndObject();
      Ok(ex, w.Take());
    });
  }

  void SearchKnowledge(const Exchange& ex, std::string_view rawQuery) {
    const QueryParams params = ParseQuery(rawQuery);
    const std::string collection = params.Get("collection").value_or("");
    const std::optional<int64_t> limit = ReadLimit(ex, params);
    if (!limit) return;
    // An empty query matches every entry (the search's fallback finds the
    // empty text in each), which is how the page lists a collection.
    std::string text = params.Get("query").value_or("");
    if (collection.empty()) {
      if (text.empty()) {
        return Fail(ex, http::status::bad_request,
                    "query parameter is required when no collection is named (name a collection to list it)");
      }
      return Workers.Post([this, ex, limit = *limit, text = std::move(text)] { AnswerSearchAll(ex, text, limit); });
    }
    Workers.Post([this, ex, collection, limit = *limit, text = std::move(text)] {
      AnswerSearch(ex, collection, text, limit);
    });
  }

  // The search of every collection: each collection's best `limit` hits in
  // its own rank order, merged by score (a stable merge, larger
  // collections first among equal scores), the best `limit` of them kept
  // for as long as they fit the bound. Each hit's entry names its
  // collection.
  void AnswerSearchAll(const Exchange& ex, const std::string& text, int64_t limit) {
    Result<std::optional<std::vector<CollectionStats>>> stats = Knowledge.GetPopularCollections(0);
    if (!stats.ok()) return Fail(ex, stats.error().Wrap("failed to get popular collections"));
    std::vector<QueryResult> hits;
    if (*stats) {
      for (const CollectionStats& c : **stats) {
        Result<std::vector<QueryResult>> found = Knowledge.Query(c.Collection, text, limit);
        if (!found.ok()) return Fail(ex, found.error().Wrap("failed to query knowledge"));
        for (QueryResult& hit : *found) hits.push_back(std::move(hit));
      }
    }
    std::stable_sort(hits.begin(), hits.end(),
                     [](const QueryResult& a, const QueryResult& b) { return a.Score > b.Score; });
    if (static_cast<int64_t>(hits.size()) > limit) hits.resize(static_cast<size_t>(limit));
    BoundedList list(ListBudget());
    for (const QueryResult& hit : hits) {
      if (list.TryAdd(CompactJson(hit))) continue;
      if (list.count() == 0 && !list.TryAdd(CutHitJson(hit, Options.CutTextBytes))) {
        return Fail(ex, http::status::internal_server_error, TooLarge("knowledge entry", hit.Entry.ID));
      }
      break;
    }
    JsonWriter w;
    w.BeginObject();
    w.Key("results");
    w.Raw(list.Take());
    w.EndObject();
    Ok(ex, w.Take());
  }

  // The best `limit` hits, or as many of them as the byte bound takes: the
  // search runs for a few first, then again for more while they fit, so
  // the entries held at once stay near what the answer can take. A first
  // hit too large for an answer of its own comes alone and cut.
  void AnswerSearch(const Exchange& ex, const std::string& collection, const std::string& text, int64_t limit) {
    const size_t budget = ListBudget();
    int64_t step = std::min<int64_t>(limit, 2);
    std::string results;
    while (true) {
      Result<std::vector<QueryResult>> hits = Knowledge.Query(collection, text, step);
      if (!hits.ok()) return Fail(ex, hits.error().Wrap("failed to query knowledge"));
      BoundedList list(budget);
      size_t largest = 0;
      bool full = false;
      for (const QueryResult& hit : *hits) {
        const std::string json = CompactJson(hit);
        largest = std::max(largest, json.size());
        if (list.TryAdd(json)) continue;
        full = true;
        if (list.count() == 0 && !list.TryAdd(CutHitJson(hit, Options.CutTextBytes))) {
          return Fail(ex, http::status::internal_server_error, TooLarge("knowledge entry", hit.Entry.ID));
        }
        break;
      }
      const bool storeHasMore = static_cast<int64_t>(hits->size()) == step && step < limit;
      if (full || !storeHasMore) {
        results = list.Take();
        break;
      }
      const int64_t shown = static_cast<int64_t>(list.count());
      const size_t room = budget > list.size() ? budget - list.size() : 0;
      step = shown + NextReadSize(step, limit - shown, room, largest);
    }
    JsonWriter w;
    w.BeginObject();
    w.Key("results");
    w.Raw(results);
    w.EndObject();
    Ok(ex, w.Take());
  }
};

Board::Board(TaskStorage& tasks, KnowledgeStorage& knowledge, ChangeWatcher& watcher, BoardOptions options)
    : impl_(std::make_unique<Impl>(tasks, knowledge, watcher, std::move(options))) {}

Board::~Board() = default;

mcp::HttpRoute Board::Route() {
  return mcp::HttpRoute{kBoardPrefix, [this](std::shared_ptr<HttpExchange> ex) { Serve(ex); }};
}

void Board::Serve(const std::shared_ptr<HttpExchange>& exchange) {
  try {
    impl_->Serve(exchange);
  } catch (const std::exception& e) {
    LOG_ERROR("Board request failed", {{"error", e.what()}});
    Fail(exchange, http::status::internal_server_error, "internal error");
  }
}

}  // namespace qc::board
