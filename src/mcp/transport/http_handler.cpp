#include "mcp/transport/http_handler.h"

#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/verb.hpp>

#include "mcp/transport/http_rules.h"
#include "log/logger.h"
#include "mcp/payload.h"
#include "mcp/transport/payload_rules.h"

namespace mcp {

namespace {

namespace beast = boost::beast;
namespace http = beast::http;

constexpr std::string_view kSessionIdHeader = "Mcp-Session-Id";
constexpr std::string_view kProtocolVersionHeader = "Mcp-Protocol-Version";
constexpr std::string_view kLastEventIdHeader = "Last-Event-ID";
constexpr std::string_view kContentTypeHeader = "Content-Type";
// The revision a client that sends no Mcp-Protocol-Version header speaks.
constexpr std::string_view kDefaultProtocolVersion = "2025-03-26";

std::string Join(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += separator;
    out += parts[i];
  }
  return out;
}

HttpResponse Text(const HttpRequest& request, http::status status, std::string_view text) {
  HttpResponse res{status, request.version()};
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.body() = std::string(text);
  return res;
}

HttpAction Respond(HttpResponse response) { return HttpAction{HttpAction::Kind::kRespond, std::move(response), {}}; }

HttpAction RespondText(const HttpRequest& request, http::status status, std::string_view text) {
  return Respond(Text(request, status, text));
}

// An empty header value counts as no header.
std::string_view Header(const HttpRequest& request, std::string_view name) {
  auto it = request.find(name);
  if (it == request.end()) return {};
  const beast::string_view value = it->value();
  return std::string_view(value.data(), value.size());
}

}  // namespace

std::string EventOf(std::string_view message) {
  std::string event;
  event.reserve(message.size() + 24);
  event += "event: message\ndata: ";
  event += message;
  event += "\n\n";
  return event;
}

std::shared_ptr<ListenStream> HttpHandler::StartListen(ListenCall call, ListenSink sink) const {
  ListenCall::Opened opened = std::move(call).Open(std::move(sink));
  if (options_.CallsOnIoThreads) {
    std::move(opened.Setup).Run();
  } else {
    server_.Post(std::move(opened.Setup), [](Answer) {});
  }
  return std::move(opened.Stream);
}

HttpAction HttpHandler::Handle(const HttpRequest& request, Later later, std::string_view clientKey) const {
  const std::string_view target = request.target();
  const std::string_view path = target.substr(0, target.find('?'));
  if (path == "/health") return RespondText(request, http::status::ok, "OK");
  if (path == "/mcp") return ServeMcp(request, std::move(later), clientKey);
  if (IsRouted(path)) return HttpAction{HttpAction::Kind::kRoute, {}, {}};
  return RespondText(request, http::status::not_found, "404 page not found");
}

bool HttpHandler::IsRouted(std::string_view path) const {
  const std::string& prefix = options_.Route.Prefix;
  if (prefix.empty() || !options_.Route.Handler) return false;
  if (path.starts_with(prefix)) return true;
  return prefix.ends_with('/') && path == std::string_view(prefix).substr(0, prefix.size() - 1);
}

HttpAction HttpHandler::ServeMcp(const HttpRequest& request, Later later, std::string_view clientKey) const {
  const http::verb method = request.method();

  // Browsers send Origin; a page from elsewhere must not drive a local
  // server through the user's browser (DNS rebinding).
  if (auto it = request.find(http::field::origin); it != request.end()) {
    if (!IsOriginAllowed(it->value(), options_.AllowedOrigins)) {
      return RespondText(request, http::status::forbidden, "Forbidden: origin not allowed");
    }
  }
  if (!options_.AuthToken.empty()) {
    // An address that has guessed wrong too often is not heard, right token
    // or not, until its wait is over.
    if (const std::chrono::seconds wait = options_.Throttle->RetryAfter(clientKey); wait.count() > 0) {
      HttpResponse res = Text(request, http::status::too_many_requests, "Too Many Requests: too many wrong tokens");
      res.set(http::field::retry_after, std::to_string(wait.count()));
      return Respond(std::move(res));
    }
    const beast::string_view authorization = request[http::field::authorization];
    if (!BearerTokenMatches(authorization, options_.AuthToken)) {
      // A missing token guesses nothing; a wrong one counts.
      if (!authorization.empty()) options_.Throttle->Failed(clientKey);
      HttpResponse res = Text(request, http::status::unauthorized, "Unauthorized");
      res.set(http::field::www_authenticate, "Bearer");
      return Respond(std::move(res));
    }
  }
  if (std::optional<HttpAction> stateless = ServeStateless(request, later)) return std::move(*stateless);

  std::vector<std::string_view> accept;
  for (auto range = request.equal_range(http::field::accept); range.first != range.second; ++range.first) {
    accept.push_back(range.first->value());
  }
  if (method == http::verb::get) {
    if (!AcceptsEventStream(accept)) {
      return RespondText(request, http::status::bad_request,
                         "Accept must contain 'text/event-stream' for GET requests");
    }
  } else if (method != http::verb::delete_ && !AcceptsJsonAndEventStream(accept)) {
    return RespondText(request, http::status::bad_request,
                       "Accept must contain both 'application/json' and 'text/event-stream'");
  }

  const std::string sessionId(Header(request, kSessionIdHeader));
  std::shared_ptr<Session> session;
  if (!sessionId.empty()) {
    session = sessions_.Find(sessionId);
    if (!session) return RespondText(request, http::status::not_found, "session not found");
  }

  if (method == http::verb::delete_) {
    if (sessionId.empty()) {
      return RespondText(request, http::status::bad_request,
                         "Bad Request: DELETE requires an Mcp-Session-Id header");
    }
    // A concurrent DELETE of the same session may have won the race.
    if (!sessions_.Remove(sessionId)) return RespondText(request, http::status::not_found, "session not found");
    return Respond(HttpResponse{http::status::no_content, request.version()});
  }

  if (method != http::verb::get && method != http::verb::post) {
    HttpResponse res = Text(request, http::status::method_not_allowed,
                            "Method Not Allowed: streamable MCP servers support GET, POST, and DELETE requests");
    res.set(http::field::allow, "GET, POST, DELETE");
    return Respond(std::move(res));
  }
  if (method == http::verb::get && sessionId.empty()) {
    return RespondText(request, http::status::method_not_allowed, "GET requires an active session");
  }

  std::string version(Header(request, kProtocolVersionHeader));
  if (version.empty()) version = kDefaultProtocolVersion;
  if (!IsSupportedProtocolVersion(version)) {
    return RespondText(request, http::status::bad_request,
                       "Bad Request: Unsupported protocol version (supported versions: " +
                           Join(SupportedProtocolVersions(), ",") + ")");
  }

  // Only after the checks above, whose answers stay as they were: a body
  // of any other type is what a foreign page can post without a preflight.
  if (method == http::verb::post && !IsJsonMediaType(Header(request, kContentTypeHeader))) {
    return RespondText(request, http::status::unsupported_media_type,
                       "Unsupported Media Type: Content-Type must be application/json");
  }

  // A POST without a session opens one. The place is held now and filled
  // only once the body has passed its checks, so a refused POST leaves no
  // session behind.
  std::unique_ptr<SessionTable::Slot> slot;
  if (method == http::verb::post && sessionId.empty()) {
    slot = sessions_.Reserve();
    if (!slot) return RespondText(request, http::status::service_unavailable, "too many sessions");
  }

  if (method == http::verb::get) return HttpAction{HttpAction::Kind::kEventStream, {}, sessionId};
  return ServePost(request, std::move(session), version, std::move(slot), std::move(later));
}

