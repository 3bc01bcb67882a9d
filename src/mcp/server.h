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
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "mcp/change_feed.h"
#include "mcp/jsonrpc.h"
#include "mcp/prompt.h"
#include "mcp/uri_template.h"
#include "common/result.h"
#include "mcp/listen_stream.h"
#include "mcp/subscriptions.h"

namespace mcp {

struct ServerInfo {
  std::string Name;
  std::string Version;
};

// The revisions of the session era (see mcp/era.h for the stateless one).
inline constexpr const char* kLatestProtocolVersion = "2025-11-25";
// "2025-11-25", "2025-06-18", "2025-03-26", "2024-11-05", newest first.
const std::vector<std::string>& SupportedProtocolVersions();
bool IsSupportedProtocolVersion(std::string_view version);

struct ToolDefinition {
  std::string Name;
  std::string Description;
  Json InputSchema;
  // Shown to people instead of the name; omitted from the listing when empty.
  std::string Title = {};
  // The behaviour hints clients decide approvals by (readOnlyHint,
  // destructiveHint, idempotentHint, openWorldHint); omitted when null.
  Json Annotations = nullptr;
};

// A tool call's answer: one text item, and the error flag. A long text may
// come already escaped as the body of a JSON string (JsonWriter::StringBody),
// so that the answer carries it without a second pass over it.
struct ToolResult {
  std::string Text;
  bool IsError = false;
  bool TextIsEscaped = false;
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

// Resources that exist without being listed: any URI that expands from
// `Template` may name one.
struct ResourceTemplateDefinition {
  std::string Template;  // the listing's uriTemplate; RFC 6570, first level: `scheme://a/{name}`
  std::string Name;
  std::string Description;
  std::string MimeType;
  // Shown to people instead of the name; omitted from the listing when empty.
  std::string Title = {};
};

// Reads the resource a URI of the template names. nullopt: no resource has
// that URI, answered as the era's "Resource not found", as a URI that matches
// nothing; a failure is answered as a JSON-RPC error with code 0 and its
// message, as a listed resource's. Runs on a worker thread; may block on the
// database.
using ResourceTemplateReadHandler = std::function<qc::Result<std::optional<ResourceContents>>(
    const std::string& uri, const UriVariables& variables)>;

// The answer to one message, of either era.
struct Answer {
  // The whole JSON-RPC response; empty for a message that is not a request
  // (nothing is written) or when no answer could be built (`Error` is then
  // kOutOfMemory).
  std::string Text;
  // The kind of a protocol error the text carries, which a transport may
  // need (over HTTP the stateless era chooses the status by it); nullopt for
  // a result, for a failure a handler reports inside its own answer, and for
  // every answer of the session era but the one that could not be built.
  std::optional<qc::ErrorCode> Error;

  // True when memory ran out before any answer could be built.
  bool Lost() const { return Text.empty() && Error == qc::ErrorCode::kOutOfMemory; }
};

// A request whose answer needs a call that may block on the database (a tool
// call, a resource read). Everything else about the request has been checked
// already. The transport chooses where it runs: Run() on a thread of its own
// (the embedded store), or Server::Post to the worker pool (MongoDB). Drain
// waits for it from the moment it exists until it has run or been dropped.
class PendingCall {
 public:
  PendingCall(PendingCall&&) = default;
  PendingCall& operator=(PendingCall&&) = default;

  // Runs the call on this thread and gives its answer. Once only.
  Answer Run() &&;

  // One call made of `calls`, run in order on the thread that runs it;
  // `finish` makes the one answer from theirs (in the same order). The
  // answers to a batch are joined this way. If `finish` throws, the answer
  // is lost (kOutOfMemory).
  static PendingCall Sequence(std::vector<PendingCall> calls, std::function<Answer(std::vector<Answer>)> finish);

 private:
  friend class Server;
  friend class ListenCall;
  struct State;
  PendingCall(std::shared_ptr<State> state, std::function<void()> held)
      : state_(std::move(state)), held_(std::move(held)) {}

  std::shared_ptr<State> state_;
  std::function<void()> held_;  // the work, counted by the worker pool
};

// A subscriptions/listen request that passed its checks (stateless era):
// its answer is a stream. The transport opens the stream, then Open()s the
// call with the stream's sink and keeps the ListenStream for as long as the
// stream is open (dropping it ends the subscription). The PendingCall it
// gets back reads each subscribed resource once and then sends the
// acknowledgment; it runs where any PendingCall runs, and its answer is
// empty.
class ListenCall {
 public:
  ListenCall(ListenCall&&) = default;
  ListenCall& operator=(ListenCall&&) = default;

  struct Opened {
    std::shared_ptr<ListenStream> Stream;
    PendingCall Setup;
  };
  Opened Open(ListenSink sink) &&;

  const Json& Id() const { return stream_->Id(); }

 private:
  friend class Server;
  ListenCall(std::shared_ptr<ListenState> state, PendingCall setup)
      : state_(state), stream_(std::make_shared<ListenStream>(std::move(state))), setup_(std::move(setup)) {}

