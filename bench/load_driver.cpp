// The whole-process load driver. It starts the real server binary on the
// embedded store (in a temporary folder) and measures it as a client sees it:
// cold start, stdio round trips one request in flight, HTTP over keep-alive
// connections with 1, 16 and 64 sessions, resident memory, and the cost of the
// listings and of knowledge queries as the store grows. It runs the same
// steps against echo_server to measure its own floor, then writes one
// markdown table (with the micro benchmarks' figures, when given) beside the
// budget of each figure.
//
//   load_driver --server BIN --echo BIN --out RESULTS.md
//               [--micro micro.json] [--mongo-uri mongodb://127.0.0.1:PORT] [--quick]
//   load_driver --server BIN --only http-writes [--quick]
//
// Everything talks to 127.0.0.1 only. Every loop is bounded by a count or a
// deadline, and every wait for the child has a timeout: a stuck child ends
// the run with an error instead of hanging it.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <mongoc/mongoc.h>
#include <nlohmann/json.hpp>
#include <sqlite3.h>

extern char** environ;

namespace {

using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;

// The driver is a tool, not part of the server: a failed step throws this and
// main reports it.
struct Failure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

[[noreturn]] void Fail(const char* fmt, ...) {
  char buf[1024];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  throw Failure(buf);
}

void Note(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  fprintf(stderr, "load_driver: ");
  vfprintf(stderr, fmt, ap);
  fprintf(stderr, "\n");
  va_end(ap);
}

int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// Samples in nanoseconds.
struct Samples {
  std::vector<double> Ns;
  void Add(int64_t v) { Ns.push_back(static_cast<double>(v)); }
  double Percentile(double p) {
    if (Ns.empty()) return NAN;
    std::sort(Ns.begin(), Ns.end());
    const size_t i = std::min(Ns.size() - 1, static_cast<size_t>(std::ceil(p / 100.0 * Ns.size())) - (p > 0 ? 1 : 0));
    return Ns[i];
  }
  double P50() { return Percentile(50); }
  double P99() { return Percentile(99); }
};

// --- child processes -----------------------------------------------------------

std::vector<std::string> ChildEnvironment(const std::map<std::string, std::string>& set) {
  // The server's own variables come only from `set`: a MONGODB_URI or an
  // auth token in the caller's environment must not steer the measurement.
  static const char* kDropped[] = {"MONGODB_URI",   "MONGODB_DATABASE",     "TRANSPORT_MODE",
                                   "MCP_PORT",      "COORDINATOR_DATA_DIR", "MCP_AUTH_TOKEN",
                                   "MCP_MAX_SESSIONS", "MCP_ALLOWED_ORIGINS", "MCP_HOST"};
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view kv(*e);
    bool drop = false;
    for (const char* d : kDropped) {
      const size_t n = strlen(d);
      if (kv.size() > n && kv.compare(0, n, d) == 0 && kv[n] == '=') drop = true;
    }
    if (!drop) env.emplace_back(kv);
  }
  for (const auto& [k, v] : set) env.push_back(k + "=" + v);
  return env;
}

// A child with its stdin and stdout on pipes and its stderr in a file.
class Child {
 public:
  Child(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
        const std::string& stderrPath) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) Fail("pipe: %s", strerror(errno));
    std::vector<std::string> envStrings = ChildEnvironment(env);
    std::vector<char*> envp, args;
    for (auto& s : envStrings) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<std::string> argvCopy = argv;
    for (auto& s : argvCopy) args.push_back(s.data());
    args.push_back(nullptr);
    const int errFd = ::open(stderrPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    pid_ = fork();
    if (pid_ < 0) Fail("fork: %s", strerror(errno));
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      if (errFd >= 0) dup2(errFd, 2);
      execve(args[0], args.data(), envp.data());
      _exit(127);
    }
    if (errFd >= 0) ::close(errFd);
    ::close(in[0]);
    ::close(out[1]);
    toChild_ = in[1];
    fromChild_ = out[0];
  }

  ~Child() { Stop(); }

  pid_t pid() const { return pid_; }
  int toChild() const { return toChild_; }
  int fromChild() const { return fromChild_; }

  // Closes stdin (the end of the session) and waits a while for the exit;
  // then asks, then insists.
  void Stop() {
    if (pid_ <= 0) return;
    if (toChild_ >= 0) ::close(toChild_);
    toChild_ = -1;
    if (!WaitExit(std::chrono::seconds(5))) {
      kill(pid_, SIGTERM);
      if (!WaitExit(std::chrono::seconds(5))) {
        kill(pid_, SIGKILL);
        WaitExit(std::chrono::seconds(5));
      }
    }
    if (fromChild_ >= 0) ::close(fromChild_);
    fromChild_ = -1;
    pid_ = -1;
  }

  // User plus system CPU time the child has used so far, in nanoseconds.
  int64_t CpuNs() const {
    std::ifstream f("/proc/" + std::to_string(pid_) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream rest(stat.substr(close + 2));
    std::string field;
    int64_t utime = 0, stime = 0;
    // Fields 3.. after the name; utime and stime are fields 14 and 15.
    for (int i = 3; i <= 15 && rest >> field; ++i) {
      if (i == 14) utime = std::atoll(field.c_str());
      if (i == 15) stime = std::atoll(field.c_str());
    }
    return (utime + stime) * (1'000'000'000 / sysconf(_SC_CLK_TCK));
  }

  // "VmRSS" or "VmHWM" from /proc/<pid>/status, in KiB.
  long StatusKiB(const char* field) const {
    std::ifstream f("/proc/" + std::to_string(pid_) + "/status");
    std::string line;
    const size_t n = strlen(field);
    while (std::getline(f, line)) {
      if (line.compare(0, n, field) == 0 && line.size() > n && line[n] == ':') return std::atol(line.c_str() + n + 1);
    }
    return -1;
  }

 private:
  bool WaitExit(std::chrono::seconds limit) {
    const auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
      int status = 0;
      pid_t r = waitpid(pid_, &status, WNOHANG);
      if (r == pid_ || (r < 0 && errno == ECHILD)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
  }

  pid_t pid_ = -1;
  int toChild_ = -1;
  int fromChild_ = -1;
};

void WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      pollfd p{fd, POLLOUT, 0};
      ::poll(&p, 1, 1000);
      continue;
    }
    if (n <= 0) Fail("write: %s", strerror(errno));
    data.remove_prefix(static_cast<size_t>(n));
  }
}

// Newline-delimited messages from a descriptor, each read bounded in time.
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) {}

  // The next line, without its line feed; valid until the next Read. The
  // buffers keep their capacity, so large answers cost the driver no fresh
  // memory after the first.
  const std::string& Read(int timeoutMs = 30000) {
    const int64_t deadline = NowNs() + int64_t{timeoutMs} * 1000000;
    for (;;) {
      const size_t nl = buf_.find('\n', scanned_);
      if (nl != std::string::npos) {
        line_.assign(buf_, 0, nl);
        buf_.erase(0, nl + 1);
        scanned_ = 0;
        return line_;
      }
      scanned_ = buf_.size();
      const int64_t left = deadline - NowNs();
      if (left <= 0) Fail("no answer within %d ms", timeoutMs);
      pollfd p{fd_, POLLIN, 0};
      int r = ::poll(&p, 1, static_cast<int>(left / 1000000) + 1);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) continue;
      char chunk[1 << 16];
      ssize_t n = ::read(fd_, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) Fail("the child closed its output");
      buf_.append(chunk, static_cast<size_t>(n));
    }
  }

 private:
  int fd_;
  std::string buf_;
  std::string line_;
  size_t scanned_ = 0;
};

// --- messages --------------------------------------------------------------------

std::string Quote(std::string_view s) { return Json(std::string(s)).dump(); }

const std::string kInitializeParams =
    R"({"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"load_driver","version":"1.0.0"}})";

std::string Request(int64_t id, std::string_view method, std::string_view params) {
  std::string s = R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":")" + std::string(method) + '"';
  if (!params.empty()) s += R"(,"params":)" + std::string(params);
  s += '}';
  return s;
}

std::string ToolCall(int64_t id, std::string_view tool, std::string_view arguments) {
  return Request(id, "tools/call", R"({"name":")" + std::string(tool) + R"(","arguments":)" + std::string(arguments) + "}");
}

const std::string kInitialized = R"({"jsonrpc":"2.0","method":"notifications/initialized"})";

// The text of a tool result, or a failure naming what came back instead.
std::string ToolText(const std::string& response) {
  Json j = Json::parse(response, nullptr, false);
  if (j.is_discarded() || !j.contains("result")) Fail("not a result: %.300s", response.c_str());
  const Json& r = j["result"];
  if (r.value("isError", false)) Fail("tool failed: %.300s", response.c_str());
  return r["content"][0]["text"].get<std::string>();
}

// The text after `label` up to the end of its line.
std::string Field(const std::string& text, const std::string& label) {
  const size_t at = text.find(label);
  if (at == std::string::npos) Fail("no \"%s\" in: %.300s", label.c_str(), text.c_str());
  const size_t start = at + label.size();
  return text.substr(start, text.find('\n', start) - start);
}

// A cheap check done outside the timed span: an answer, not an error.
void CheckAnswer(std::string_view response, bool server) {
  if (!server) return;
  if (response.find("\"result\":") == std::string_view::npos ||
      response.find("\"isError\":true") != std::string_view::npos) {
    Fail("unexpected answer: %.300s", std::string(response.substr(0, 300)).c_str());
  }
}

