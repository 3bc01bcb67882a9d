#include "main/app.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "board/announcing_storage.h"
#include "board/board.h"
#include "board/change_watcher.h"
#include "board/sqlite_change_probe.h"
#include "main/command_line.h"
#include "storage/knowledge/knowledge_storage.h"
#include "log/logger.h"
#include "main/mongo_module.h"
#include "handlers/prompts/workflow_prompts.h"
#include "handlers/resources/resource_handler.h"
#include "mcp/server.h"
#include "storage/sqlite/sqlite_database.h"
#include "storage/knowledge/sqlite_knowledge_storage.h"
#include "storage/tasks/sqlite_task_storage.h"
#include "mcp/transport/auth_throttle.h"
#include "mcp/transport/http_rules.h"
#include "mcp/transport/stdio_transport.h"
#include "mcp/transport/streamable_http.h"
#include "storage/tasks/task_storage.h"
#include "main/termination.h"
#include "handlers/tools/tool_handler.h"

namespace qc {

namespace {

// Connect and ping share this one budget, whatever the connection string asks.
constexpr std::chrono::seconds kConnectTimeout{10};
// Kinds of task resource: human tasks and agent tasks.
constexpr int64_t kResourceKinds = 2;
// How long requests already running may take to finish after a termination
// signal, and a little more for the transport's own ending.
constexpr std::chrono::seconds kShutdownGrace{10};
constexpr std::chrono::milliseconds kShutdownSlack{500};
// With MCP_MAX_SESSIONS set, a full table closes a session idle this long to
// make room for a new one.
constexpr std::chrono::seconds kSessionIdleEviction{60};

struct Stores {
  std::unique_ptr<MongoBackend> Mongo;  // null with the embedded store
  std::shared_ptr<SqliteDatabase> Sqlite;  // null with MongoDB
  std::unique_ptr<TaskStorage> Tasks;
  std::unique_ptr<KnowledgeStorage> Knowledge;
};

// Tool calls block on the database, so the pool is wider than the machine.
// A MongoDB call mostly waits for the network: as many run at once as the
// client pool has clients, whatever the number of cores. The embedded store
// works on this machine's cores, and its writers share commits, so a few
// calls per core keep it busy.
size_t WorkerThreads(const Stores& stores) {
  if (stores.Mongo) return stores.Mongo->MaxConcurrentCalls();
  const size_t cores = std::max(1u, std::thread::hardware_concurrency());
  return std::clamp<size_t>(cores * 4, 8, 64);
}

// The error of a log entry. Texts from the database client can quote the
// connection string, password and all; it is scrubbed first.
log::Fields ErrorField(const Config& config, const Error& error) {
  return {{"error", RedactCredentials(error.message(), config.MongoUri)}};
}

Stores OpenMongo(const Config& config) {
  LOG_INFO("Connecting to MongoDB Atlas", {{"database", config.Database}});
  const auto deadline = std::chrono::steady_clock::now() + kConnectTimeout;
  auto connect = LoadMongoModule();
  if (!connect) LOG_FATAL("Failed to connect to MongoDB", ErrorField(config, connect.error()));
  auto connection = (*connect)(config.MongoUri, config.Database, deadline);
  if (!connection) LOG_FATAL("Failed to connect to MongoDB", ErrorField(config, connection.error()));
  if (Status s = (*connection)->Ping(deadline); !s) LOG_FATAL("Failed to ping MongoDB", ErrorField(config, s.error()));
  LOG_INFO("Successfully connected to MongoDB Atlas");

  Stores stores;
  stores.Mongo = std::move(*connection);
  auto tasks = stores.Mongo->NewTaskStorage();
  if (!tasks) LOG_FATAL("Failed to initialize task storage", ErrorField(config, tasks.error()));
  stores.Tasks = std::move(*tasks);
  LOG_INFO("Task storage initialized with MongoDB");

  auto knowledge = stores.Mongo->NewKnowledgeStorage();
  if (!knowledge) LOG_FATAL("Failed to initialize knowledge storage", ErrorField(config, knowledge.error()));
  stores.Knowledge = std::move(*knowledge);
  LOG_INFO("Knowledge storage initialized with MongoDB");
  return stores;
}

Stores OpenEmbedded(const Config& config) {
  // Only this user's processes have any business reading the board.
  if (Status s = CreateDirectories(config.DataDir, 0700); !s) {
    LOG_FATAL("Failed to open embedded store", ErrorField(config, s.error()));
  }
  const std::string path = config.EmbeddedStorePath();
  LOG_INFO("Using embedded store", {{"path", path}, {"database", config.Database}});
  auto db = SqliteDatabase::Open(path);
  if (!db) LOG_FATAL("Failed to open embedded store", ErrorField(config, db.error()));

  Stores stores;
  stores.Sqlite = *db;
  auto tasks = NewSqliteTaskStorage(*db);
  if (!tasks) LOG_FATAL("Failed to initialize task storage", ErrorField(config, tasks.error()));
  stores.Tasks = std::move(*tasks);
  LOG_INFO("Task storage initialized with embedded store");

  auto knowledge = NewSqliteKnowledgeStorage(*db);
  if (!knowledge) LOG_FATAL("Failed to initialize knowledge storage", ErrorField(config, knowledge.error()));
  stores.Knowledge = std::move(*knowledge);
  LOG_INFO("Knowledge storage initialized with embedded store");
  return stores;
}

// The change watcher as the protocol layer's change feed, for resource
// subscriptions. A MongoDB store's change watch (a connection and a poll of
// its own) is started only while a subscription listens, unless the board
// keeps one running anyway.
class WatcherFeed : public mcp::ChangeFeed {
 public:
  using StartWatch = std::function<std::unique_ptr<MongoChangeWatch>()>;
  WatcherFeed(board::ChangeWatcher& watcher, StartWatch startWatch)
      : watcher_(watcher), startWatch_(std::move(startWatch)) {}

