#include "app.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <thread>

#include "knowledge_storage.h"
#include "logger.h"
#include "mongo_module.h"
#include "resource_handler.h"
#include "server.h"
#include "sqlite_database.h"
#include "sqlite_knowledge_storage.h"
#include "sqlite_task_storage.h"
#include "stdio_transport.h"
#include "streamable_http.h"
#include "task_storage.h"
#include "tool_handler.h"

namespace qc {

namespace {

// Connect and ping share this one budget, whatever the connection string asks.
constexpr std::chrono::seconds kConnectTimeout{10};
// Kinds of task resource: human tasks and agent tasks.
constexpr int64_t kResourceKinds = 2;

struct Stores {
  std::unique_ptr<MongoBackend> mongo;  // null with the embedded store
  std::unique_ptr<TaskStorage> tasks;
  std::unique_ptr<KnowledgeStorage> knowledge;
};

// Tool calls block on the database, so the pool is wider than the machine.
// A MongoDB call mostly waits for the network: as many run at once as the
// client pool has clients, whatever the number of cores. The embedded store
// works on this machine's cores, and its writers share commits, so a few
// calls per core keep it busy.
size_t WorkerThreads(const Stores& stores) {
  if (stores.mongo) return stores.mongo->MaxConcurrentCalls();
  const size_t cores = std::max(1u, std::thread::hardware_concurrency());
  return std::clamp<size_t>(cores * 4, 8, 64);
}

// The error of a log entry. Texts from the database client can quote the
// connection string, password and all; it is scrubbed first.
log::Fields ErrorField(const Config& config, const Error& error) {
  return {{"error", RedactCredentials(error.message(), config.mongoUri)}};
}

Stores OpenMongo(const Config& config) {
  LOG_INFO("Connecting to MongoDB Atlas", {{"database", config.database}});
  const auto deadline = std::chrono::steady_clock::now() + kConnectTimeout;
  auto connect = LoadMongoModule();
  if (!connect) LOG_FATAL("Failed to connect to MongoDB", ErrorField(config, connect.error()));
  auto connection = (*connect)(config.mongoUri, config.database, deadline);
  if (!connection) LOG_FATAL("Failed to connect to MongoDB", ErrorField(config, connection.error()));
  if (Status s = (*connection)->Ping(deadline); !s) LOG_FATAL("Failed to ping MongoDB", ErrorField(config, s.error()));
  LOG_INFO("Successfully connected to MongoDB Atlas");

  Stores stores;
  stores.mongo = std::move(*connection);
  auto tasks = stores.mongo->NewTaskStorage();
  if (!tasks) LOG_FATAL("Failed to initialize task storage", ErrorField(config, tasks.error()));
  stores.tasks = std::move(*tasks);
  LOG_INFO("Task storage initialized with MongoDB");

  auto knowledge = stores.mongo->NewKnowledgeStorage();
  if (!knowledge) LOG_FATAL("Failed to initialize knowledge storage", ErrorField(config, knowledge.error()));
  stores.knowledge = std::move(*knowledge);
  LOG_INFO("Knowledge storage initialized with MongoDB");
  return stores;
}

Stores OpenEmbedded(const Config& config) {
  // Only this user's processes have any business reading the board.
  if (Status s = CreateDirectories(config.dataDir, 0700); !s) {
    LOG_FATAL("Failed to open embedded store", ErrorField(config, s.error()));
  }
  const std::string path = config.EmbeddedStorePath();
  LOG_INFO("Using embedded store", {{"path", path}, {"database", config.database}});
  auto db = SqliteDatabase::Open(path);
  if (!db) LOG_FATAL("Failed to open embedded store", ErrorField(config, db.error()));

  Stores stores;
  auto tasks = NewSqliteTaskStorage(*db);
  if (!tasks) LOG_FATAL("Failed to initialize task storage", ErrorField(config, tasks.error()));
  stores.tasks = std::move(*tasks);
  LOG_INFO("Task storage initialized with embedded store");

  auto knowledge = NewSqliteKnowledgeStorage(*db);
  if (!knowledge) LOG_FATAL("Failed to initialize knowledge storage", ErrorField(config, knowledge.error()));
  stores.knowledge = std::move(*knowledge);
  LOG_INFO("Knowledge storage initialized with embedded store");
  return stores;
}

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

  auto loaded = LoadConfig(env);
  if (!loaded) LOG_FATAL("Invalid configuration", {{"error", loaded.error().message()}});
  const Config& config = *loaded;

  Stores stores = config.UseMongo() ? OpenMongo(config) : OpenEmbedded(config);

  mcp::Server server({"quorvane-coordinator-mcp", "1.0.0"}, WorkerThreads(stores));

  ResourceHandler resources(*stores.tasks, *stores.knowledge);
  ToolHandler tools(*stores.tasks, *stores.knowledge);
  if (Status s = resources.RegisterResourceHandlers(server); !s) {
    LOG_FATAL("Failed to register resource handlers", ErrorField(config, s.error()));
  }
  if (Status s = tools.RegisterToolHandlers(server); !s) {
    LOG_FATAL("Failed to register tool handlers", ErrorField(config, s.error()));
  }
  LOG_INFO("All handlers registered successfully",
           {{"tools", static_cast<int64_t>(server.ToolCount())}, {"resources", kResourceKinds}});

  if (config.http) {
    LOG_INFO("Starting MCP server with HTTP Streamable transport",
             {{"port", config.port}, {"endpoint", "http://localhost:" + config.port + "/mcp"}});
    mcp::HttpOptions options;
    options.port = config.port;
    options.allowedOrigins = config.allowedOrigins;
    options.authToken = config.authToken;
    options.maxSessions = config.maxSessions;
    LOG_INFO("HTTP server listening",
             {{"address", ":" + config.port}, {"mcp_endpoint", "/mcp"}, {"health_endpoint", "/health"}});
    // Serving has no orderly end: it returns only when the listener fails.
    const Status s = mcp::ServeHttp(server, options);
    LOG_FATAL("HTTP server error", ErrorField(config, s.ok() ? Error("listener closed") : s.error()));
  }

  LOG_INFO("Starting MCP server with stdio transport");
  if (Status s = mcp::RunStdio(server); !s) LOG_FATAL("Server error", ErrorField(config, s.error()));

  LOG_INFO("Server shutdown complete");
  if (stores.mongo) {
    if (Status s = stores.mongo->Disconnect(); !s) {
      LOG_ERROR("Error disconnecting from MongoDB", ErrorField(config, s.error()));
    }
  }
  return 0;
}

}  // namespace qc