// Knowledge texts: twenty words from a fixed vocabulary, varied by a small
// generator so the text index sees realistic postings. "zephyr" is not in
// the vocabulary: it marks the few entries a text search should find.
const char* kVocabulary[] = {
    "cache",    "layer",     "design",   "notes",    "eviction", "policy",   "session",  "token",   "index",
    "query",    "replica",   "shard",    "latency",  "budget",   "memory",   "thread",   "worker",  "pool",
    "request",  "response",  "stream",   "buffer",   "socket",   "timeout",  "retry",    "backoff", "schema",
    "migration", "column",   "table",    "journal",  "commit",   "rollback", "snapshot", "lock",    "mutex",
    "queue",    "scheduler", "deadline", "trace",    "metric",   "log",      "alert",    "deploy",  "release",
    "config",   "secret",    "tenant",   "quota",    "limit",    "batch",    "flush",    "compact", "segment",
    "merge",    "cursor",    "page",     "offset",   "checksum", "encoding", "parser",   "lexer",   "grammar",
    "router",   "handler",   "middleware", "client", "server",   "protocol", "header",   "payload", "frame",
};
constexpr size_t kVocabularySize = sizeof kVocabulary / sizeof kVocabulary[0];

std::string KnowledgeText(uint64_t i, bool marked) {
  uint64_t x = i * 6364136223846793005ULL + 1442695040888963407ULL;
  std::string text = "Entry " + std::to_string(i) + ":";
  for (int w = 0; w < 20; ++w) {
    x = x * 6364136223846793005ULL + 1442695040888963407ULL;
    text += ' ';
    text += kVocabulary[(x >> 33) % kVocabularySize];
  }
  if (marked) text += " zephyr";
  return text;
}

// A create_human_task call's arguments: a prompt of the length agents
// usually write.
std::string PromptArguments(int64_t i) {
  return "{\"prompt\":\"Refactor the session cache so that expired entries are evicted in the background "
         "(request " + std::to_string(i) + "), and add tests for stale reads.\"}";
}

// --- stdio sessions ------------------------------------------------------------

struct Target {
  std::string Name;  // "server" or "echo"
  std::string Binary;
  bool Server;
  std::map<std::string, std::string> Env = {};  // beside the data folder and transport
};

std::map<std::string, std::string> WithEnv(std::map<std::string, std::string> env, const Target& t) {
  env.insert(t.Env.begin(), t.Env.end());
  return env;
}

class StdioSession {
 public:
  StdioSession(const Target& target, const std::string& dataDir, const std::string& stderrPath)
      : target_(target),
        child_({target.Binary}, WithEnv({{"COORDINATOR_DATA_DIR", dataDir}, {"TRANSPORT_MODE", "stdio"}}, target),
               stderrPath),
        reader_(child_.fromChild()) {}

  Child& child() { return child_; }

  // initialize, its notification, tools/list: the session is ready.
  void Open() {
    Call("initialize", kInitializeParams);
    // The echo would answer the notification too; it gets none.
    if (target_.Server) WriteAll(child_.toChild(), kInitialized + "\n");
    Call("tools/list", "{}");
  }

  std::string Call(std::string_view method, std::string_view params) {
    const int64_t id = nextId_++;
    WriteAll(child_.toChild(), Request(id, method, params) + "\n");
    return Answer(id);
  }

  std::string Tool(std::string_view tool, std::string_view arguments) {
    const int64_t id = nextId_++;
    WriteAll(child_.toChild(), ToolCall(id, tool, arguments) + "\n");
    std::string response = Answer(id);
    return target_.Server ? ToolText(response) : response;
  }

  // One request in flight at a time; returns the latencies.
  Samples RoundTrips(std::string_view tool, const std::function<std::string(int64_t)>& arguments, int warmup,
                     int count) {
    Samples s;
    for (int i = 0; i < warmup + count; ++i) {
      const int64_t id = nextId_++;
      const std::string line = ToolCall(id, tool, arguments(i)) + "\n";
      const int64_t t0 = NowNs();
      WriteAll(child_.toChild(), line);
      const std::string& response = reader_.Read();
      const int64_t t1 = NowNs();
      CheckAnswer(response, target_.Server);
      if (i >= warmup) s.Add(t1 - t0);
    }
    return s;
  }

  // The same for any request: `params(i)` is the i-th call's params.
  Samples RequestRoundTrips(std::string_view method, const std::function<std::string(int64_t)>& params, int warmup,
                            int count) {
    Samples s;
    for (int i = 0; i < warmup + count; ++i) {
      const std::string line = Request(nextId_++, method, params(i)) + "\n";
      const int64_t t0 = NowNs();
      WriteAll(child_.toChild(), line);
      const std::string& response = reader_.Read();
      const int64_t t1 = NowNs();
      CheckAnswer(response, target_.Server);
      if (i >= warmup) s.Add(t1 - t0);
    }
    return s;
  }

  // `count` calls with up to `window` in flight, for seeding the store.
  void Pipeline(std::string_view tool, const std::function<std::string(int64_t)>& arguments, int64_t count,
                int window = 32) {
    int64_t sent = 0, answered = 0;
    std::string batch;
    while (answered < count) {
      batch.clear();
      while (sent < count && sent - answered < window) {
        batch += ToolCall(nextId_++, tool, arguments(sent)) + "\n";
        ++sent;
      }
      if (!batch.empty()) WriteAll(child_.toChild(), batch);
      CheckAnswer(reader_.Read(), target_.Server);
      ++answered;
    }
  }

  // The latency of one call whose answer may be large.
  int64_t Timed(std::string_view tool, std::string_view arguments, std::string* response = nullptr) {
    const int64_t id = nextId_++;
    const std::string line = ToolCall(id, tool, arguments) + "\n";
    const int64_t t0 = NowNs();
    WriteAll(child_.toChild(), line);
    const std::string& r = reader_.Read(120000);
    const int64_t t1 = NowNs();
    CheckAnswer(r, target_.Server);
    if (response != nullptr) *response = r;
    return t1 - t0;
  }

 private:
  std::string Answer(int64_t id) {
    std::string response = reader_.Read();
    const std::string want = "\"id\":" + std::to_string(id);
    if (response.find(want) == std::string::npos) Fail("answer to %lld expected, got: %.300s", (long long)id, response.c_str());
    return response;
  }

  Target target_;
  Child child_;
  LineReader reader_;
  int64_t nextId_ = 1;
};

// --- HTTP ----------------------------------------------------------------------

int FreePort() {
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) Fail("bind: %s", strerror(errno));
  socklen_t len = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(s);
  return ntohs(a.sin_port);
}