  uint64_t Listen(std::function<void()> changed) override {
    {
      std::lock_guard lock(mu_);
      if (listeners_++ == 0 && startWatch_) watch_ = startWatch_();
    }
    return watcher_.Subscribe([changed = std::move(changed)](uint64_t, board::ChangeWatcher::News news) {
      // kReady too: a reading taken from now on misses nothing.
      if (news != board::ChangeWatcher::News::kKeepAlive) changed();
      return true;
    });
  }

  void Unlisten(uint64_t id) override {
    watcher_.Unsubscribe(id);
    std::unique_ptr<MongoChangeWatch> stopped;
    {
      std::lock_guard lock(mu_);
      if (--listeners_ == 0) stopped = std::move(watch_);
    }
  }

 private:
  board::ChangeWatcher& watcher_;
  const StartWatch startWatch_;
  std::mutex mu_;
  size_t listeners_ = 0;
  std::unique_ptr<MongoChangeWatch> watch_;
};

}  // namespace

Status CreateDirectories(const std::string& dir, mode_t mode) {
  if (dir.empty()) return Error("failed to create directory: empty path");
  size_t pos = 0;
  while (pos != std::string::npos) {
    pos = dir.find('/', pos + 1);
    const std::string part = dir.substr(0, pos);
    if (part.empty() || part.back() == '/') continue;  // a run of slashes
    if (::mkdir(part.c_str(), mode) == 0) continue;
    const int err = errno;
    struct stat st {};
    if (err == EEXIST && ::stat(part.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    return Error("failed to create directory " + part + ": " +
                 (err == EEXIST ? std::string("exists and is not a directory") : std::strerror(err)));
  }
  return Status::Ok();
}

int RunApp() { return RunApp(ProcessEnvironment()); }

int RunApp(const EnvLookup& env) {
  LOG_INFO("Starting Quorvane Coordinator MCP Server");
  // First, while this is the only thread: every thread started later
  // inherits the blocked signals and leaves them to the watcher.
  auto signals = TerminationSignals::Install();
  if (!signals) LOG_FATAL("Failed to watch termination signals", {{"error", signals.error().message()}});
  const TerminationSignals& termination = **signals;

  auto loaded = LoadConfig(env);
  if (!loaded) LOG_FATAL("Invalid configuration", {{"error", loaded.error().message()}});
  const Config& config = *loaded;

  Stores stores = config.UseMongo() ? OpenMongo(config) : OpenEmbedded(config);

  // Every write of this process (tools and board alike) tells the change
  // watcher at once; other processes' writes are found by the watcher's
  // probe (or MongoDB's change watch). The board's page and the resource
  // subscriptions listen to it; it polls only while one of them does.
  board::ChangeWatcher::Probe probe;
  if (stores.Sqlite) probe = board::SqliteChangeProbe(stores.Sqlite);
  board::ChangeWatcher watcher(std::move(probe), board::ChangeWatcher::Options{});
  const bool boardOn = config.Board && config.Http;
  if (config.Board && !config.Http) LOG_INFO("COORDINATOR_BOARD is ignored in stdio mode");
  std::unique_ptr<MongoChangeWatch> mongoWatch;  // the board's; stops before the watcher goes
  WatcherFeed::StartWatch startWatch;
  if (stores.Mongo && boardOn) {
    mongoWatch = stores.Mongo->WatchChanges([w = &watcher] { w->Announce(); }, config.ChangePollInterval);
  } else if (stores.Mongo) {
    startWatch = [mongo = stores.Mongo.get(), w = &watcher, interval = config.ChangePollInterval] {
      return mongo->WatchChanges([w] { w->Announce(); }, interval);
    };
  }
  WatcherFeed feed(watcher, std::move(startWatch));
  std::unique_ptr<TaskStorage> announcingTasks = board::AnnounceWrites(*stores.Tasks, watcher);
  std::unique_ptr<KnowledgeStorage> announcingKnowledge = board::AnnounceWrites(*stores.Knowledge, watcher);
  TaskStorage& taskStorage = *announcingTasks;
  KnowledgeStorage& knowledgeStorage = *announcingKnowledge;

  mcp::Server server({std::string(kProgramName), std::string(kProgramVersion)}, WorkerThreads(stores));
  server.SetChangeFeed(&feed);

  ResourceHandler resources(taskStorage);
  ToolHandler tools(taskStorage, knowledgeStorage);
  resources.RegisterResourceHandlers(server);
  if (Status s = tools.RegisterToolHandlers(server); !s) {
    LOG_FATAL("Failed to register tool handlers", ErrorField(config, s.error()));
  }
  if (Status s = RegisterWorkflowPrompts(server); !s) {
    LOG_FATAL("Failed to register prompts", ErrorField(config, s.error()));
  }
  LOG_INFO("All handlers registered successfully",
           {{"tools", static_cast<int64_t>(server.ToolCount())}, {"resources", kResourceKinds}});

  if (config.Http) {
    if (config.AuthToken.empty() && mcp::ReachesBeyondLoopback(config.Host)) {
      LOG_INFO("HTTP transport reachable from other machines without a token: set MCP_AUTH_TOKEN, or "
               "MCP_HOST=127.0.0.1 to serve this machine only",
               {{"address", mcp::ListenAddress(config.Host, config.Port)}});
    }
    LOG_INFO("Starting MCP server with HTTP Streamable transport",
             {{"port", config.Port}, {"endpoint", "http://localhost:" + config.Port + "/mcp"}});
    mcp::HttpOptions options;
    options.Port = config.Port;
    options.Host = config.Host;
    options.AllowedOrigins = config.AllowedOrigins;
    options.AuthToken = config.AuthToken;
    // One count of wrong tokens for /mcp and the board alike.
    options.Throttle = std::make_shared<mcp::AuthThrottle>();
    options.MaxSessions = config.MaxSessions;
    if (config.EvictIdleSessions) options.EvictIdleSessionsAfter = kSessionIdleEviction;
    // The embedded store's calls wait only on this machine (its disk and its
    // write queue), so they run on the io thread that read the request. As
    // many io threads as workers: a write waits for the commit it shares
    // with the writes queued beside it, and with one io thread per core too
    // few writes would be queued to share one (16 writing sessions: 3.8k
    // writes/s against 9.1k). A MongoDB call waits on the network: it goes
    // to the workers and never holds an io thread.
    options.CallsOnIoThreads = !stores.Mongo;
    if (options.CallsOnIoThreads) options.IoThreads = server.WorkerThreads();
    std::unique_ptr<board::Board> boardServer;
    if (boardOn) {
      board::BoardOptions boardOptions{config.AllowedOrigins, config.AuthToken};
      boardOptions.Throttle = options.Throttle;
      boardServer = std::make_unique<board::Board>(taskStorage, knowledgeStorage, watcher, std::move(boardOptions));
      options.Route = boardServer->Route();
      LOG_INFO("Serving the board", {{"board_endpoint", "http://localhost:" + config.Port + board::kBoardPrefix}});
    }
    options.StopFd = termination.fd();
    options.ShutdownGrace = kShutdownGrace;
    LOG_INFO("HTTP server listening",
             {{"address", mcp::ListenAddress(config.Host, config.Port)},
              {"mcp_endpoint", "/mcp"},
              {"health_endpoint", "/health"}});
    // The only orderly end is a termination signal; otherwise this returns
    // when the listener fails.
    const Status s = mcp::ServeHttp(server, options);
    if (!s.ok() || !termination.Requested()) {
      LOG_FATAL("HTTP server error", ErrorField(config, s.ok() ? Error("listener closed") : s.error()));
    }
  } else {
    LOG_INFO("Starting MCP server with stdio transport");
    if (Status s = mcp::RunStdio(server, 0, 1, termination.fd(), kShutdownGrace); !s) {
      LOG_FATAL("Server error", ErrorField(config, s.error()));
    }
  }

  if (termination.Requested() &&
      !server.DrainUntil(termination.RequestedAt() + kShutdownGrace + kShutdownSlack)) {
    // A request still holds the store: closing it under the request is not
    // an option, and waiting longer is not what was asked. Nothing that
    // request did was acknowledged, and the store's own journal undoes what
    // it left unfinished.
    LOG_ERROR("Requests still running at shutdown; exiting without closing the store");
    LOG_INFO("Server shutdown complete");
    _exit(0);
  }

  // No reading of a subscribed resource may outlive the handlers below.
  server.subscriptions().Stop();
  LOG_INFO("Server shutdown complete");
  if (stores.Mongo) {
    if (Status s = stores.Mongo->Disconnect(); !s) {
      LOG_ERROR("Error disconnecting from MongoDB", ErrorField(config, s.error()));
    }
  }
  return 0;
}

}  // namespace qc