HttpAction HttpHandler::ServePost(const HttpRequest& request, std::shared_ptr<Session> session,
                                  const std::string& version, std::unique_ptr<SessionTable::Slot> slot,
                                  Later later) const {
  if (!Header(request, kLastEventIdHeader).empty()) {
    return RespondText(request, http::status::bad_request, "can't send Last-Event-ID for POST request");
  }
  const std::string& body = request.body();
  if (body.empty()) return RespondText(request, http::status::bad_request, "POST requires a non-empty body");

  std::variant<Payload, Refusal> read = Payload::Read(body, kPostPayloadRules, version, server_);
  if (const Refusal* refusal = std::get_if<Refusal>(&read)) {
    return RespondText(request, http::status::bad_request, refusal->Error.message());
  }
  Payload& payload = std::get<Payload>(read);

  std::string newSessionId;
  if (!session) {
    session = server_.NewSession();
    // Only the answer to initialize tells a client its session id. A
    // session opened by anything else serves this POST (where the server's
    // lifecycle gate answers it) and is then dropped, since no client could
    // ever name it again.
    if (payload.Initializes()) {
      qc::Result<std::string> id = slot->Fill(session);
      if (!id) {
        LOG_ERROR("Failed to open HTTP session", {{"error", id.error().message()}});
        return RespondText(request, http::status::internal_server_error, "Internal Server Error");
      }
      newSessionId = std::move(*id);
      // Its notifications go to its GET event streams, if it has any open.
      session->SetNotifier([&sessions = sessions_, id = newSessionId](const std::string& message) {
        sessions.Notify(id, EventOf(message));
        return true;
      });
    }
  }
  slot.reset();

  if (payload.Requests() == 0) {
    std::move(payload).Serve(server_, session);
    return Respond(HttpResponse{http::status::accepted, request.version()});
  }

  // The body that carries the answers; nullopt when no answer could be
  // built (out of memory): the client learns of it by the connection closing.
  auto toHttp = [httpVersion = request.version(), newSessionId = std::move(newSessionId)](
                    Answer answer) -> std::optional<HttpResponse> {
    if (answer.Lost()) return std::nullopt;
    HttpResponse res(http::status::ok, httpVersion);
    res.set(http::field::content_type, "application/json");
    res.set(http::field::cache_control, "no-cache, no-transform");
    if (!newSessionId.empty()) res.set(kSessionIdHeader, newSessionId);
    res.body() = std::move(answer.Text);
    return res;
  };
  Outcome outcome = std::move(payload).Serve(server_, session);
  if (auto* pending = std::get_if<PendingCall>(&outcome)) {
    if (!options_.CallsOnIoThreads) {
      // It waits on the network: the worker pool runs it, never an io thread.
      server_.Post(std::move(*pending), [later = std::move(later), toHttp = std::move(toHttp)](Answer answer) {
        later(toHttp(std::move(answer)));
      });
      return HttpAction{HttpAction::Kind::kLater, {}, {}};
    }
    outcome = std::move(*pending).Run();
  }
  std::optional<HttpResponse> res = toHttp(std::move(std::get<Answer>(outcome)));
  if (!res) return HttpAction{HttpAction::Kind::kClose, {}, {}};
  return Respond(std::move(*res));
}

}  // namespace mcp