int Connect(int port, int timeoutMs) {
  const int64_t deadline = NowNs() + int64_t{timeoutMs} * 1000000;
  for (;;) {
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
      int one = 1;
      ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      return s;
    }
    ::close(s);
    if (NowNs() > deadline) Fail("cannot connect to 127.0.0.1:%d", port);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

struct HttpResponse {
  int Status = 0;
  std::string SessionId;
  std::string Body;
};

// Parses one response from the front of `in`; nullopt until it is whole.
std::optional<HttpResponse> TakeResponse(std::string& in) {
  const size_t headEnd = in.find("\r\n\r\n");
  if (headEnd == std::string::npos) return std::nullopt;
  const std::string_view head(in.data(), headEnd);
  HttpResponse r;
  if (head.size() < 12) Fail("bad status line");
  r.Status = std::atoi(std::string(head.substr(9, 3)).c_str());
  size_t length = 0;
  size_t pos = head.find("\r\n");
  while (pos != std::string_view::npos && pos < head.size()) {
    const size_t start = pos + 2;
    const size_t end = std::min(head.find("\r\n", start), head.size());
    const std::string_view line = head.substr(start, end - start);
    const size_t colon = line.find(':');
    if (colon != std::string_view::npos) {
      std::string name(line.substr(0, colon));
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      if (name == "content-length") length = std::strtoul(std::string(value).c_str(), nullptr, 10);
      if (name == "mcp-session-id") r.SessionId = value;
      if (name == "transfer-encoding") Fail("chunked answers are not expected");
    }
    pos = end == head.size() ? std::string_view::npos : end;
  }
  if (in.size() < headEnd + 4 + length) return std::nullopt;
  r.Body = in.substr(headEnd + 4, length);
  in.erase(0, headEnd + 4 + length);
  return r;
}

std::string HttpPost(const std::string& sessionId, std::string_view body) {
  std::string s =
      "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
      "Accept: application/json, text/event-stream\r\nMcp-Protocol-Version: 2025-06-18\r\n";
  if (!sessionId.empty()) s += "Mcp-Session-Id: " + sessionId + "\r\n";
  s += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  s += body;
  return s;
}

struct HttpConn {
  int Fd = -1;
  std::string SessionId;
  std::string In;
  int64_t SentAt = 0;
  int64_t NextId = 1;
  bool Busy = false;
};

HttpResponse BlockingExchange(HttpConn& c, std::string_view request) {
  WriteAll(c.Fd, request);
  const int64_t deadline = NowNs() + 30'000'000'000;
  for (;;) {
    if (auto r = TakeResponse(c.In)) return *r;
    pollfd p{c.Fd, POLLIN, 0};
    if (NowNs() > deadline) Fail("no HTTP answer within 30 s");
    if (::poll(&p, 1, 1000) <= 0) continue;
    char buf[1 << 16];
    ssize_t n = ::read(c.Fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) Fail("the server closed the connection");
    c.In.append(buf, static_cast<size_t>(n));
  }
}

// One keep-alive connection carrying one initialized session.
HttpConn OpenHttpSession(int port) {
  HttpConn c;
  c.Fd = Connect(port, 10000);
  HttpResponse init = BlockingExchange(c, HttpPost("", Request(c.NextId++, "initialize", kInitializeParams)));
  if (init.Status != 200 || init.SessionId.empty()) Fail("initialize over HTTP: %d %s", init.Status, init.Body.c_str());
  c.SessionId = init.SessionId;
  HttpResponse note = BlockingExchange(c, HttpPost(c.SessionId, kInitialized));
  if (note.Status != 202 && note.Status != 200) Fail("initialized notification over HTTP: %d", note.Status);
  return c;
}

struct HttpRun {
  double RequestsPerSecond = 0;
  Samples Latency;
  int64_t Answered = 0;       // within the measured window
  int64_t AnsweredTotal = 0;  // warm-up and tail included
  double ServerCpuNs = 0;     // the server's CPU time per answer, over the whole run
};

// Every connection keeps one request in flight for `warmupMs + measureMs`;
// answers that arrive within the measured window count. One epoll thread
// drives all connections, so the driver costs one core at most.
HttpRun DriveHttp(std::vector<HttpConn>& conns, bool server,
                  const std::function<std::string(HttpConn&, int64_t id)>& body, int warmupMs, int measureMs) {
  const int ep = epoll_create1(EPOLL_CLOEXEC);
  for (size_t i = 0; i < conns.size(); ++i) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = i;
    epoll_ctl(ep, EPOLL_CTL_ADD, conns[i].Fd, &ev);
  }
  const int64_t start = NowNs();
  const int64_t measureFrom = start + int64_t{warmupMs} * 1000000;
  const int64_t measureTo = measureFrom + int64_t{measureMs} * 1000000;
  auto send = [&](HttpConn& c) {
    const int64_t id = c.NextId++;
    const std::string req = HttpPost(c.SessionId, body(c, id));
    c.SentAt = NowNs();
    c.Busy = true;
    WriteAll(c.Fd, req);
  };
  for (HttpConn& c : conns) send(c);
  HttpRun run;
  size_t busy = conns.size();
  int64_t lastProgress = NowNs();
  epoll_event events[128];
  char buf[1 << 16];
  while (busy > 0) {
    const int n = epoll_wait(ep, events, 128, 1000);
    const int64_t now = NowNs();
    if (n <= 0) {
      if (now - lastProgress > 30'000'000'000) Fail("HTTP load stalled");
      continue;
    }
    for (int e = 0; e < n; ++e) {
      HttpConn& c = conns[events[e].data.u64];
      ssize_t r = ::read(c.Fd, buf, sizeof buf);
      if (r < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (r <= 0) Fail("the server closed a connection under load");
      c.In.append(buf, static_cast<size_t>(r));
      while (auto resp = TakeResponse(c.In)) {
        const int64_t t = NowNs();
        if (resp->Status != 200) Fail("HTTP %d under load: %.200s", resp->Status, resp->Body.c_str());
        CheckAnswer(resp->Body, server);
        c.Busy = false;
        lastProgress = t;
        ++run.AnsweredTotal;
        if (t >= measureFrom && t <= measureTo) {
          ++run.Answered;
          run.Latency.Add(t - c.SentAt);
        }
        if (t < measureTo) {
          send(c);
        } else {
          --busy;
        }
      }
    }
  }
  ::close(ep);
  run.RequestsPerSecond = static_cast<double>(run.Answered) / (measureMs / 1000.0);
  return run;
}

// --- results ---------------------------------------------------------------------

struct Row {
  std::string Area;
  std::string Measure;
  std::string Result;
  std::string Budget;
  std::string Verdict;  // "meets", "misses" or ""
};

std::string Micros(double ns) {
  char b[64];
  if (std::isnan(ns)) return "n/a";
  if (ns >= 10'000'000) {
    snprintf(b, sizeof b, "%.1f ms", ns / 1e6);
  } else if (ns >= 1'000'000) {
    snprintf(b, sizeof b, "%.2f ms", ns / 1e6);
  } else {
    snprintf(b, sizeof b, "%.1f µs", ns / 1e3);
  }
  return b;
}

std::string Number(double v, const char* fmt = "%.0f") {
  char b[64];
  snprintf(b, sizeof b, fmt, v);
  return b;
}

std::string MiB(long kib) {
  char b[64];
  snprintf(b, sizeof b, "%.1f MiB", kib / 1024.0);
  return b;
}

std::string Verdict(bool ok) { return ok ? "meets" : "misses"; }

struct Report {
  std::vector<Row> Rows;
  void Add(std::string area, std::string measure, std::string result, std::string budget = "",
           std::optional<bool> ok = std::nullopt) {
    Rows.push_back({std::move(area), std::move(measure), std::move(result), std::move(budget),
                    ok ? Verdict(*ok) : std::string()});
    const Row& r = Rows.back();
    if (r.Budget.empty()) {
      Note("%s | %s | %s", r.Area.c_str(), r.Measure.c_str(), r.Result.c_str());
    } else {
      // A budget is printed with its floor (inside the budget's text) and its verdict.
      Note("%s | %s | %s | budget %s | %s", r.Area.c_str(), r.Measure.c_str(), r.Result.c_str(), r.Budget.c_str(),
           r.Verdict.c_str());
    }
  }
};

struct Settings {
  std::string Server, Echo, Out, Micro, Mongo, Notes;
  std::string MongoUri;  // a MongoDB server for the MongoDB store's figures; empty: none
  bool Quick = false;
  std::string Only;  // comma-separated parts to run; empty: all
  std::string Work;  // temporary folder
  bool Runs(const char* part) const { return Only.empty() || ("," + Only + ",").find(std::string(",") + part + ",") != std::string::npos; }
  int ColdStarts() const { return Quick ? 10 : 25; }
  int RoundTrips() const { return Quick ? 2000 : 5000; }
  int HttpMeasureMs() const { return Quick ? 1000 : 2000; }
  int HttpWarmupMs() const { return Quick ? 200 : 500; }
};

std::string FreshDir(const Settings& s, const std::string& name) {
  const std::string dir = s.Work + "/" + name;
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir;
}

// (a) spawn -> initialize answered, and -> first tools/list answered.
struct ColdStart {
  Samples Initialize, ToolsList;
  int64_t FirstInitialize = 0;  // the very first start, which creates the store
};

// One start of `t` in `dir`: the time to the answer to initialize, and to the
// answer to the first tools/list.
std::pair<int64_t, int64_t> StartOnce(const Settings& s, const Target& t, const std::string& dir) {
  const std::string init = Request(1, "initialize", kInitializeParams) + "\n";
  // The echo would answer the notification too; it gets none.
  const std::string list = (t.Server ? kInitialized + "\n" : std::string()) + Request(2, "tools/list", "{}") + "\n";
  const int64_t t0 = NowNs();
  Child child({t.Binary}, {{"COORDINATOR_DATA_DIR", dir}, {"TRANSPORT_MODE", "stdio"}}, s.Work + "/stderr.log");
  LineReader reader(child.fromChild());
  WriteAll(child.toChild(), init);
  reader.Read(10000);
  const int64_t t1 = NowNs();
  WriteAll(child.toChild(), list);
  reader.Read(10000);
  const int64_t t2 = NowNs();
  child.Stop();
  return {t1 - t0, t2 - t0};
}

// The server and the echo start in turn, so both meet the same machine.
void MeasureColdStart(const Settings& s, const Target& server, const Target& echo, ColdStart* cs, ColdStart* floor) {
  const std::string dir = FreshDir(s, "cold");
  cs->FirstInitialize = StartOnce(s, server, dir).first;
  for (int i = 0; i < s.ColdStarts(); ++i) {
    for (const Target* t : {&server, &echo}) {
      ColdStart* into = t->Server ? cs : floor;
      const auto [init, list] = StartOnce(s, *t, dir);
      into->Initialize.Add(init);
      into->ToolsList.Add(list);
    }
  }
}

struct StdioFigures {
  Samples Create, Todo, Query;              // the server
  Samples FloorCreate, FloorTodo, FloorQuery;  // the echo, same lines, interleaved
  double CpuCreate = 0, CpuTodo = 0, CpuQuery = 0;  // the server's CPU time per call
  long IdleKiB = -1, PeakKiB = -1, AfterKiB = -1;
  std::optional<double> BareQueryNs;  // the bare ranked match over the server's own file
};

// A bare ranked FTS5 match for the query's word, straight through the
// library, over the server's own file: the same rows in the index as the
// server holds them. Read-only, beside the running server. The p50 of a
// bounded number of runs, or nothing if the file cannot be read.
std::optional<double> BareRankedMatchNs(const std::string& path) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    sqlite3_close(db);
    return std::nullopt;
  }
  sqlite3_stmt* stmt = nullptr;
  std::optional<double> p50;
  if (sqlite3_prepare_v2(db,
                         "SELECT rowid, text FROM knowledge_text WHERE knowledge_text MATCH '\"zephyr\"' "
                         "ORDER BY bm25(knowledge_text), rowid",
                         -1, &stmt, nullptr) == SQLITE_OK) {
    Samples samples;
    bool ok = true;
    for (int i = 0; i < 2200 && ok; ++i) {
      const int64_t t0 = NowNs();
      int rc;
      while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
      }
      ok = rc == SQLITE_DONE;
      sqlite3_reset(stmt);
      if (i >= 200) samples.Add(NowNs() - t0);  // the first runs warm the page cache
    }
    if (ok) p50 = samples.P50();
  }
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  return p50;
}