  std::shared_ptr<ListenState> state_;
  std::shared_ptr<ListenStream> stream_;
  PendingCall setup_;
};

// What the core makes of one message: its answer at once, the call that
// yields it, or (subscriptions/listen) the stream that is its answer.
using Outcome = std::variant<Answer, PendingCall, ListenCall>;

// A row of the session era's method table (server.cpp).
struct SessionMethod;

// One message of the session era with the row of the method table it names,
// looked up once (Server::Look): the checks a transport makes before serving
// (RequestProblem) and the dispatch (Handle) both read the row found here.
struct Inbound {
  Json Message;
  const SessionMethod* Method = nullptr;  // null: no method, or one unknown
};

// One client session: its lifecycle state (initialize seen, negotiated
// revision) and the ids of its unfinished requests. Thread-safe. Transports
// only read it; the server changes it.
class Session {
 public:
  // The revision agreed in initialize; empty before it.
  std::string ProtocolVersion() const;
  bool Initialized() const;

  // Where the session's own notifications go (standard output, or its GET
  // event streams): one whole JSON-RPC message each; false once the channel
  // is gone for good. Set by the transport when it opens the session.
  void SetNotifier(std::function<bool(const std::string& message)> notifier);

 private:
  friend class Server;

  // Sends through the notifier; true while none is set.
  bool Notify(const std::string& message);

  // False when the session was already initialized.
  bool Initialize(std::string version);
  // False when `idKey` belongs to an unfinished request.
  bool BeginRequest(const std::string& idKey);
  void EndRequest(const std::string& idKey);

  mutable std::mutex mu_;
  bool initialized_ = false;
  std::string version_;
  std::unordered_set<std::string> inFlight_;
  std::function<bool(const std::string&)> notifier_;
  // Its subscriber of resource changes, from the first resources/subscribe;
  // dropping it forgets the subscriber.
  uint64_t subscriber_ = 0;
  std::shared_ptr<void> membership_;
};

// The MCP server: identity, capabilities, the tool and resource registries,
// and the dispatch of JSON-RPC messages. Transports own the framing and hand
// each decoded message to Handle(). Registration happens before any transport
// starts; afterwards the registries are read-only.
class Server {
 public:
  // `workerThreads` sizes the fixed pool that runs tool calls and resource
  // reads (they block on the database).
  Server(ServerInfo info, size_t workerThreads, SubscriptionLimits limits = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Refuses a definition whose input schema is missing or not of type "object".
  qc::Status AddTool(ToolDefinition definition, ToolCallHandler handler);
  // Refuses a URI that does not parse; a second resource with the same URI
  // replaces the first.
  qc::Status AddResource(ResourceDefinition definition, ResourceReadHandler handler);
  // Refuses a template that does not parse (UriTemplate::Parse); a second
  // one with the same template text replaces the first. resources/read
  // tries the listed resources first, then the templates in the order of
  // their text.
  qc::Status AddResourceTemplate(ResourceTemplateDefinition definition, ResourceTemplateReadHandler handler);
  // Refuses an empty name, an argument named twice, or no handler; a second
  // prompt with the same name replaces the first.
  qc::Status AddPrompt(PromptDefinition definition, PromptGetHandler handler);
  size_t ToolCount() const;
  size_t ResourceCount() const;
  size_t ResourceTemplateCount() const;
  size_t PromptCount() const;

  // The short guide for models that initialize and server/discover carry;
  // none when empty. Set before any transport starts.
  void SetInstructions(std::string instructions);

  std::shared_ptr<Session> NewSession();

  // Where subscriptions hear of changes made by any process; set before any
  // transport starts. Without one, only Subscriptions().Changed() tells.
  void SetChangeFeed(ChangeFeed* feed);
  Subscriptions& subscriptions();

  // Looks `message` up in the session era's method table, once.
  Inbound Look(Json message) const;

  // Serves one message of the session era (never a batch: transports split
  // those); `message` must have passed ClassifyMessage. A request is
  // answered at once (initialize and the cheap protocol methods) or with the
  // PendingCall of its slow part (tools/call, resources/read), which the
  // transport runs or posts. Everything else (the request checks, the
  // lifecycle gate) is done before Handle returns either way, so the order
  // of messages holds. Notifications and responses get an empty answer.
  // Never throws: out of memory is an answer whose Error is kOutOfMemory.
  Outcome Handle(const std::shared_ptr<Session>& session, Inbound message) noexcept;

  // Serves one message of the stateless era (ClaimsStatelessEra, or over
  // HTTP a stateless revision header; the transport has checked its
  // headers). Every check of the era is made here: the `_meta` (-32602), the
  // revision (-32022), the method among those the era keeps (-32601). A
  // message that is not a request gets an empty answer. Never throws: out
  // of memory is an answer whose Error is kOutOfMemory.
  Outcome ServeStateless(Json message) noexcept;

  // Runs `call` on the worker pool and hands its answer to `done` there.
  void Post(PendingCall call, std::function<void(Answer)> done);

  // The bound of the worker pool: how many calls may block at once.
  size_t WorkerThreads() const;

  // The framework's text when `message` is a request the server cannot take
  // at all (unknown method, or missing required params) or a message that
  // names a method answered only as a request but carries no id; nullopt
  // otherwise. The HTTP transport answers these with status 400 instead of
  // serving them.
  std::optional<std::string> RequestProblem(const Inbound& message) const;

  // Blocks until every request handed to workers so far has been answered.
  void Drain();
  // The same with a bound: false when requests were still running at
  // `deadline`.
  bool DrainUntil(std::chrono::steady_clock::time_point deadline);

 private:
  friend struct SessionMethod;
  struct Impl;
  struct Call;
  std::unique_ptr<Impl> impl_;
};

}  // namespace mcp
