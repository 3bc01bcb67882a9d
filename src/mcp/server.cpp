#include "mcp/server.h"

#include <algorithm>
#include <exception>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include "mcp/batch.h"
#include "mcp/era.h"
#include "json/json_writer.h"
#include "mcp/list_cursor.h"
#include "mcp/uri.h"
#include "mcp/worker_pool.h"

namespace mcp {

const std::vector<std::string>& SupportedProtocolVersions() {
  static const std::vector<std::string> kVersions{"2025-11-25", "2025-06-18", "2025-03-26", "2024-11-05"};
  return kVersions;
}

bool IsSupportedProtocolVersion(std::string_view version) {
  const auto& all = SupportedProtocolVersions();
  return std::find(all.begin(), all.end(), version) != all.end();
}

namespace {

// The page size every list method uses.
constexpr size_t kPageSize = 1000;

// Texts go into error messages even when a client sent invalid UTF-8.
std::string Compact(const Json& v) {
  return v.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// A name in double quotes for an error message. Quotes, backslashes and
// control bytes are escaped so the name cannot be mistaken for the text
// around it; the message itself is escaped again when it is written as JSON.
std::string Quoted(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (const char c : s) {
    const auto u = static_cast<unsigned char>(c);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (u < 0x20 || u == 0x7f) {
          out += "\\x";
          out += kHex[u >> 4];
          out += kHex[u & 15];
        } else {
          out += c;
        }
    }
  }
  out += '"';
  return out;
}

std::string MissingParamsText(std::string_view method) {
  return "missing required params for method " + Quoted(method);
}

std::string UnknownMethodText(std::string_view method) {
  return "method " + Quoted(method) + " not found";
}

std::string MissingIdText(std::string_view method) {
  return "missing \"id\" for request method " + Quoted(method);
}

bool ParamsMissing(const Json& message) {
  const auto p = message.find("params");
  return p == message.end() || p->is_null();
}

// A registry listed page by page in ascending byte order of its keys. Each
// entry's JSON is written once, at registration; pages that start on a page
// boundary are assembled once and kept, since the registry does not change
// once clients are served.
class Catalog {
 public:
  explicit Catalog(std::string member) : member_(std::move(member)) {}

  void Put(const std::string& key, std::string entryJson) {
    std::lock_guard lock(mu_);
    entries_[key] = std::move(entryJson);
    keys_.clear();
    pages_.clear();
  }

  size_t size() const {
    std::lock_guard lock(mu_);
    return entries_.size();
  }

  // The result of the list request whose params are `params` (may be null).
  // Fails only on a cursor that does not decode.
  std::optional<std::string> Page(const Json& params) const {
    size_t start = 0;
    std::lock_guard lock(mu_);
    Snapshot();
    if (params.is_object()) {
      const auto c = params.find("cursor");
      if (c != params.end() && !c->is_null()) {
        if (!c->is_string()) return std::nullopt;
        auto after = DecodeCursor(c->get_ref<const std::string&>());
        if (!after) return std::nullopt;
        // Continue after the named key, whether or not it is still listed.
        start = static_cast<size_t>(std::upper_bound(keys_.begin(), keys_.end(), *after,
                                                     [](const std::string& a, const auto& e) {
                                                       return a < e->first;
                                                     }) -
                                    keys_.begin());
      }
    }
    if (start % kPageSize == 0) {
      auto& cached = pages_[start];
      if (cached.empty()) cached = Write(start);
      return cached;
    }
    return Write(start);
  }

 private:
  using Entry = std::map<std::string, std::string>::const_iterator;

  void Snapshot() const {
    if (keys_.size() == entries_.size()) return;
    keys_.clear();
    keys_.reserve(entries_.size());
    for (auto it = entries_.begin(); it != entries_.end(); ++it) keys_.push_back(it);
  }

  std::string Write(size_t start) const {
    const size_t end = std::min(keys_.size(), start + kPageSize);
    qc::JsonWriter w;
    w.BeginObject();
    w.Key(member_);
    w.BeginArray();
    for (size_t i = start; i < end; ++i) w.Raw(keys_[i]->second);
    w.EndArray();
    if (end < keys_.size()) {
      w.Key("nextCursor");
      w.String(EncodeCursor(keys_[end - 1]->first));
    }
    w.EndObject();
    return w.Take();
  }