// (b) and (d): round trips one in flight, and resident memory around them.
// The echo is driven with the same request lines in alternating rounds, so
// the floor subtracted from each tool's figure was measured beside it.
StdioFigures MeasureStdio(const Settings& s, const Target& server, const Target& echo) {
  StdioFigures f;
  const std::string dataDir = FreshDir(s, "stdio");
  StdioSession session(server, dataDir, s.Work + "/stderr.log");
  StdioSession floor(echo, FreshDir(s, "stdio-echo"), s.Work + "/stderr.log");
  session.Open();
  floor.Open();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  f.IdleKiB = session.child().StatusKiB("VmRSS");

  // The fixture: one agent task with three items, and a small collection in
  // which "zephyr" marks a few entries.
  const std::string human =
      Field(session.Tool("coordinator_create_human_task", R"({"prompt":"Bench fixture"})"), "Task ID: ");
  const std::string created = session.Tool(
      "coordinator_create_agent_task",
      R"({"humanTaskId":)" + Quote(human) +
          R"(,"agentName":"backend","role":"Implements the cache","todos":["one","two","three"]})");
  const std::string agentTask = Field(created, "Task ID: ");
  const std::string listed = session.Tool("coordinator_list_agent_tasks", R"({"humanTaskId":)" + Quote(human) + "}");
  const std::string todo = Json::parse(listed.substr(listed.find('[')))[0]["todos"][1]["id"].get<std::string>();
  session.Pipeline("coordinator_upsert_knowledge", [](int64_t i) {
    return R"({"collection":"bench","text":)" + Quote(KnowledgeText(static_cast<uint64_t>(i), i < 5)) + "}";
  }, 1000);

  struct Tool {
    const char* Name;
    std::function<std::string(int64_t)> Arguments;
    Samples* Server;
    Samples* Floor;
    double* Cpu;
  } tools[] = {
      {"coordinator_create_human_task", [](int64_t i) { return PromptArguments(i); }, &f.Create, &f.FloorCreate,
       &f.CpuCreate},
      {"coordinator_update_todo_status",
       [&](int64_t i) {
         return R"({"agentTaskId":)" + Quote(agentTask) + R"(,"todoId":)" + Quote(todo) + R"(,"status":")" +
                (i % 2 == 0 ? "in_progress" : "pending") + R"("})";
       },
       &f.Todo, &f.FloorTodo, &f.CpuTodo},
      {"coordinator_query_knowledge", [](int64_t) { return std::string(R"({"collection":"bench","query":"zephyr"})"); },
       &f.Query, &f.FloorQuery, &f.CpuQuery},
  };
  const int rounds = 10;
  const int perRound = s.RoundTrips() / rounds;
  for (Tool& t : tools) {
    int64_t cpuNs = 0, calls = 0;
    for (int r = 0; r < rounds; ++r) {
      // The first round of each warms up and is not counted.
      const int warmup = r == 0 ? perRound / 5 : 0;
      Samples e = floor.RoundTrips(t.Name, t.Arguments, warmup, perRound);
      const int64_t cpu0 = session.child().CpuNs();
      Samples v = session.RoundTrips(t.Name, t.Arguments, warmup, perRound);
      cpuNs += session.child().CpuNs() - cpu0;
      calls += warmup + perRound;
      t.Floor->Ns.insert(t.Floor->Ns.end(), e.Ns.begin(), e.Ns.end());
      t.Server->Ns.insert(t.Server->Ns.end(), v.Ns.begin(), v.Ns.end());
    }
    *t.Cpu = static_cast<double>(cpuNs) / static_cast<double>(std::max<int64_t>(1, calls));
  }
  f.BareQueryNs = BareRankedMatchNs(dataDir + "/coordinator_db.sqlite3");
  f.PeakKiB = session.child().StatusKiB("VmHWM");
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  f.AfterKiB = session.child().StatusKiB("VmRSS");
  return f;
}

struct HttpFigures {
  std::map<int, HttpRun> Write, Read;
  long IdleKiB = -1, PeakKiB = -1;
};

// (c) HTTP over keep-alive connections, one session on each.
HttpFigures MeasureHttp(const Settings& s, const Target& t) {
  HttpFigures f;
  const int port = FreePort();
  const std::string dir = FreshDir(s, t.Name + "-http");
  std::unique_ptr<Child> child;
  if (t.Server) {
    child = std::make_unique<Child>(std::vector<std::string>{t.Binary},
                                    std::map<std::string, std::string>{{"COORDINATOR_DATA_DIR", dir},
                                                                       {"TRANSPORT_MODE", "http"},
                                                                       {"MCP_PORT", std::to_string(port)}},
                                    s.Work + "/stderr.log");
  } else {
    child = std::make_unique<Child>(std::vector<std::string>{t.Binary, "http", std::to_string(port)},
                                    std::map<std::string, std::string>{}, s.Work + "/stderr.log");
  }
  {
    HttpConn probe = OpenHttpSession(port);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    f.IdleKiB = child->StatusKiB("VmRSS");
    // The read tool's collection, with a few marked entries.
    for (int i = 0; i < 200; ++i) {
      HttpResponse r = BlockingExchange(
          probe, HttpPost(probe.SessionId,
                          ToolCall(probe.NextId++, "coordinator_upsert_knowledge",
                                   R"({"collection":"bench","text":)" + Quote(KnowledgeText(i, i < 5)) + "}")));
      if (r.Status != 200) Fail("seeding over HTTP: %d", r.Status);
      CheckAnswer(r.Body, t.Server);
    }
    ::close(probe.Fd);
  }
  for (int sessions : {1, 16, 64}) {
    std::vector<HttpConn> conns;
    for (int i = 0; i < sessions; ++i) conns.push_back(OpenHttpSession(port));
    int64_t cpu0 = child->CpuNs();
    f.Write[sessions] = DriveHttp(conns, t.Server, [](HttpConn&, int64_t id) {
      return ToolCall(id, "coordinator_create_human_task", PromptArguments(id));
    }, s.HttpWarmupMs(), s.HttpMeasureMs());
    int64_t cpu1 = child->CpuNs();
    f.Write[sessions].ServerCpuNs = static_cast<double>(cpu1 - cpu0) / std::max<int64_t>(1, f.Write[sessions].AnsweredTotal);
    f.Read[sessions] = DriveHttp(conns, t.Server, [](HttpConn&, int64_t id) {
      return ToolCall(id, "coordinator_query_knowledge", R"({"collection":"bench","query":"zephyr"})");
    }, s.HttpWarmupMs(), s.HttpMeasureMs());
    const int64_t cpu2 = child->CpuNs();
    f.Read[sessions].ServerCpuNs = static_cast<double>(cpu2 - cpu1) / std::max<int64_t>(1, f.Read[sessions].AnsweredTotal);
    for (HttpConn& c : conns) ::close(c.Fd);
  }
  f.PeakKiB = child->StatusKiB("VmHWM");
  return f;
}

// Only the write load whose tail the store's commits and checkpoints decide:
// 16 sessions creating human tasks, over a longer window than the report's,
// the tail spelled out on stderr. For comparing store changes run in turn in
// the same minutes (`--only http-writes`); writes no report.
void MeasureHttpWrites(const Settings& s, const Target& t) {
  const int port = FreePort();
  Child child({t.Binary},
              {{"COORDINATOR_DATA_DIR", FreshDir(s, "http-writes")},
               {"TRANSPORT_MODE", "http"},
               {"MCP_PORT", std::to_string(port)}},
              s.Work + "/stderr.log");
  std::vector<HttpConn> conns;
  for (int i = 0; i < 16; ++i) conns.push_back(OpenHttpSession(port));
  const int64_t cpu0 = child.CpuNs();
  HttpRun w = DriveHttp(conns, t.Server, [](HttpConn&, int64_t id) {
    return ToolCall(id, "coordinator_create_human_task", PromptArguments(id));
  }, s.HttpWarmupMs(), s.Quick ? 3000 : 10000);
  const double cpu = static_cast<double>(child.CpuNs() - cpu0) / std::max<int64_t>(1, w.AnsweredTotal);
  for (HttpConn& c : conns) ::close(c.Fd);
  kill(child.pid(), SIGTERM);  // an HTTP server does not end with its stdin
  child.Stop();
  const double p50 = w.Latency.P50(), p99 = w.Latency.P99();
  fprintf(stderr,
          "http-writes, 16 sessions: %lld answered, %s req/s; p50 %s, p90 %s, p99 %s (%.1fx p50), p99.9 %s, "
          "max %s; server CPU per request %s\n",
          static_cast<long long>(w.Answered), Number(w.RequestsPerSecond).c_str(), Micros(p50).c_str(),
          Micros(w.Latency.Percentile(90)).c_str(), Micros(p99).c_str(), p50 > 0 ? p99 / p50 : 0.0,
          Micros(w.Latency.Percentile(99.9)).c_str(), Micros(w.Latency.Percentile(100)).c_str(), Micros(cpu).c_str());
}

// (e) scale: the listings and the knowledge queries at 1k, 10k and 100k.
struct ScaleLevel {
  int64_t Size = 0;
  Samples List, Hit, Miss, Create, Todo;
  size_t ListBytes = 0;
};

