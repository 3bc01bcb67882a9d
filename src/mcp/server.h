#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include <nlohmann/json.hpp>

#include "mcp/jsonrpc.h"
#include "common/result.h"

namespace mcp {

struct ServerInfo {
  std::string Name;
  std::string Version;
};

inline constexpr const char* kLatestProtocolVersion = "2025-06-18";
// "2025-06-18", "2025-03-26", "2024-11-05", newest first.
const std::vector<std::string>& SupportedProtocolVersions();
bool IsSupportedProtocolVersion(std::string_view version);

struct ToolDefinition {
  std::string Name;
  std::string Description;
  Json InputSchema;
};

// A tool call's answer: one text item, and the error flag.
struct ToolResult {
  std::string Text;
  bool IsError = false;
};

// `arguments` is the call's raw "arguments" member, unchecked, or nullptr when
// the call carries none. It belongs to this call alone, so the handler may
// take its contents. Runs on a worker thread; may block on the database.
using ToolCallHandler = std::function<ToolResult(Json* arguments)>;

struct ResourceDefinition {
  std::string Uri;
  std::string Name;
  std::string Description;
  std::string MimeType;
};

struct ResourceContents {
  std::string Uri;
  std::string MimeType;
  std::string Text;
};

// A failure is answered as a JSON-RPC error with code 0 and its message.
using ResourceReadHandler = std::function<qc::Result<ResourceContents>(const std::string& uri)>;

// One client session: its lifecycle state (initialize seen, negotiated
// revision) and the ids of its unfinished requests. Thread-safe. Transports
// only read it; the server changes it.
class Session {
 public:
  // The revision agreed in initialize; empty before it.
  std::string ProtocolVersion() const;
  bool Initialized() const;

 private:
  friend class Server;

  // False when the session was already initialized.
  bool Initialize(std::string version);
  // False when `idKey` belongs to an unfinished request.
  bool BeginRequest(const std::string& idKey);
  void EndRequest(const std::string& idKey);

  mutable std::mutex mu_;
  bool initialized_ = false;
  std::string version_;
  std::unordered_set<std::string> inFlight_;
};

// The MCP server: identity, capabilities, the tool and resource registries,
// and the dispatch of JSON-RPC messages. Transports own the framing and hand
// each decoded message to Handle(). Registration happens before any transport
// starts; afterwards the registries are read-only.
class Server {
 public:
  // `workerThreads` sizes the fixed pool that runs tool calls and resource
  // reads (they block on the database).
  Server(ServerInfo info, size_t workerThreads);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Refuses a definition whose input schema is missing or not of type "object".
  qc::Status AddTool(ToolDefinition definition, ToolCallHandler handler);
  // Refuses a URI that does not parse; a second resource with the same URI
  // replaces the first.
  qc::Status AddResource(ResourceDefinition definition, ResourceReadHandler handler);
  size_t ToolCount() const;
  size_t ResourceCount() const;

  std::shared_ptr<Session> NewSession();

  // Serves one message (never a batch: transports split those). For a
  // request, `reply` is called exactly once with the compact response text;
  // for initialize and the cheap protocol methods before Handle returns, for
  // tools/call and resources/read later from a worker thread. Notifications
  // and responses get no reply. `message` must have passed ClassifyMessage.
  //
  // `deferred`, when not null, takes the slow part of tools/call or
  // resources/read instead of the worker pool: the caller runs it on a
  // thread of its own once Handle has returned (it then calls `reply`) and
  // destroys it. Drain waits for it as for the pool's work. Everything else
  // (the request checks, the lifecycle gate) is done before Handle returns
  // either way, so the order of messages holds.
  void Handle(const std::shared_ptr<Session>& session, Json message,
              std::function<void(std::string response)> reply, std::function<void()>* deferred = nullptr);

  // The bound of the worker pool: how many calls may block at once.
  size_t WorkerThreads() const;

  // The framework's text when `message` is a request the server cannot take
  // at all (unknown method, or missing required params) or a message that
  // names a method answered only as a request but carries no id; nullopt
  // otherwise. The HTTP transport answers these with status 400 instead of
  // serving them.
  std::optional<std::string> RequestProblem(const Json& message) const;

  // Blocks until every request handed to workers so far has been answered.
  void Drain();
  // The same with a bound: false when requests were still running at
  // `deadline`.
  bool DrainUntil(std::chrono::steady_clock::time_point deadline);

 private:
  struct Impl;
  struct Call;
  std::unique_ptr<Impl> impl_;
};

}  // namespace mcp