  const std::string member_;
  mutable std::mutex mu_;
  std::map<std::string, std::string> entries_;
  mutable std::vector<Entry> keys_;
  mutable std::map<size_t, std::string> pages_;
};

std::string ToolEntryJson(const ToolDefinition& d) {
  qc::JsonWriter w;
  w.BeginObject();
  w.Key("name");
  w.String(d.Name);
  if (!d.Title.empty()) {
    w.Key("title");
    w.String(d.Title);
  }
  w.Key("description");
  w.String(d.Description);
  w.Key("inputSchema");
  w.Value(d.InputSchema);
  if (d.Annotations.is_object()) {
    w.Key("annotations");
    w.Value(d.Annotations);
  }
  w.EndObject();
  return w.Take();
}

std::string ResourceTemplateEntryJson(const ResourceTemplateDefinition& d) {
  qc::JsonWriter w;
  w.BeginObject();
  w.Key("uriTemplate");
  w.String(d.Template);
  w.Key("name");
  w.String(d.Name);
  if (!d.Title.empty()) {
    w.Key("title");
    w.String(d.Title);
  }
  w.Key("description");
  w.String(d.Description);
  w.Key("mimeType");
  w.String(d.MimeType);
  w.EndObject();
  return w.Take();
}

std::string ResourceEntryJson(const ResourceDefinition& d) {
  qc::JsonWriter w;
  w.BeginObject();
  w.Key("uri");
  w.String(d.Uri);
  w.Key("name");
  w.String(d.Name);
  w.Key("description");
  w.String(d.Description);
  w.Key("mimeType");
  w.String(d.MimeType);
  w.EndObject();
  return w.Take();
}

// The whole response to a tool call, in one pass: the result's text (a
// listing can run to megabytes) is escaped straight into the message instead
// of into a result that is then copied into the message.
// `extraMembers`: already-written members (",\"key\":value...") that the
// stateless era adds to every result.
std::string ToolResultResponse(const Json& id, const ToolResult& r, std::string_view extraMembers = {}) {
  qc::JsonWriter w;
  // The envelope, the text and its escapes (a line feed grows by one byte).
  w.Reserve(r.Text.size() + r.Text.size() / 8 + 96);
  w.BeginObject();
  w.Key("jsonrpc");
  w.String("2.0");
  w.Key("id");
  w.Value(id);
  w.Key("result");
  w.BeginObject();
  w.Key("content");
  w.BeginArray();
  w.BeginObject();
  w.Key("type");
  w.String("text");
  w.Key("text");
  if (r.TextIsEscaped) {
    w.EscapedString(r.Text);
  } else {
    w.String(r.Text);
  }
  w.EndObject();
  w.EndArray();
  if (r.IsError) {
    w.Key("isError");
    w.Bool(true);
  }
  w.EndObject();
  w.EndObject();
  std::string text = w.Take();
  if (!extraMembers.empty()) text.insert(text.size() - 2, extraMembers);
  return text;
}

std::string ReadResultJson(const ResourceContents& c) {
  qc::JsonWriter w;
  w.BeginObject();
  w.Key("contents");
  w.BeginArray();
  w.BeginObject();
  w.Key("uri");
  w.String(c.Uri);
  w.Key("mimeType");
  w.String(c.MimeType);
  w.Key("text");
  w.String(c.Text);
  w.EndObject();
  w.EndArray();
  w.EndObject();
  return w.Take();
}

std::string CurrentExceptionText() {
  try {
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

// The answer to a request whose handler threw; called inside the catch
// handler. Never throws: out of memory, the texts get shorter, down to the
// empty text that tells the transport no answer could be built.
std::string FailureResponse(const Json& id, std::string_view doing, std::string_view name) noexcept {
  try {
    return ErrorResponse(id, kInternalError,
                         "internal error: " + std::string(doing) + Quoted(name) + " failed: " + CurrentExceptionText());
  } catch (...) {
  }
  return InternalErrorResponse(id, "internal error: out of memory");
}

}  // namespace

std::string Session::ProtocolVersion() const {
  std::lock_guard lock(mu_);
  return version_;
}

bool Session::Initialized() const {
  std::lock_guard lock(mu_);
  return initialized_;
}

bool Session::Initialize(std::string version) {
  std::lock_guard lock(mu_);
  if (initialized_) return false;
  initialized_ = true;
  version_ = std::move(version);
  return true;
}

bool Session::BeginRequest(const std::string& idKey) {
  std::lock_guard lock(mu_);
  return inFlight_.insert(idKey).second;
}

void Session::EndRequest(const std::string& idKey) {
  std::lock_guard lock(mu_);
  inFlight_.erase(idKey);
}

void Session::SetNotifier(std::function<bool(const std::string& message)> notifier) {
  std::lock_guard lock(mu_);
  notifier_ = std::move(notifier);
}

bool Session::Notify(const std::string& message) {
  std::function<bool(const std::string&)> notifier;
  {
    std::lock_guard lock(mu_);
    notifier = notifier_;
  }
  return !notifier || notifier(message);
}

ListenCall::Opened ListenCall::Open(ListenSink sink) && {
  {
    std::lock_guard lock(state_->Mu);
    state_->Sink = std::move(sink);
  }
  return Opened{std::move(stream_), std::move(setup_)};
}

struct PendingCall::State {
  Answer Given;
};

// One request on its way through Handle, with what every method needs to
// answer it.
struct Server::Call {
  std::shared_ptr<mcp::Session> Session;
  Json Id;
  std::string IdKey;
  std::string Method;
  Json Params;  // null or an object
  std::optional<Outcome> Result;  // set once, by Answer, Fail or Offload

  // Answers at once. The id is free again before the client can see the
  // answer, so a client may reuse it at once.
  void Answer(std::string response) {
    Session->EndRequest(IdKey);
    Result.emplace(mcp::Answer{std::move(response), std::nullopt});
  }
  void Fail(int code, std::string_view text, const std::optional<Json>& data = std::nullopt) {
    Answer(ErrorResponse(Id, code, text, data));
  }
};

// A row of the session era's method table: what the server knows about a
// method it answers as a request.
struct SessionMethod {
  bool NeedsParams;
  bool BeforeInitialize;
  // False for a method that is known but only refused, so a notification
  // naming it is harmless; true for one whose sender waits for a result.
  bool Answered;
  void (Server::Impl::*Serve)(Server::Call& call);
};

struct Server::Impl {
  Impl(ServerInfo serverInfo, size_t workerThreads, SubscriptionLimits limits)
      : Info(std::move(serverInfo)),
        Tools("tools"),
        Resources("resources"),
        Templates("resourceTemplates"),
        Prompts("prompts"),
        Subs([this](const std::string& uri) { return ReadText(uri); }, limits),
        Pool(workerThreads) {}

  // What a read of `uri` gives now, for the subscriptions' readings: its
  // text, or a failure; nullopt when nothing can name it or the task it
  // names does not exist.
  std::optional<qc::Result<std::string>> ReadText(const std::string& uri) const {
    Reader reader = FindReader(uri);
    if (!reader) return std::nullopt;
    qc::Result<std::optional<ResourceContents>> read = reader();
    if (!read) return qc::Result<std::string>(read.error());
    if (!*read) return std::nullopt;
    return qc::Result<std::string>(std::move((*read)->Text));
  }

  std::string InitializeResult(const std::string& version) const {
    qc::JsonWriter w;
    w.BeginObject();
    w.Key("protocolVersion");
    w.String(version);
    w.Key("capabilities");
    w.BeginObject();
    w.Key("logging");
    w.BeginObject();
    w.EndObject();
    w.Key("prompts");
    w.BeginObject();
    w.EndObject();
    w.Key("resources");
    w.BeginObject();
    w.Key("listChanged");
    w.Bool(true);
    w.Key("subscribe");
    w.Bool(true);
    w.EndObject();
    w.Key("tools");
    w.BeginObject();
    w.Key("listChanged");
    w.Bool(true);
    w.EndObject();
    w.EndObject();
    w.Key("serverInfo");
    w.BeginObject();
    w.Key("name");
    w.String(Info.Name);
    w.Key("version");
    w.String(Info.Version);
    w.EndObject();
    if (!Instructions.empty()) {
      w.Key("instructions");
      w.String(Instructions);
    }
    w.EndObject();
    return w.Take();
  }

  // nullptr: a method the server does not know.
  static const SessionMethod* FindMethod(std::string_view name) {
    static const std::map<std::string, SessionMethod, std::less<>> kMethods{
        {"initialize", {false, true, true, &Impl::ServeInitialize}},
        {"ping", {false, true, true, &Impl::ServeEmpty}},
        {"logging/setLevel", {false, false, true, &Impl::ServeEmpty}},
        {"tools/list", {false, false, true, &Impl::ServeToolsList}},
        {"tools/call", {true, false, true, &Impl::ServeToolsCall}},
        {"resources/list", {false, false, true, &Impl::ServeResourcesList}},
        {"resources/read", {true, false, true, &Impl::ServeResourcesRead}},
        {"resources/templates/list", {false, false, true, &Impl::ServeTemplatesList}},
        {"prompts/list", {false, false, true, &Impl::ServePromptsList}},
        {"prompts/get", {true, false, true, &Impl::ServePromptsGet}},
        {"resources/subscribe", {true, false, true, &Impl::ServeSubscribe}},
        {"resources/unsubscribe", {true, false, true, &Impl::ServeUnsubscribe}},
    };
    const auto it = kMethods.find(name);
    return it == kMethods.end() ? nullptr : &it->second;
  }

  void ServeInitialize(Call& call) {
    std::string version = kLatestProtocolVersion;
    if (call.Params.is_object()) {
      const auto v = call.Params.find("protocolVersion");
      if (v != call.Params.end() && v->is_string() && IsSupportedProtocolVersion(v->get_ref<const std::string&>())) {
        version = v->get<std::string>();
      }
    }
    if (!call.Session->Initialize(version)) {
      call.Fail(kInvalidRequest, "session is already initialized");
      return;
    }
    call.Answer(RawResultResponse(call.Id, InitializeResult(version)));
  }

  void ServeEmpty(Call& call) { call.Answer(RawResultResponse(call.Id, "{}")); }

  void ServeToolsList(Call& call) { ServeList(call, Tools); }
  void ServeResourcesList(Call& call) { ServeList(call, Resources); }

  void ServeList(Call& call, const Catalog& catalog) {
    auto page = catalog.Page(call.Params);
    if (!page) {
      call.Fail(kInvalidParams, "invalid params");
      return;
    }
    call.Answer(RawResultResponse(call.Id, *page));
  }

  void ServeTemplatesList(Call& call) { ServeList(call, Templates); }
  void ServePromptsList(Call& call) { ServeList(call, Prompts); }

  // Prompts are built from fixed texts, so they are answered at once.
  void ServePromptsGet(Call& call) {
    qc::Result<std::string> result = GetPrompt(call.Params);
    if (!result.ok()) {
      call.Fail(qc::JsonRpcCodeFor(result.error().code()), result.error().message());
      return;
    }
    call.Answer(RawResultResponse(call.Id, *result));
  }

  // The result of prompts/get for these params (an object), or the failure
  // that answers them (of kind kInvalidParams for what the client got wrong).
  qc::Result<std::string> GetPrompt(const Json& params) const {
    const auto n = params.find("name");
    if (n == params.end() || !n->is_string()) {
      return qc::Error(qc::ErrorCode::kInvalidParams, "invalid params: \"name\" must be a string");
    }
    const std::string& name = n->get_ref<const std::string&>();
    std::shared_ptr<const PromptEntry> prompt = Lookup(PromptEntries, name);
    if (!prompt) return qc::Error(qc::ErrorCode::kInvalidParams, "unknown prompt " + Quoted(name));
    const auto a = params.find("arguments");
    qc::Result<PromptArguments> arguments = CheckPromptArguments(prompt->Definition, a == params.end() ? Json() : *a);
    if (!arguments.ok()) return arguments.error();
    qc::Result<PromptResult> built = prompt->Handler(*arguments);
    if (!built.ok()) return built.error();
    return PromptResultJson(*built);
  }

  // The session follows `uri`: its channel hears notifications/resources/
  // updated whenever what a read of it gives changes. Reading the first
  // baseline blocks on the store, so it is the request's slow part.
  void ServeSubscribe(Call& call) {
    std::optional<std::string> uri = StringParam(call, "uri");
    if (!uri) return;
    // A URI that names no resource yet may name one later (a task made
    // after start); one that is no URI at all never will.
    if (qc::Status valid = CheckAbsoluteUri(*uri); !valid) {
      call.Fail(kInvalidParams, "invalid params: " + valid.error().message());
      return;
    }
    Offload(call, "subscribing to ", *uri, [this, session = call.Session, uri = *uri](const Json& id) {
      qc::Result<uint64_t> subscriber = SessionSubscriber(*session);
      qc::Status followed = subscriber ? Subs.Follow(*subscriber, uri) : qc::Status(subscriber.error());
      if (!followed) return ErrorResponse(id, qc::JsonRpcCodeFor(followed.error().code()), followed.error().message());
      return RawResultResponse(id, "{}");
    });
  }

  void ServeUnsubscribe(Call& call) {
    std::optional<std::string> uri = StringParam(call, "uri");
    if (!uri) return;
    uint64_t subscriber = 0;
    {
      std::lock_guard lock(call.Session->mu_);
      subscriber = call.Session->subscriber_;
    }
    if (subscriber != 0) Subs.Unfollow(subscriber, *uri);
    call.Answer(RawResultResponse(call.Id, "{}"));
  }

  // The session's subscriber, made on its first subscription. It tells the
  // session's channel, and goes with the session.
  qc::Result<uint64_t> SessionSubscriber(mcp::Session& session) {
    std::lock_guard lock(session.mu_);
    if (session.subscriber_ != 0) return session.subscriber_;
    Subscriber subscriber;
    // The session's membership removes the subscriber before the session
    // goes, and no call is under way once that returns.
    subscriber.Updated = [&session](const std::string& uri) {
      return session.Notify(ResourceUpdatedNotification(uri, nullptr));
    };
    qc::Result<uint64_t> id = Subs.Add(std::move(subscriber), false);
    if (!id) return id;
    session.subscriber_ = *id;
    Subscriptions* subs = &Subs;
    session.membership_ = std::shared_ptr<void>(nullptr, [subs, id = *id](void*) { subs->Remove(id); });
    return id;
  }

  void ServeToolsCall(Call& call) {
    std::optional<std::string> name = StringParam(call, "name");
    if (!name) return;
    std::shared_ptr<const ToolCallHandler> handler = Lookup(ToolHandlers, *name);
    if (!handler) {
      call.Fail(kInvalidParams, "unknown tool " + Quoted(*name));
      return;
    }
    std::optional<Json> arguments;
    if (const auto a = call.Params.find("arguments"); a != call.Params.end()) arguments = std::move(*a);
    Offload(call, "tool ", std::move(*name),
            [handler, arguments = std::move(arguments)](const Json& id) mutable {
              const ToolResult result = (*handler)(arguments ? &*arguments : nullptr);
              return ToolResultResponse(id, result);
            });
  }

  void ServeResourcesRead(Call& call) {
    std::optional<std::string> uri = StringParam(call, "uri");
    if (!uri) return;
    Reader reader = FindReader(*uri);
    if (!reader) {
      call.Fail(kResourceNotFound, "Resource not found", Json{{"uri", *uri}});
      return;
    }
    Offload(call, "reading ", *uri, [reader = std::move(reader), uri = *uri](const Json& id) {
      const auto result = reader();
      if (!result.ok()) return ErrorResponse(id, 0, result.error().message());
      if (!result.value()) return ErrorResponse(id, kResourceNotFound, "Resource not found", Json{{"uri", uri}});
      return RawResultResponse(id, ReadResultJson(**result));
    });
  }

  // Reads one resource; nullopt when the template that matched finds none.
  using Reader = std::function<qc::Result<std::optional<ResourceContents>>()>;

  // What reads `uri`: the handler of the listed resource of that URI, else
  // of the first template it expands from; null when nothing can name it.
  Reader FindReader(const std::string& uri) const {
    if (std::shared_ptr<const ResourceReadHandler> listed = Lookup(ReadHandlers, uri)) {
      return [listed, uri]() -> qc::Result<std::optional<ResourceContents>> {
        qc::Result<ResourceContents> read = (*listed)(uri);
        if (!read.ok()) return read.error();
        return std::optional<ResourceContents>(std::move(read).value());
      };
    }
    std::shared_lock lock(RegistryMu);
    for (const auto& [text, entry] : TemplateReaders) {
      std::optional<UriVariables> variables = entry.Parsed.Match(uri);
      if (!variables) continue;
      return [handler = entry.Handler, uri, variables = std::move(*variables)]() { return (*handler)(uri, variables); };
    }
    return nullptr;
  }

  // The string under `key` in the params, or nullopt after answering that
  // it must be one.
  static std::optional<std::string> StringParam(Call& call, const char* key) {
    const auto v = call.Params.find(key);
    if (v == call.Params.end() || !v->is_string()) {
      call.Fail(kInvalidParams, "invalid params: \"" + std::string(key) + "\" must be a string");
      return std::nullopt;
    }
    return v->get<std::string>();
  }

  // The handler registered under `key`, or null; held by the caller, so a
  // later registration under the same key cannot pull it away mid-call.
  template <typename Handler>
  std::shared_ptr<const Handler> Lookup(
      const std::map<std::string, std::shared_ptr<const Handler>, std::less<>>& registry,
      const std::string& key) const {
    std::shared_lock lock(RegistryMu);
    const auto it = registry.find(key);
    return it == registry.end() ? nullptr : it->second;
  }

  // The slow part of a request (it blocks on the database) as the call's
  // PendingCall. `work` builds the whole response from the id; if it throws,
  // the answer is "internal error: <doing><name> failed: <why>". The
  // request's id is free again before the answer leaves.
  template <typename Work>
  void Offload(Call& call, std::string_view doing, std::string name, Work work) {
    call.Result.emplace(Pending(call.Id, doing, std::move(name),
                                [session = call.Session, idKey = call.IdKey, work = std::move(work)](
                                    const Json& id) mutable {
                                  // A throw is answered by Pending, whose catch frees the id too.
                                  struct Free {
                                    mcp::Session& S;
                                    const std::string& Key;
                                    ~Free() { S.EndRequest(Key); }
                                  } free{*session, idKey};
                                  return mcp::Answer{work(id), std::nullopt};
                                }));
  }


  // ---- The stateless era (2026-07-28) ----
  //
  // Its own small table of methods over the same registries and handlers:
  // the removed methods (initialize, ping, logging/setLevel, the resource
  // subscriptions) are simply not in it. Every result carries resultType and the
  // server's identity in _meta; the cacheable ones carry ttlMs and
  // cacheScope.

  // How long a client may keep a result, and who may share it.
  struct CacheHint {
    long long TtlMs;
    const char* Scope;
  };
  // The tools, the templates and the prompts are fixed for the life of the
  // process and the same for every caller. The resource list is fixed too,
  // but names tasks, so it is private; a read goes to the store every time.
  static constexpr CacheHint kStaticCache{300000, "public"};
  static constexpr CacheHint kResourceListCache{60000, "private"};
  static constexpr CacheHint kReadCache{0, "private"};

  struct StatelessCall {
    Json Id;
    std::string Method;
    Json Params;  // an object (the _meta check made sure)
  };

  struct StatelessMethod {
    Outcome (Impl::*Serve)(StatelessCall& call);
  };

  static const StatelessMethod* FindStatelessMethod(std::string_view name) {
    static const std::map<std::string, StatelessMethod, std::less<>> kMethods{
        {"server/discover", {&Impl::ServeDiscover}},
        {"tools/list", {&Impl::ServeStatelessToolsList}},
        {"tools/call", {&Impl::ServeStatelessToolsCall}},
        {"resources/list", {&Impl::ServeStatelessResourcesList}},
        {"resources/read", {&Impl::ServeStatelessResourcesRead}},
        {"resources/templates/list", {&Impl::ServeStatelessTemplatesList}},
        {"prompts/list", {&Impl::ServeStatelessPromptsList}},
        {"prompts/get", {&Impl::ServeStatelessPromptsGet}},
        {"subscriptions/listen", {&Impl::ServeListen}},
    };
    const auto it = kMethods.find(name);
    return it == kMethods.end() ? nullptr : &it->second;
  }

  // The members every stateless result ends with, written once.
  std::string ResultTail(const CacheHint* cache) const {
    qc::JsonWriter w;
    w.BeginObject();
    w.Key("resultType");
    w.String("complete");
    if (cache != nullptr) {
      w.Key("ttlMs");
      w.Int(cache->TtlMs);
      w.Key("cacheScope");
      w.String(cache->Scope);
    }
    w.Key("_meta");
    w.BeginObject();
    w.Key(kMetaServerInfo);
    w.BeginObject();
    w.Key("name");
    w.String(Info.Name);
    w.Key("version");
    w.String(Info.Version);
    w.EndObject();
    w.EndObject();
    w.EndObject();
    std::string members = w.Take();
    // "{...}" -> ",..." to splice into a written object.
    members.front() = ',';
    members.pop_back();
    return members;
  }

  // `resultJson` (a written object) with the era's members added.
  std::string StatelessResult(const Json& id, std::string resultJson, const CacheHint* cache) const {
    std::string tail = ResultTail(cache);
    if (resultJson == "{}") tail.erase(0, 1);
    resultJson.insert(resultJson.size() - 1, tail);
    return RawResultResponse(id, resultJson);
  }

  static Answer Failure(const Json& id, qc::ErrorCode kind, std::string_view text,
                                 const std::optional<Json>& data = std::nullopt) {
    return Answer{ErrorResponse(id, qc::JsonRpcCodeFor(kind), text, data), kind};
  }

  Outcome ServeDiscover(StatelessCall& call) {
    qc::JsonWriter w;
    w.BeginObject();
    w.Key("supportedVersions");
    w.BeginArray();
    for (const std::string& v : StatelessRevisions()) w.String(v);
    w.EndArray();
    // Resource updates reach a stateless client on subscriptions/listen;
    // the lists never change (no listChanged), and logging left the
    // protocol with logging/setLevel.
    w.Key("capabilities");
    w.BeginObject();
    w.Key("prompts");
    w.BeginObject();
    w.EndObject();
    w.Key("resources");
    w.BeginObject();
    w.Key("subscribe");
    w.Bool(true);
    w.EndObject();
    w.Key("tools");
    w.BeginObject();
    w.EndObject();
    w.EndObject();
    if (!Instructions.empty()) {
      w.Key("instructions");
      w.String(Instructions);
    }
    w.EndObject();
    return Answer{StatelessResult(call.Id, w.Take(), &kStaticCache), std::nullopt};
  }

  Outcome ServeStatelessList(StatelessCall& call, const Catalog& catalog, const CacheHint& cache) {
    std::optional<std::string> page = catalog.Page(call.Params);
    if (!page) return Failure(call.Id, qc::ErrorCode::kInvalidParams, "invalid params");
    return Answer{StatelessResult(call.Id, std::move(*page), &cache), std::nullopt};
  }
  Outcome ServeStatelessToolsList(StatelessCall& call) { return ServeStatelessList(call, Tools, kStaticCache); }
  Outcome ServeStatelessResourcesList(StatelessCall& call) {
    return ServeStatelessList(call, Resources, kResourceListCache);
  }
  Outcome ServeStatelessTemplatesList(StatelessCall& call) {
    return ServeStatelessList(call, Templates, kStaticCache);
  }
  Outcome ServeStatelessPromptsList(StatelessCall& call) {
    return ServeStatelessList(call, Prompts, kStaticCache);
  }
  // Not among the results the revision lets a client cache: no hint.
  Outcome ServeStatelessPromptsGet(StatelessCall& call) {
    qc::Result<std::string> result = GetPrompt(call.Params);
    if (!result.ok()) return Failure(call.Id, result.error().code(), result.error().message());
    return Answer{StatelessResult(call.Id, std::move(*result), nullptr), std::nullopt};
  }

  // The string under `key` in the params, or the error that answers its absence.
  static std::variant<std::string, Answer> StatelessStringParam(const StatelessCall& call, const char* key) {
    const auto v = call.Params.find(key);
    if (v == call.Params.end() || !v->is_string()) {
      return Failure(call.Id, qc::ErrorCode::kInvalidParams,
                     "invalid params: \"" + std::string(key) + "\" must be a string");
    }
    return v->get<std::string>();
  }

  Outcome ServeStatelessToolsCall(StatelessCall& call) {
    auto name = StatelessStringParam(call, "name");
    if (auto* refused = std::get_if<Answer>(&name)) return std::move(*refused);
    std::string& toolName = std::get<std::string>(name);
    std::shared_ptr<const ToolCallHandler> handler = Lookup(ToolHandlers, toolName);
    if (!handler) return Failure(call.Id, qc::ErrorCode::kInvalidParams, "unknown tool " + Quoted(toolName));
    std::optional<Json> arguments;
    if (const auto a = call.Params.find("arguments"); a != call.Params.end()) arguments = std::move(*a);
    return Pending(call.Id, "tool ", std::move(toolName),
                   [handler, arguments = std::move(arguments), tail = ResultTail(nullptr)](const Json& id) mutable {
                     const ToolResult result = (*handler)(arguments ? &*arguments : nullptr);
                     return Answer{ToolResultResponse(id, result, tail), std::nullopt};
                   });
  }

  Outcome ServeStatelessResourcesRead(StatelessCall& call) {
    auto uri = StatelessStringParam(call, "uri");
    if (auto* refused = std::get_if<Answer>(&uri)) return std::move(*refused);
    std::string& resourceUri = std::get<std::string>(uri);
    Reader reader = FindReader(resourceUri);
    // This revision answers a missing resource as invalid params.
    if (!reader) {
      return Failure(call.Id, qc::ErrorCode::kInvalidParams, "Resource not found", Json{{"uri", resourceUri}});
    }
    return Pending(call.Id, "reading ", resourceUri,
                   [this, reader = std::move(reader), uri = resourceUri](const Json& id) {
                     const auto result = reader();
                     if (!result.ok()) {
                       return Answer{ErrorResponse(id, 0, result.error().message()), std::nullopt};
                     }
                     if (!result.value()) {
                       return Failure(id, qc::ErrorCode::kInvalidParams, "Resource not found", Json{{"uri", uri}});
                     }
                     return Answer{StatelessResult(id, ReadResultJson(**result), &kReadCache), std::nullopt};
                   });
  }

  // subscriptions/listen: checks the filter and holds a place among the
  // open streams; the transport opens the stream (ListenCall).
  Outcome ServeListen(StatelessCall& call) {
    const auto filter = call.Params.find("notifications");
    if (filter == call.Params.end() || !filter->is_object()) {
      return Failure(call.Id, qc::ErrorCode::kInvalidParams, "invalid params: \"notifications\" must be an object");
    }
    std::vector<std::string> uris;
    const auto wanted = filter->find("resourceSubscriptions");
    const bool asksForResources = wanted != filter->end() && !wanted->is_null();
    if (asksForResources) {
      if (!wanted->is_array()) {
        return Failure(call.Id, qc::ErrorCode::kInvalidParams,
                       "invalid params: \"resourceSubscriptions\" must be an array of strings");
      }
      for (const Json& uri : *wanted) {
        if (!uri.is_string()) {
          return Failure(call.Id, qc::ErrorCode::kInvalidParams,
                         "invalid params: \"resourceSubscriptions\" must be an array of strings");
        }
        if (std::find(uris.begin(), uris.end(), uri.get_ref<const std::string&>()) == uris.end()) {
          uris.push_back(uri.get<std::string>());
        }
      }
      if (uris.size() > Subs.limits().MaxUrisPerSubscriber) {
        return Failure(call.Id, qc::ErrorCode::kInvalidParams,
                       "invalid params: at most " + std::to_string(Subs.limits().MaxUrisPerSubscriber) +
                           " resource subscriptions per stream");
      }
    }
    auto state = std::make_shared<ListenState>(Subs, call.Id, std::move(uris), asksForResources);
    Subscriber subscriber;
    subscriber.Updated = [state](const std::string& uri) { return state->Updated(uri); };
    subscriber.KeepAlive = [state] { return state->KeepAlive(); };
    qc::Result<uint64_t> id = Subs.Add(std::move(subscriber), true);
    if (!id) return Failure(call.Id, id.error().code(), id.error().message());
    state->SubscriberId = *id;
    PendingCall setup = Pending(call.Id, "listening", "", [state](const Json&) {
      state->Acknowledge();
      return Answer{};
    });
    return ListenCall(std::move(state), std::move(setup));
  }

  // The slow part of a request as a PendingCall, counted by the pool from
  // now on. If `work` throws, the answer is "internal error: <doing><name>
  // failed: <why>".
  template <typename Work>
  PendingCall Pending(Json id, std::string_view doing, std::string name, Work work) {
    auto state = std::make_shared<PendingCall::State>();
    std::function<void()> held = Pool.Hold([state, id = std::move(id), doing, name = std::move(name),
                                            work = std::move(work)]() mutable {
      try {
        state->Given = work(id);
      } catch (...) {
        std::string text = FailureResponse(id, doing, name);
        state->Given = Answer{std::move(text), std::nullopt};
        if (state->Given.Text.empty()) state->Given.Error = qc::ErrorCode::kOutOfMemory;
      }
    });
    return PendingCall(std::move(state), std::move(held));
  }

  Outcome ServeStateless(Json& message) {
    const auto m = message.find("method");
    const auto i = message.find("id");
    // Notifications need no action and responses answer nothing.
    if (m == message.end() || !m->is_string() || i == message.end()) return Answer{};
    StatelessCall call{*i, m->get<std::string>(), Json()};
    qc::Result<std::string> revision = RequestRevision(message);
    if (!revision) return Failure(call.Id, revision.error().code(), revision.error().message());
    const auto& supported = StatelessRevisions();
    if (std::find(supported.begin(), supported.end(), *revision) == supported.end()) {
      return Failure(call.Id, qc::ErrorCode::kUnsupportedRevision, "Unsupported protocol version",
                     Json{{"supported", supported}, {"requested", *revision}});
    }
    const StatelessMethod* known = FindStatelessMethod(call.Method);
    if (known == nullptr) return Failure(call.Id, qc::ErrorCode::kMethodNotFound, UnknownMethodText(call.Method));
    call.Params = std::move(message["params"]);
    return (this->*known->Serve)(call);
  }

  std::string Instructions;

  const ServerInfo Info;

  mutable std::shared_mutex RegistryMu;
  std::map<std::string, std::shared_ptr<const ToolCallHandler>, std::less<>> ToolHandlers;
  std::map<std::string, std::shared_ptr<const ResourceReadHandler>, std::less<>> ReadHandlers;
  struct TemplateReader {
    UriTemplate Parsed;
    std::shared_ptr<const ResourceTemplateReadHandler> Handler;
  };
  std::map<std::string, TemplateReader, std::less<>> TemplateReaders;  // by template text
  struct PromptEntry {
    PromptDefinition Definition;
    PromptGetHandler Handler;
  };
  std::map<std::string, std::shared_ptr<const PromptEntry>, std::less<>> PromptEntries;
  Catalog Tools;
  Catalog Resources;
  Catalog Templates;
  Catalog Prompts;
  // After the registries its readings use, so it stops before they go.
  Subscriptions Subs;

  // Last member: destroyed first, so queued work finishes while the rest of
  // the server is still whole.
  WorkerPool Pool;
};

Server::Server(ServerInfo info, size_t workerThreads, SubscriptionLimits limits)
    : impl_(std::make_unique<Impl>(std::move(info), workerThreads, limits)) {}

Server::~Server() = default;

qc::Status Server::AddTool(ToolDefinition definition, ToolCallHandler handler) {
  const auto& schema = definition.InputSchema;
  if (!schema.is_object()) {
    return qc::Error("tool " + Quoted(definition.Name) + ": input schema is missing");
  }
  const auto type = schema.find("type");
  if (type == schema.end() || !type->is_string() || *type != "object") {
    return qc::Error("tool " + Quoted(definition.Name) + R"(: input schema type must be "object")");
  }
  if (!handler) return qc::Error("tool " + Quoted(definition.Name) + ": no handler");
  std::unique_lock lock(impl_->RegistryMu);
  impl_->ToolHandlers[definition.Name] = std::make_shared<const ToolCallHandler>(std::move(handler));
  impl_->Tools.Put(definition.Name, ToolEntryJson(definition));
  return qc::Status::Ok();
}

qc::Status Server::AddResource(ResourceDefinition definition, ResourceReadHandler handler) {
  if (auto s = CheckAbsoluteUri(definition.Uri); !s.ok()) {
    return s.error().Wrap("resource " + Quoted(definition.Uri) + ": invalid URI");
  }
  if (!handler) return qc::Error("resource " + Quoted(definition.Uri) + ": no handler");
  std::unique_lock lock(impl_->RegistryMu);
  impl_->ReadHandlers[definition.Uri] = std::make_shared<const ResourceReadHandler>(std::move(handler));
  impl_->Resources.Put(definition.Uri, ResourceEntryJson(definition));
  return qc::Status::Ok();
}

qc::Status Server::AddResourceTemplate(ResourceTemplateDefinition definition, ResourceTemplateReadHandler handler) {
  qc::Result<UriTemplate> parsed = UriTemplate::Parse(definition.Template);
  if (!parsed.ok()) return parsed.error().Wrap("resource template " + Quoted(definition.Template));
  if (!handler) return qc::Error("resource template " + Quoted(definition.Template) + ": no handler");
  std::unique_lock lock(impl_->RegistryMu);
  auto shared = std::make_shared<const ResourceTemplateReadHandler>(std::move(handler));
  impl_->TemplateReaders.insert_or_assign(definition.Template, Impl::TemplateReader{std::move(*parsed), std::move(shared)});
  impl_->Templates.Put(definition.Template, ResourceTemplateEntryJson(definition));
  return qc::Status::Ok();
}

qc::Status Server::AddPrompt(PromptDefinition definition, PromptGetHandler handler) {
  if (definition.Name.empty()) return qc::Error("prompt: empty name");
  for (size_t i = 0; i < definition.Arguments.size(); ++i) {
    for (size_t k = 0; k < i; ++k) {
      if (definition.Arguments[i].Name == definition.Arguments[k].Name) {
        return qc::Error("prompt " + Quoted(definition.Name) + ": argument " + Quoted(definition.Arguments[i].Name) +
                         " appears twice");
      }
    }
  }
  if (!handler) return qc::Error("prompt " + Quoted(definition.Name) + ": no handler");
  std::string entry = PromptEntryJson(definition);
  const std::string name = definition.Name;
  std::unique_lock lock(impl_->RegistryMu);
  impl_->PromptEntries[name] =
      std::make_shared<const Impl::PromptEntry>(Impl::PromptEntry{std::move(definition), std::move(handler)});
  impl_->Prompts.Put(name, std::move(entry));
  return qc::Status::Ok();
}

void Server::SetInstructions(std::string instructions) { impl_->Instructions = std::move(instructions); }

size_t Server::ToolCount() const { return impl_->Tools.size(); }
size_t Server::ResourceCount() const { return impl_->Resources.size(); }
size_t Server::ResourceTemplateCount() const { return impl_->Templates.size(); }
size_t Server::PromptCount() const { return impl_->Prompts.size(); }

std::shared_ptr<Session> Server::NewSession() { return std::make_shared<Session>(); }

void Server::SetChangeFeed(ChangeFeed* feed) { impl_->Subs.SetFeed(feed); }
Subscriptions& Server::subscriptions() { return impl_->Subs; }

Inbound Server::Look(Json message) const {
  Inbound in{std::move(message), nullptr};
  if (!in.Message.is_object()) return in;
  const auto m = in.Message.find("method");
  if (m != in.Message.end() && m->is_string()) in.Method = Impl::FindMethod(m->get_ref<const std::string&>());
  return in;
}

std::optional<std::string> Server::RequestProblem(const Inbound& in) const {
  const Json& message = in.Message;
  if (!message.is_object()) return std::nullopt;
  const auto m = message.find("method");
  if (m == message.end() || !m->is_string()) return std::nullopt;
  const auto& method = m->get_ref<const std::string&>();
  // A notification is never refused, unless it names a method that only a
  // request can call: then the sender most likely left out the id.
  const SessionMethod* known = in.Method;
  if (!message.contains("id")) {
    return known != nullptr && known->Answered ? std::optional(MissingIdText(method)) : std::nullopt;
  }
  if (known == nullptr) return UnknownMethodText(method);
  if (known->NeedsParams && ParamsMissing(message)) return MissingParamsText(method);
  return std::nullopt;
}

Answer PendingCall::Run() && {
  if (held_) {
    held_();
    // Destroyed before the answer is handed on, so Drain counts the call
    // finished by the time the transport writes it.
    held_ = nullptr;
  }
  return state_ ? std::move(state_->Given) : Answer{};
}

PendingCall PendingCall::Sequence(std::vector<PendingCall> calls, std::function<Answer(std::vector<Answer>)> finish) {
  auto state = std::make_shared<State>();
  // Each call is counted by the pool already; the sequence adds nothing.
  auto shared = std::make_shared<std::vector<PendingCall>>(std::move(calls));
  std::function<void()> run = [state, shared, finish = std::move(finish)] {
    std::vector<Answer> answers;
    try {
      answers.reserve(shared->size());
      for (PendingCall& call : *shared) answers.push_back(std::move(call).Run());
      shared->clear();
      state->Given = finish(std::move(answers));
    } catch (...) {
      shared->clear();
      state->Given = Answer{{}, qc::ErrorCode::kOutOfMemory};
    }
  };
  return PendingCall(std::move(state), std::move(run));
}

Outcome Server::ServeStateless(Json message) noexcept {
  Json id;
  try {
    if (const auto i = message.find("id"); message.is_object() && i != message.end()) id = *i;
    return impl_->ServeStateless(message);
  } catch (...) {
  }
  std::string text = InternalErrorResponse(id, "internal error: out of memory");
  return Answer{std::move(text), qc::ErrorCode::kOutOfMemory};
}

void Server::Post(PendingCall call, std::function<void(Answer)> done) {
  // std::function wants a copyable task; the call itself moves only.
  auto shared = std::make_shared<PendingCall>(std::move(call));
  impl_->Pool.Post([shared, done = std::move(done)]() mutable {
    Answer answer = std::move(*shared).Run();
    try {
      done(std::move(answer));
    } catch (...) {
    }
  });
}

void Server::Drain() { impl_->Pool.Drain(); }
size_t Server::WorkerThreads() const { return impl_->Pool.size(); }
bool Server::DrainUntil(std::chrono::steady_clock::time_point deadline) { return impl_->Pool.DrainUntil(deadline); }

Outcome Server::Handle(const std::shared_ptr<Session>& session, Inbound in) noexcept {
  Json id;
  try {
    Json& message = in.Message;
    if (!session || !message.is_object()) return Answer{};
    const auto m = message.find("method");
    const auto i = message.find("id");
    // Notifications need no action (none is handled), and this server sends
    // no requests, so responses answer nothing.
    if (m == message.end() || !m->is_string() || i == message.end()) return Answer{};
    id = *i;
    Call call{session, *i, Compact(*i), m->get<std::string>(), Json(), std::nullopt};

    if (!session->BeginRequest(call.IdKey)) {
      // The answer carries the clashing id: there is no other to answer with.
      return Answer{ErrorResponse(call.Id, kInvalidRequest,
                                  "request id " + call.IdKey + " is already in use by an unfinished request"),
                    std::nullopt};
    }

    if (const auto p = message.find("params"); p != message.end()) call.Params = std::move(*p);
    const SessionMethod* known = in.Method;
    if (!call.Params.is_null() && !call.Params.is_object()) {
      call.Fail(kInvalidParams, "invalid params: params must be an object");
    } else if (!session->Initialized() && (known == nullptr || !known->BeforeInitialize)) {
      call.Fail(kInvalidRequest, "method " + Quoted(call.Method) + " is invalid during session initialization");
    } else if (known == nullptr) {
      call.Fail(kMethodNotFound, UnknownMethodText(call.Method));
    } else if (known->NeedsParams && call.Params.is_null()) {
      call.Fail(kInvalidRequest, MissingParamsText(call.Method));
    } else {
      (impl_.get()->*known->Serve)(call);
    }
    return std::move(*call.Result);
  } catch (...) {
  }
  std::string text = InternalErrorResponse(id, "internal error: out of memory");
  if (text.empty()) return Answer{{}, qc::ErrorCode::kOutOfMemory};
  return Answer{std::move(text), std::nullopt};
}

}  // namespace mcp