std::vector<ScaleLevel> MeasureScale(const Settings& s, const Target& t, long* peakKiB, double* seedRate) {
  std::vector<ScaleLevel> levels;
  StdioSession session(t, FreshDir(s, "scale"), s.Work + "/stderr.log");
  session.Open();
  const std::string human =
      Field(session.Tool("coordinator_create_human_task", R"({"prompt":"Scale fixture"})"), "Task ID: ");
  const std::string agentTask = Field(
      session.Tool("coordinator_create_agent_task",
                   R"({"humanTaskId":)" + Quote(human) + R"(,"agentName":"backend","role":"r","todos":["a","b"]})"),
      "Task ID: ");
  const std::string listed = session.Tool("coordinator_list_agent_tasks", "{}");
  const std::string todo = Json::parse(listed.substr(listed.find('[')))[0]["todos"][0]["id"].get<std::string>();
  int64_t humanTasks = 1, entries = 0;
  int64_t seeded = 0, seedNs = 0;
  std::vector<int64_t> sizes = {1000, 10000};
  if (!s.Quick) sizes.push_back(100000);
  for (int64_t size : sizes) {
    const int64_t t0 = NowNs();
    const int64_t moreTasks = size - humanTasks;
    session.Pipeline("coordinator_create_human_task", [&](int64_t i) {
      return PromptArguments(humanTasks + i);
    }, moreTasks);
    humanTasks = size;
    const int64_t moreEntries = size - entries;
    session.Pipeline("coordinator_upsert_knowledge", [&](int64_t i) {
      const int64_t n = entries + i;
      return R"({"collection":"scale","text":)" + Quote(KnowledgeText(static_cast<uint64_t>(n), n < 5)) + "}";
    }, moreEntries);
    entries = size;
    seeded += moreTasks + moreEntries;
    seedNs += NowNs() - t0;
    Note("scale: %lld human tasks, %lld entries", (long long)humanTasks, (long long)entries);

    ScaleLevel level;
    level.Size = size;
    const int listCalls = size >= 100000 ? 5 : size >= 10000 ? 15 : 50;
    for (int i = 0; i < listCalls + 1; ++i) {
      std::string response;
      const int64_t ns = session.Timed("coordinator_list_human_tasks", "{}", &response);
      if (i > 0) level.List.Add(ns);  // the first call warms the page cache
      level.ListBytes = response.size();
    }
    for (int i = 0; i < 550; ++i) {
      const int64_t ns = session.Timed("coordinator_query_knowledge", R"({"collection":"scale","query":"zephyr"})");
      if (i >= 50) level.Hit.Add(ns);
    }
    const int missCalls = size >= 100000 ? 5 : size >= 10000 ? 20 : 100;
    for (int i = 0; i < missCalls + 1; ++i) {
      const int64_t ns = session.Timed("coordinator_query_knowledge", R"({"collection":"scale","query":"qqxj zzvw"})");
      if (i > 0) level.Miss.Add(ns);
    }
    // Calls whose cost must not follow the board's size. The human tasks
    // created here are counted toward the next level.
    level.Create = session.RoundTrips("coordinator_create_human_task", [](int64_t i) {
      return R"({"prompt":"Flatness probe )" + std::to_string(i) + R"("})";
    }, 50, 500);
    humanTasks += 550;
    level.Todo = session.RoundTrips("coordinator_update_todo_status", [&](int64_t i) {
      return R"({"agentTaskId":)" + Quote(agentTask) + R"(,"todoId":)" + Quote(todo) + R"(,"status":")" +
             (i % 2 == 0 ? "in_progress" : "pending") + R"("})";
    }, 50, 500);
    levels.push_back(std::move(level));
  }
  *peakKiB = session.child().StatusKiB("VmHWM");
  *seedRate = seedNs > 0 ? static_cast<double>(seeded) / (static_cast<double>(seedNs) / 1e9) : 0;
  return levels;
}

// --- the MongoDB store -------------------------------------------------------------
// The server on the MongoDB store (one database per run on the server named
// by --mongo-uri, on loopback), beside a bare libmongoc loop that sends the
// same commands the store sends for each call: the insert of a human task
// and of its history event, the find of one by its id, the find of them
// all. The bare loop is what the
// call cannot avoid; what the server adds above it and the echo floor is ours.

struct MongoFigures {
  Samples Create, Get, List;             // the server over stdio
  Samples FloorCreate, FloorGet, FloorList;  // the echo, same lines, interleaved
  Samples BareInsert, BareFind, BareList;    // bare libmongoc, one client
  HttpRun HttpWrite, HttpRead;               // 16 sessions
  HttpRun EchoHttp;                          // the echo's 16 sessions, same run
};

constexpr int kMongoListed = 100;  // human tasks in the listing

// A human task's document as the store writes it.
void AppendBareHumanTask(bson_t* doc, int64_t i) {
  const std::string id = "bare-" + std::to_string(i) + "-" + std::to_string(NowNs());
  const std::string prompt = Json::parse(PromptArguments(i))["prompt"].get<std::string>();
  const int64_t ms = static_cast<int64_t>(time(nullptr)) * 1000;
  BSON_APPEND_UTF8(doc, "taskId", id.c_str());
  BSON_APPEND_UTF8(doc, "prompt", prompt.c_str());
  BSON_APPEND_DATE_TIME(doc, "createdAt", ms);
  BSON_APPEND_DATE_TIME(doc, "updatedAt", ms);
  BSON_APPEND_UTF8(doc, "status", "pending");
}

// Its history event, as the store writes it after the task.
void AppendBareCreatedEvent(bson_t* doc, const char* taskId) {
  bson_oid_t oid;
  bson_oid_init(&oid, nullptr);
  BSON_APPEND_OID(doc, "_id", &oid);
  BSON_APPEND_DATE_TIME(doc, "at", static_cast<int64_t>(time(nullptr)) * 1000);
  BSON_APPEND_UTF8(doc, "taskId", taskId);
  BSON_APPEND_UTF8(doc, "kind", "created");
  BSON_APPEND_UTF8(doc, "newValue", "pending");
  BSON_APPEND_UTF8(doc, "origin", "bare");
}

struct BareMongo {
  mongoc_client_t* Client = nullptr;
  mongoc_collection_t* Tasks = nullptr;
  mongoc_collection_t* Events = nullptr;
  std::vector<std::string> Ids;
  ~BareMongo() {
    if (Events != nullptr) mongoc_collection_destroy(Events);
    if (Tasks != nullptr) mongoc_collection_destroy(Tasks);
    if (Client != nullptr) mongoc_client_destroy(Client);
  }
};

// The task and its event, as the store's create sends them: two inserts.
int64_t BareInsert(BareMongo& m, int64_t i) {
  bson_t* doc = bson_new();
  AppendBareHumanTask(doc, i);
  bson_iter_t it;
  if (bson_iter_init_find(&it, doc, "taskId")) m.Ids.emplace_back(bson_iter_utf8(&it, nullptr));
  bson_t* opts = BCON_NEW("validate", BCON_BOOL(false));
  bson_error_t error;
  const int64_t t0 = NowNs();
  bool ok = mongoc_collection_insert_one(m.Tasks, doc, opts, nullptr, &error);
  if (ok) {
    bson_t* event = bson_new();
    AppendBareCreatedEvent(event, m.Ids.back().c_str());
    ok = mongoc_collection_insert_one(m.Events, event, opts, nullptr, &error);
    bson_destroy(event);
  }
  const int64_t t1 = NowNs();
  bson_destroy(opts);
  bson_destroy(doc);
  if (!ok) Fail("bare insert: %s", error.message);
  return t1 - t0;
}

// A find and a read of every document it returns; the number read.
int64_t BareFind(BareMongo& m, const bson_t* filter, const bson_t* opts, int64_t* read) {
  const int64_t t0 = NowNs();
  mongoc_cursor_t* cursor = mongoc_collection_find_with_opts(m.Tasks, filter, opts, nullptr);
  const bson_t* doc = nullptr;
  int64_t n = 0;
  while (mongoc_cursor_next(cursor, &doc)) ++n;
  bson_error_t error;
  const bool failed = mongoc_cursor_error(cursor, &error);
  mongoc_cursor_destroy(cursor);
  const int64_t t1 = NowNs();
  if (failed) Fail("bare find: %s", error.message);
  *read = n;
  return t1 - t0;
}

void MeasureBareMongo(const std::string& uri, const std::string& database, int rounds, MongoFigures* f) {
  BareMongo m;
  m.Client = mongoc_client_new(uri.c_str());
  if (m.Client == nullptr) Fail("bad MongoDB URI %s", uri.c_str());
  m.Tasks = mongoc_client_get_collection(m.Client, database.c_str(), "human_tasks");
  m.Events = mongoc_client_get_collection(m.Client, database.c_str(), "task_events");
  {
    // The store's unique index on the id, so inserts pay for it here too.
    bson_t* keys = BCON_NEW("taskId", BCON_INT32(1));
    bson_t* cmd = BCON_NEW("createIndexes", BCON_UTF8("human_tasks"), "indexes", "[", "{", "key", BCON_DOCUMENT(keys),
                           "name", BCON_UTF8("taskId_1"), "unique", BCON_BOOL(true), "}", "]");
    bson_error_t error;
    if (!mongoc_client_command_simple(m.Client, database.c_str(), cmd, nullptr, nullptr, &error)) {
      Fail("bare index: %s", error.message);
    }
    bson_destroy(cmd);
    bson_destroy(keys);
    // And the history's index on the task and time.
    keys = BCON_NEW("taskId", BCON_INT32(1), "at", BCON_INT32(-1), "_id", BCON_INT32(-1));
    cmd = BCON_NEW("createIndexes", BCON_UTF8("task_events"), "indexes", "[", "{", "key", BCON_DOCUMENT(keys), "name",
                   BCON_UTF8("taskId_1_at_-1__id_-1"), "}", "]");
    if (!mongoc_client_command_simple(m.Client, database.c_str(), cmd, nullptr, nullptr, &error)) {
      Fail("bare history index: %s", error.message);
    }
    bson_destroy(cmd);
    bson_destroy(keys);
  }
  for (int64_t i = 0; i < kMongoListed; ++i) BareInsert(m, i);
  bson_t* all = bson_new();
  int64_t read = 0;
  for (int i = 0; i < rounds + rounds / 5; ++i) {
    const int64_t ns = BareFind(m, all, nullptr, &read);
    if (i >= rounds / 5) f->BareList.Add(ns);
  }
  if (read != kMongoListed) Fail("bare listing read %lld documents", static_cast<long long>(read));
  bson_t* one = BCON_NEW("limit", BCON_INT64(1), "singleBatch", BCON_BOOL(true));
  for (int i = 0; i < rounds + rounds / 5; ++i) {
    bson_t* filter = BCON_NEW("taskId", BCON_UTF8(m.Ids[static_cast<size_t>(i) % m.Ids.size()].c_str()));
    const int64_t ns = BareFind(m, filter, one, &read);
    bson_destroy(filter);
    if (read != 1) Fail("bare find by id read %lld documents", static_cast<long long>(read));
    if (i >= rounds / 5) f->BareFind.Add(ns);
  }
  for (int i = 0; i < rounds + rounds / 5; ++i) {
    const int64_t ns = BareInsert(m, kMongoListed + i);
    if (i >= rounds / 5) f->BareInsert.Add(ns);
  }
  bson_destroy(one);
  bson_destroy(all);
  bson_error_t error;
  mongoc_database_t* db = mongoc_client_get_database(m.Client, database.c_str());
  mongoc_database_drop(db, &error);
  mongoc_database_destroy(db);
}

void DropMongoDatabase(const std::string& uri, const std::string& database) {
  mongoc_client_t* client = mongoc_client_new(uri.c_str());
  if (client == nullptr) return;
  mongoc_database_t* db = mongoc_client_get_database(client, database.c_str());
  bson_error_t error;
  mongoc_database_drop(db, &error);
  mongoc_database_destroy(db);
  mongoc_client_destroy(client);
}

MongoFigures MeasureMongoStore(const Settings& s, const Target& server, const Target& echo) {
  MongoFigures f;
  const std::string prefix = "qcbench" + std::to_string(getpid());
  Target mongo = server;
  mongo.Env = {{"MONGODB_URI", s.MongoUri}, {"MONGODB_DATABASE", prefix + "stdio"}};
  const int rounds = s.Quick ? 300 : 1000;
  // The bare loop once before the server's calls, its figures dropped: the
  // database server (mongo-java-server compiles its hot paths as it runs)
  // is then as warm for the server's calls as for the bare loop after them.
  {
    MongoFigures warmup;
    MeasureBareMongo(s.MongoUri, prefix + "warmup", rounds, &warmup);
  }
  // The tasks are made by a first process: the server offers the tasks it
  // found at start-up as resources.
  std::vector<std::string> ids;
  {
    StdioSession seeding(mongo, FreshDir(s, "mongo-seed"), s.Work + "/stderr.log");
    seeding.Open();
    for (int i = 0; i < kMongoListed; ++i) {
      ids.push_back(Field(seeding.Tool("coordinator_create_human_task", PromptArguments(i)), "Task ID: "));
    }
  }
  {
    StdioSession session(mongo, FreshDir(s, "mongo-stdio"), s.Work + "/stderr.log");
    StdioSession floor(echo, FreshDir(s, "mongo-stdio-echo"), s.Work + "/stderr.log");
    session.Open();
    floor.Open();
    auto readParams = [&](int64_t i) {
      return R"({"uri":)" + Quote("quorvane://task/human/" + ids[static_cast<size_t>(i) % ids.size()]) + "}";
    };
    auto createArgs = [](int64_t i) { return PromptArguments(kMongoListed + i); };
    auto listArgs = [](int64_t) { return std::string("{}"); };
    const int perRound = rounds / 5;
    for (int r = 0; r < 5; ++r) {
      const int warmup = r == 0 ? perRound / 5 : 0;
      Samples a = floor.RoundTrips("coordinator_list_human_tasks", listArgs, warmup, perRound);
      Samples b = session.RoundTrips("coordinator_list_human_tasks", listArgs, warmup, perRound);
      f.FloorList.Ns.insert(f.FloorList.Ns.end(), a.Ns.begin(), a.Ns.end());
      f.List.Ns.insert(f.List.Ns.end(), b.Ns.begin(), b.Ns.end());
    }
    for (int r = 0; r < 5; ++r) {
      const int warmup = r == 0 ? perRound / 5 : 0;
      Samples a = floor.RequestRoundTrips("resources/read", readParams, warmup, perRound);
      Samples b = session.RequestRoundTrips("resources/read", readParams, warmup, perRound);
      f.FloorGet.Ns.insert(f.FloorGet.Ns.end(), a.Ns.begin(), a.Ns.end());
      f.Get.Ns.insert(f.Get.Ns.end(), b.Ns.begin(), b.Ns.end());
    }
    for (int r = 0; r < 5; ++r) {
      const int warmup = r == 0 ? perRound / 5 : 0;
      Samples a = floor.RoundTrips("coordinator_create_human_task", createArgs, warmup, perRound);
      Samples b = session.RoundTrips("coordinator_create_human_task", createArgs, warmup, perRound);
      f.FloorCreate.Ns.insert(f.FloorCreate.Ns.end(), a.Ns.begin(), a.Ns.end());
      f.Create.Ns.insert(f.Create.Ns.end(), b.Ns.begin(), b.Ns.end());
    }
  }
  MeasureBareMongo(s.MongoUri, prefix + "bare", rounds, &f);

  // HTTP, 16 sessions, on the same database: creates, then reads of one of
  // the first tasks by its id.
  {
    const int port = FreePort();
    Child child({server.Binary},
                {{"COORDINATOR_DATA_DIR", FreshDir(s, "mongo-http")},
                 {"TRANSPORT_MODE", "http"},
                 {"MCP_PORT", std::to_string(port)},
                 {"MONGODB_URI", s.MongoUri},
                 {"MONGODB_DATABASE", prefix + "stdio"}},
                s.Work + "/stderr.log");
    std::vector<HttpConn> conns;
    for (int i = 0; i < 16; ++i) conns.push_back(OpenHttpSession(port));
    const std::string readParams = R"({"uri":)" + Quote("quorvane://task/human/" + ids.front()) + "}";
    f.HttpWrite = DriveHttp(conns, true, [](HttpConn&, int64_t n) {
      return ToolCall(n, "coordinator_create_human_task", PromptArguments(n));
    }, s.HttpWarmupMs(), s.HttpMeasureMs());
    f.HttpRead = DriveHttp(conns, true, [&](HttpConn&, int64_t n) {
      return Request(n, "resources/read", readParams);
    }, s.HttpWarmupMs(), s.HttpMeasureMs());
    for (HttpConn& c : conns) ::close(c.Fd);
    kill(child.pid(), SIGTERM);
    child.Stop();
  }
  DropMongoDatabase(s.MongoUri, prefix + "stdio");
  return f;
}

void AddMongoStore(Report& report, MongoFigures& f) {
  struct Line {
    const char* What;
    Samples* Server;
    Samples* Floor;
    Samples* Bare;
    const char* BareWhat;
  } lines[] = {
      {"coordinator_create_human_task (insert of the task and its event)", &f.Create, &f.FloorCreate, &f.BareInsert,
       "insert_one of both"},
      {"resources/read of a human task (find by id)", &f.Get, &f.FloorGet, &f.BareFind, "find, limit 1"},
      {"coordinator_list_human_tasks, 100 tasks (find all)", &f.List, &f.FloorList, &f.BareList, "find, all read"},
  };
  for (Line& l : lines) {
    const double ours = l.Server->P50() - l.Floor->P50() - l.Bare->P50();
    report.Add("MongoDB store", std::string("stdio ") + l.What + ": p50 / p99 (echo floor p50; bare libmongoc " +
                                    l.BareWhat + " p50)",
               Micros(l.Server->P50()) + " / " + Micros(l.Server->P99()) + " (" + Micros(l.Floor->P50()) + "; " +
                   Micros(l.Bare->P50()) + ")");
    report.Add("MongoDB store", std::string("stdio ") + l.What + ": ours per call = p50 − echo floor − bare loop",
               Micros(ours), "≤ 20 µs", ours <= 20e3);
  }
  report.Add("MongoDB store", "HTTP 16 sessions: coordinator_create_human_task req/s, p50 / p99",
             Number(f.HttpWrite.RequestsPerSecond) + " req/s, " + Micros(f.HttpWrite.Latency.P50()) + " / " +
                 Micros(f.HttpWrite.Latency.P99()));
  report.Add("MongoDB store", "HTTP 16 sessions: resources/read of a human task req/s, p50 / p99",
             Number(f.HttpRead.RequestsPerSecond) + " req/s, " + Micros(f.HttpRead.Latency.P50()) + " / " +
                 Micros(f.HttpRead.Latency.P99()));
}

// --- the report ------------------------------------------------------------------

std::string CpuModel() {
  std::ifstream f("/proc/cpuinfo");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("model name", 0) == 0) return line.substr(line.find(':') + 2);
  }
  return "unknown";
}

// The first three fields of /proc/loadavg: how busy the machine was.
std::string LoadAverage() {
  std::ifstream f("/proc/loadavg");
  std::string a, b, c;
  f >> a >> b >> c;
  return a + " " + b + " " + c;
}

std::string Today() {
  char b[64];
  const time_t now = time(nullptr);
  struct tm tm {};
  gmtime_r(&now, &tm);
  strftime(b, sizeof b, "%Y-%m-%d %H:%M UTC", &tm);
  return b;
}

// The figures of bench/mongo_concurrency.py: 64 calls at once against a
// mock deployment that answers each request 50 ms after it arrived.
void AddMongo(Report& report, const std::string& path) {
  std::ifstream f(path);
  if (!f) return;
  Json j = Json::parse(f, nullptr, false);
  if (j.is_discarded() || !j.contains("round_trips")) return;
  const double trips = j.value("round_trips", 0.0);
  report.Add("MongoDB", "mock answering after " + Number(j.value("delay_ms", 0.0)) + " ms: " +
                            std::to_string(j.value("calls", 0)) + " concurrent calls, wall time in round trips (median of " +
                            std::to_string(j.value("runs", 0)) + ")",
             Number(trips, "%.1f") + " round trips (" + Micros(j.value("wall_ms", 0.0) * 1e6) + "; at most " +
                 std::to_string(j.value("most_waiting", 0)) + " requests waiting at once)",
             "≤ 3 round trips", trips <= 3);
}

double RealTimeNs(const Json& b) {
  const std::string unit = b.value("time_unit", "ns");
  const double scale = unit == "ns" ? 1 : unit == "us" ? 1e3 : unit == "ms" ? 1e6 : 1e9;
  return b.value("real_time", 0.0) * scale;
}

// One micro benchmark's time per operation from the same run, for a budget
// stated against it; nullopt when the run has no such row.
std::optional<double> MicroNs(const std::string& path, const std::string& name) {
  if (path.empty()) return std::nullopt;
  std::ifstream f(path);
  Json j = Json::parse(f, nullptr, false);
  if (j.is_discarded() || !j.contains("benchmarks")) return std::nullopt;
  for (const Json& b : j["benchmarks"]) {
    if (b.value("run_type", "iteration") == "iteration" && b.value("name", "") == "BM_" + name &&
        !b.value("error_occurred", false)) {
      return RealTimeNs(b);
    }
  }
  return std::nullopt;
}

void AddMicro(Report& report, const std::string& path) {
  std::ifstream f(path);
  if (!f) return;
  Json j = Json::parse(f, nullptr, false);
  if (j.is_discarded() || !j.contains("benchmarks")) return;
  // Per-operation times by name, for the rows that compare two of them.
  std::map<std::string, double> byName;
  for (const Json& b : j["benchmarks"]) {
    if (b.value("run_type", "iteration") != "iteration") continue;
    if (b.contains("error_occurred") && b["error_occurred"].get<bool>()) {
      report.Add("micro", b.value("name", "?"), "error: " + b.value("error_message", std::string()));
      continue;
    }
    const double t = RealTimeNs(b);
    std::string name = b.value("name", "?");
    if (name.rfind("BM_", 0) == 0) name = name.substr(3);
    if (b.contains("label") && !b["label"].get<std::string>().empty()) name += " (" + b["label"].get<std::string>() + ")";
    report.Add("micro", name, Micros(t) + " per op");
    byName[name] = t;
  }
  auto store = byName.find("Store_QueryTextManyHits/10000");
  auto bare = byName.find("BareSqlite_TextMatchManyHits/10000");
  if (store != byName.end() && bare != byName.end() && bare->second > 0) {
    const double ratio = store->second / bare->second;
    report.Add("text search", "1000 hits of 10k entries, limit 5: the store's query / a bare FTS5 ORDER BY rank LIMIT 5",
               Micros(store->second) + " / " + Micros(bare->second) + " (" + Number(ratio, "%.2f") + "x)", "≤ 2x",
               ratio <= 2);
  }
}

// What the kernel charges for entering and leaving it, and for one of the
// file-lock calls SQLite makes several times per transaction. On a virtual
// machine both can cost ten times what they do on bare metal, and every
// figure above the floor is mostly made of them.
struct SyscallCost {
  double PlainNs = 0;
  double LockPairNs = 0;
};

SyscallCost MeasureSyscallCost(const std::string& dir) {
  SyscallCost cost;
  constexpr int kRounds = 20000;
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kRounds; ++i) syscall(SYS_getppid);
  cost.PlainNs = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count() / kRounds;
  const std::string path = dir + "/lock-probe";
  const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return cost;
  struct flock lock {};
  lock.l_whence = SEEK_SET;
  lock.l_start = 100;
  lock.l_len = 1;
  start = std::chrono::steady_clock::now();
  for (int i = 0; i < kRounds; ++i) {
    lock.l_type = F_RDLCK;
    fcntl(fd, F_SETLK, &lock);
    lock.l_type = F_UNLCK;
    fcntl(fd, F_SETLK, &lock);
  }
  cost.LockPairNs = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count() / kRounds;
  close(fd);
  unlink(path.c_str());
  return cost;
}

void WriteReport(const Settings& s, const Report& report, const std::string& commit, const std::string& loadBefore) {
  std::ostringstream out;
  out << "# Benchmark results\n\n";
  out << "Generated by `scripts/bench" << (s.Quick ? " --quick" : "") << "` (Release build, embedded store in a "
      << "temporary folder, everything on 127.0.0.1). Do not edit by hand.\n\n";
  out << "- Date: " << Today() << "\n";
  out << "- Machine: " << std::thread::hardware_concurrency() << " CPUs (nproc), " << CpuModel() << "\n";
  struct utsname u {};
  if (uname(&u) == 0) out << "- Kernel: " << u.sysname << " " << u.release << "\n";
  if (!commit.empty()) out << "- Commit: " << commit << "\n";
  const SyscallCost cost = MeasureSyscallCost(s.Work);
  char costText[160];
  snprintf(costText, sizeof costText, "%.0f ns for a bare system call (getppid), %.0f ns for a file lock taken and given back (fcntl)",
           cost.PlainNs, cost.LockPairNs);
  out << "- Kernel entry: " << costText
      << ". A write tool makes about 15 system calls per call (SQLite's WAL commit alone takes 10), the echo floor 3.\n";
  out << "- Load average (1, 5, 15 min) when the whole-process run began: " << loadBefore
      << "; when it ended: " << LoadAverage()
      << ". The machine is shared: other work running at the same time shows in every figure.\n";
  out << "- Stdio figures are one request in flight; \"net\" is the server's p50 minus the echo floor's p50. "
         "HTTP figures are one keep-alive connection per session, each with one request in flight, "
         "driven from one thread (so the driver itself takes up to one of the cores). Micro figures are "
         "wall time per operation on one thread.\n\n";
  out << "| Area | Measure | Result | Budget | Verdict |\n";
  out << "|---|---|---|---|---|\n";
  for (const Row& r : report.Rows) {
    out << "| " << r.Area << " | " << r.Measure << " | " << r.Result << " | " << (r.Budget.empty() ? "—" : r.Budget)
        << " | " << (r.Verdict.empty() ? "—" : r.Verdict) << " |\n";
  }
  // The closing note: what the changes behind these figures bought, measured
  // where a run on a shared machine cannot show it (instruction counts).
  if (!s.Notes.empty()) {
    std::ifstream notes(s.Notes);
    if (notes) out << "\n" << notes.rdbuf();
  }
  std::ofstream f(s.Out);
  f << out.str();
  if (!f) Fail("cannot write %s", s.Out.c_str());
}

void Run(Settings& s, const std::string& commit) {
  const std::string loadBefore = LoadAverage();
  const Target server{"server", s.Server, true};
  const Target echo{"echo", s.Echo, false};
  if (s.Only == "http-writes") {
    MeasureHttpWrites(s, server);
    return;
  }
  Report report;

  if (s.Runs("cold")) {
  Note("cold start");
  ColdStart cs, ecs;
  MeasureColdStart(s, server, echo, &cs, &ecs);
  report.Add("cold start",
             "spawn → initialize answered (p50 of " + std::to_string(s.ColdStarts()) + "; floor " +
                 Micros(ecs.Initialize.P50()) + ")",
             Micros(cs.Initialize.P50()), "≤ 10 ms", cs.Initialize.P50() <= 10e6);
  report.Add("cold start", "spawn → initialize answered, above the floor (p50)",
             Micros(cs.Initialize.P50() - ecs.Initialize.P50()));
  report.Add("cold start", "spawn → initialize answered (worst)", Micros(cs.Initialize.Percentile(100)));
  report.Add("cold start", "spawn → first tools/list answered (p50)", Micros(cs.ToolsList.P50()));
  report.Add("cold start", "first start ever, creating the store file → initialize", Micros(cs.FirstInitialize));
  report.Add("floor", "echo: spawn → first line answered (p50)", Micros(ecs.Initialize.P50()));
  }
  if (s.Runs("stdio")) {
  Note("stdio round trips");
  StdioFigures sf = MeasureStdio(s, server, echo);
  struct StdioTool {
    const char* Name;
    ::Samples* Samples;
    ::Samples* Floor;
    double* Cpu;
    const char* StoreFloor;  // the bare SQLite work the call cannot avoid, measured in this run
    std::optional<double> StoreFloorNs;
    const char* StoreCall;  // the store's own call for the tool, on one thread in a loop
  } stdioTools[] = {
      {"coordinator_create_human_task (write)", &sf.Create, &sf.FloorCreate, &sf.CpuCreate,
       "a bare SQLite autocommit insert", MicroNs(s.Micro, "BareSqlite_AutocommitInsert"), "Store_CreateHumanTask"},
      {"coordinator_update_todo_status (write)", &sf.Todo, &sf.FloorTodo, &sf.CpuTodo,
       "a bare SQLite autocommit insert", MicroNs(s.Micro, "BareSqlite_AutocommitInsert"), "Store_UpdateTodoStatus"},
      // Over the same 1000 entries as the server's index holds them; the
      // micro benchmark's bare match (one table filled in one transaction,
      // of one repeated text) is shown beside it.
      {"coordinator_query_knowledge, text hit in 1k entries (read)", &sf.Query, &sf.FloorQuery, &sf.CpuQuery,
       "a bare ranked FTS5 match over the server's own file", sf.BareQueryNs, "Store_QueryTextHit/1000"},
  };
  for (StdioTool& st : stdioTools) {
    const double p50 = st.Samples->P50();
    const double net = p50 - st.Floor->P50();
    report.Add("stdio", std::string(st.Name) + ": p50 / p99 (floor p50); server CPU per call",
               Micros(p50) + " / " + Micros(st.Samples->P99()) + " (" + Micros(st.Floor->P50()) + "); " +
                   Micros(*st.Cpu));
    if (!st.StoreFloorNs) {
      report.Add("stdio", std::string(st.Name) + ": p50 above the floor", Micros(net));
      continue;
    }
    const double budget = *st.StoreFloorNs + 15e3;
    report.Add("stdio", std::string(st.Name) + ": p50 above the floor", Micros(net),
               "≤ " + Micros(budget) + " (" + st.StoreFloor + ", " + Micros(*st.StoreFloorNs) + ", + 15 µs)",
               net <= budget);
    // Where the time goes: the store's own call (its statements as it runs
    // them, hot, in a loop) against the bare floor, and the rest of the
    // round trip against the store's call.
    if (std::optional<double> store = MicroNs(s.Micro, st.StoreCall)) {
      report.Add("stdio", std::string(st.Name) + ": the store's own call (" + st.StoreCall +
                              ") / p50 above the floor and that call",
                 Micros(*store) + " / " + Micros(net - *store));
    }
  }
  if (std::optional<double> micro = MicroNs(s.Micro, "BareSqlite_TextMatchRanked/1000")) {
    report.Add("floor", "bare ranked FTS5 match: over the stdio server's 1000 entries / over 1000 copies of one text "
               "filled in one transaction (BareSqlite_TextMatchRanked/1000)",
               (sf.BareQueryNs ? Micros(*sf.BareQueryNs) : std::string("—")) + " / " + Micros(*micro));
  }
  report.Add("floor", "echo: stdio round trip p50 / p99 (the create_human_task lines)",
             Micros(sf.FloorCreate.P50()) + " / " + Micros(sf.FloorCreate.P99()));
  report.Add("memory", "idle RSS after initialize (stdio)", MiB(sf.IdleKiB), "≤ 10 MiB", sf.IdleKiB <= 10 * 1024);
  report.Add("memory", "RSS after the stdio run (about " + std::to_string(3 * s.RoundTrips() + 1000) + " calls), idle",
             MiB(sf.AfterKiB));
  report.Add("memory", "peak RSS (VmHWM) over the stdio run", MiB(sf.PeakKiB));
  }
  if (s.Runs("http")) {
  Note("HTTP");
  HttpFigures hf = MeasureHttp(s, server);
  HttpFigures ehf = MeasureHttp(s, echo);
  report.Add("memory", "idle RSS after initialize (HTTP)", MiB(hf.IdleKiB), "≤ 10 MiB", hf.IdleKiB <= 10 * 1024);
  for (int sessions : {1, 16, 64}) {
    const std::string label = std::to_string(sessions) + (sessions == 1 ? " session" : " sessions");
    HttpRun& w = hf.Write[sessions];
    HttpRun& r = hf.Read[sessions];
    report.Add("HTTP", label + ": coordinator_create_human_task (write) req/s, p99; server CPU per request",
               Number(w.RequestsPerSecond) + " req/s, p99 " + Micros(w.Latency.P99()) + "; " + Micros(w.ServerCpuNs));
    report.Add("HTTP", label + ": coordinator_query_knowledge (read) req/s, p99; server CPU per request",
               Number(r.RequestsPerSecond) + " req/s, p99 " + Micros(r.Latency.P99()) + "; " + Micros(r.ServerCpuNs));
  }
  // With 16 sessions: throughput against the echo floor of the same run, and
  // fair tails (no writer waits far longer than the typical one).
  {
    const double floor = ehf.Read[16].RequestsPerSecond;
    struct Budgeted {
      const char* What;
      HttpRun* Run;
      double Share;
    } budgeted[] = {{"coordinator_create_human_task (write)", &hf.Write[16], 0.3},
                    {"coordinator_query_knowledge (read)", &hf.Read[16], 0.3}};
    for (const Budgeted& b : budgeted) {
      const double ratio = floor > 0 ? b.Run->RequestsPerSecond / floor : 0;
      report.Add("HTTP", std::string("16 sessions: ") + b.What + " req/s as a share of the echo floor's (" +
                             Number(floor) + " req/s)",
                 Number(ratio, "%.2f") + "x", "≥ " + Number(b.Share, "%.2f") + "x", ratio >= b.Share);
      const double p50 = b.Run->Latency.P50();
      const double p99 = b.Run->Latency.P99();
      report.Add("HTTP", std::string("16 sessions: ") + b.What + " p50 / p99",
                 Micros(p50) + " / " + Micros(p99) + " (p99 = " + Number(p50 > 0 ? p99 / p50 : 0, "%.1f") + "x p50)",
                 "p99 ≤ 5 ms and ≤ 4x p50", p99 <= 5e6 && p99 <= 4 * p50);
    }
  }
  // The store's own bound on writes: they queue for SQLite's one writer, so
  // however little the server adds, no more writes per second pass than the
  // store takes with eight writers in one process.
  {
    const double floor = ehf.Read[16].RequestsPerSecond;
    if (std::optional<double> write = MicroNs(s.Micro, "Store_CreateHumanTask_Concurrent/real_time/threads:8");
        write && floor > 0) {
      const double rate = 1e9 / *write;
      report.Add("HTTP", "16 sessions: the most writes/s the store itself takes (Store_CreateHumanTask_Concurrent, "
                         "eight writers: " + Micros(*write) + " per write), as a share of the echo floor",
                 Number(rate) + " writes/s, " + Number(rate / floor, "%.2f") + "x");
    }
  }
  for (int sessions : {1, 16, 64}) {
    HttpRun& e = ehf.Read[sessions];
    report.Add("floor", "echo: HTTP " + std::to_string(sessions) + (sessions == 1 ? " session" : " sessions") +
                            " req/s, p99",
               Number(e.RequestsPerSecond) + " req/s, p99 " + Micros(e.Latency.P99()));
  }
  report.Add("memory", "peak RSS (VmHWM) over the HTTP runs (64 sessions)", MiB(hf.PeakKiB));

  }
  if (s.Runs("scale")) {
  Note("scale");
  long scalePeak = -1;
  double seedRate = 0;
  std::vector<ScaleLevel> levels = MeasureScale(s, server, &scalePeak, &seedRate);
  for (ScaleLevel& l : levels) {
    const std::string n = l.Size >= 1000 ? std::to_string(l.Size / 1000) + "k" : std::to_string(l.Size);
    const bool listBudget = l.Size == 10000;
    report.Add("scale", "coordinator_list_human_tasks at " + n + " tasks (p50; " +
                            Number(l.ListBytes / 1048576.0, "%.1f") + " MiB answer)",
               Micros(l.List.P50()), listBudget ? "≤ 20 ms" : "linear",
               listBudget ? std::optional<bool>(l.List.P50() <= 20e6) : std::nullopt);
  }
  for (ScaleLevel& l : levels) {
    const std::string n = std::to_string(l.Size / 1000) + "k";
    const bool budget = l.Size == 100000;
    report.Add("scale", "coordinator_query_knowledge text hit (5 matches) at " + n + " entries (p50 / p99)",
               Micros(l.Hit.P50()) + " / " + Micros(l.Hit.P99()), budget ? "≤ 0.5 ms" : "flat",
               budget ? std::optional<bool>(l.Hit.P50() <= 0.5e6) : std::nullopt);
  }
  for (ScaleLevel& l : levels) {
    const std::string n = std::to_string(l.Size / 1000) + "k";
    const bool budget = l.Size == 10000;
    report.Add("scale", "coordinator_query_knowledge fallback miss at " + n + " entries (p50)", Micros(l.Miss.P50()),
               budget ? "≤ 10 ms" : "linear", budget ? std::optional<bool>(l.Miss.P50() <= 10e6) : std::nullopt);
  }
  for (ScaleLevel& l : levels) {
    const std::string n = std::to_string(l.Size / 1000) + "k";
    report.Add("scale", "coordinator_create_human_task at " + n + " tasks (p50 / p99)",
               Micros(l.Create.P50()) + " / " + Micros(l.Create.P99()), "flat");
    report.Add("scale", "coordinator_update_todo_status at " + n + " tasks (p50 / p99)",
               Micros(l.Todo.P50()) + " / " + Micros(l.Todo.P99()), "flat");
  }
  report.Add("scale", "seeding through the binary, 32 calls in flight", Number(seedRate) + " calls/s");
  report.Add("memory", "peak RSS (VmHWM) over the scale run", MiB(scalePeak));

  }
  if (s.Runs("mongo-store") && !s.MongoUri.empty()) {
    Note("MongoDB store");
    mongoc_init();
    MongoFigures mf = MeasureMongoStore(s, server, echo);
    mongoc_cleanup();
    AddMongoStore(report, mf);
  }
  if (!s.Mongo.empty()) AddMongo(report, s.Mongo);
  if (!s.Micro.empty()) AddMicro(report, s.Micro);
  WriteReport(s, report, commit, loadBefore);
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  Settings s;
  std::string commit;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        fprintf(stderr, "load_driver: %s needs a value\n", a.c_str());
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--server") {
      s.Server = value();
    } else if (a == "--echo") {
      s.Echo = value();
    } else if (a == "--out") {
      s.Out = value();
    } else if (a == "--micro") {
      s.Micro = value();
    } else if (a == "--mongo") {
      s.Mongo = value();
    } else if (a == "--mongo-uri") {
      s.MongoUri = value();
    } else if (a == "--notes") {
      s.Notes = value();
    } else if (a == "--commit") {
      commit = value();
    } else if (a == "--only") {
      s.Only = value();
    } else if (a == "--quick") {
      s.Quick = true;
    } else {
      fprintf(stderr, "usage: load_driver --server BIN --echo BIN --out FILE [--micro JSON] [--mongo JSON] [--notes MD] [--commit TEXT] [--mongo-uri URI] [--quick] [--only cold,stdio,http,scale,mongo-store | --only http-writes]\n");
      return 2;
    }
  }
  if (s.Server.empty() || (s.Only != "http-writes" && (s.Echo.empty() || s.Out.empty()))) {
    fprintf(stderr, "load_driver: --server, --echo and --out are required\n");
    return 2;
  }
  char tmpl[] = "/tmp/qc-bench-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) {
    perror("mkdtemp");
    return 1;
  }
  s.Work = tmpl;
  int rc = 0;
  try {
    Run(s, commit);
  } catch (const std::exception& e) {
    fprintf(stderr, "load_driver: %s (server log: %s/stderr.log)\n", e.what(), s.Work.c_str());
    return 1;  // the folder stays for the log
  }
  std::error_code ec;
  std::filesystem::remove_all(s.Work, ec);
  return rc;
}
