// The stateless era (2026-07-28) on the /mcp endpoint: one JSON-RPC message
// per POST, no session (an Mcp-Session-Id sent is ignored and none is
// minted), the mirrored headers checked against the body, and the status
// chosen from the kind of the answer's error. GET and DELETE, which this
// revision removed, are 405 for a client that names it.

#include <utility>

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/verb.hpp>

#include "json/json_reader.h"
#include "mcp/era.h"
#include "mcp/transport/http_handler.h"
#include "mcp/transport/http_rules.h"
#include "mcp/transport/stateless_http_rules.h"

namespace mcp {

namespace {

namespace beast = boost::beast;
namespace http = beast::http;

std::optional<std::string_view> OptionalHeader(const HttpRequest& request, std::string_view name) {
  auto it = request.find(name);
  if (it == request.end()) return std::nullopt;
  const beast::string_view value = it->value();
  return std::string_view(value.data(), value.size());
}

HttpResponse JsonResponse(unsigned httpVersion, http::status status, std::string body) {
  HttpResponse res{status, httpVersion};
  res.set(http::field::content_type, "application/json");
  res.set(http::field::cache_control, "no-cache, no-transform");
  res.body() = std::move(body);
  return res;
}

// An answer made of one error, with the status its kind is sent with.
HttpAction Refuse(const HttpRequest& request, const Json& id, qc::ErrorCode kind, std::string_view text) {
  return HttpAction{HttpAction::Kind::kRespond,
                    JsonResponse(request.version(), static_cast<http::status>(qc::HttpStatusFor(kind)),
                         ErrorResponse(id, qc::JsonRpcCodeFor(kind), text)),
                    {}};
}

// The HTTP form of the core's answer; nullopt when none could be built (the
// connection then closes).
std::optional<HttpResponse> ToHttp(unsigned httpVersion, Answer answer) {
  if (answer.Text.empty()) return std::nullopt;
  const auto status = answer.Error ? static_cast<http::status>(qc::HttpStatusFor(*answer.Error)) : http::status::ok;
  return JsonResponse(httpVersion, status, std::move(answer.Text));
}

}  // namespace

std::optional<HttpAction> HttpHandler::ServeStateless(const HttpRequest& request, Later& later) const {
  const http::verb method = request.method();
  const std::string_view versionHeader = OptionalHeader(request, kProtocolVersionHeaderName).value_or("");
  std::optional<Json> parsed;
  if (method == http::verb::get || method == http::verb::delete_) {
    if (!IsStatelessRevisionHeader(versionHeader)) return std::nullopt;
    HttpResponse res{http::status::method_not_allowed, request.version()};
    res.set(http::field::allow, "POST");
    res.set(http::field::content_type, "text/plain; charset=utf-8");
    res.body() = "Method Not Allowed: revision " + std::string(kStatelessRevision) + " takes only POST";
    return HttpAction{HttpAction::Kind::kRespond, std::move(res), {}};
  }
  if (method != http::verb::post || !IsStatelessHttpRequest(versionHeader, request.body(), parsed)) {
    return std::nullopt;
  }

  std::vector<std::string_view> accept;
  for (auto range = request.equal_range(http::field::accept); range.first != range.second; ++range.first) {
    accept.push_back(range.first->value());
  }
  if (!AcceptsJsonAndEventStream(accept)) {
    HttpResponse res{http::status::bad_request, request.version()};
    res.set(http::field::content_type, "text/plain; charset=utf-8");
    res.body() = "Accept must contain both 'application/json' and 'text/event-stream'";
    return HttpAction{HttpAction::Kind::kRespond, std::move(res), {}};
  }
  // As for the session era: a body of any other type is what a foreign page
  // can post without a preflight.
  if (!IsJsonMediaType(OptionalHeader(request, "Content-Type").value_or(""))) {
    HttpResponse res{http::status::unsupported_media_type, request.version()};
    res.set(http::field::content_type, "text/plain; charset=utf-8");
    res.body() = "Unsupported Media Type: Content-Type must be application/json";
    return HttpAction{HttpAction::Kind::kRespond, std::move(res), {}};
  }

  if (!parsed) {
    qc::Result<Json> json = qc::ParseJson(request.body());
    if (!json) return Refuse(request, nullptr, qc::ErrorCode::kParseError, "Parse error: " + json.error().message());
    parsed = std::move(*json);
  }
  if (parsed->is_array()) {
    return Refuse(request, nullptr, qc::ErrorCode::kInvalidRequest,
                  "Invalid Request: revision " + std::string(kStatelessRevision) + " takes one message per POST");
  }
  qc::Result<MessageKind> kind = ClassifyMessage(*parsed);
  if (!kind) return Refuse(request, nullptr, qc::ErrorCode::kInvalidRequest, "Invalid Request: " + kind.error().message());
  if (*kind != MessageKind::kRequest) return HttpAction{HttpAction::Kind::kRespond, {http::status::accepted, request.version()}, {}};

  const Json id = (*parsed)["id"];
  const StatelessHeaders headers{OptionalHeader(request, kProtocolVersionHeaderName),
                                 OptionalHeader(request, kMethodHeaderName), OptionalHeader(request, kNameHeaderName)};
  if (std::optional<qc::Error> problem = CheckStatelessHeaders(headers, *parsed)) {
    return Refuse(request, id, problem->code(), problem->message());
  }

  Outcome outcome = server_.ServeStateless(std::move(*parsed));
  const unsigned httpVersion = request.version();
  if (auto* listen = std::get_if<ListenCall>(&outcome)) {
    HttpAction action{HttpAction::Kind::kListen, {}, {}};
    action.Listen = std::make_shared<ListenCall>(std::move(*listen));
    return action;
  }
  if (auto* pending = std::get_if<PendingCall>(&outcome)) {
    if (!options_.CallsOnIoThreads) {
      // It waits on the network: the worker pool runs it, never an io thread.
      server_.Post(std::move(*pending), [later = std::move(later), httpVersion](Answer answer) {
        later(ToHttp(httpVersion, std::move(answer)));
      });
      return HttpAction{HttpAction::Kind::kLater, {}, {}};
    }
    outcome = std::move(*pending).Run();
  }
  std::optional<HttpResponse> res = ToHttp(httpVersion, std::move(std::get<Answer>(outcome)));
  if (!res) return HttpAction{HttpAction::Kind::kClose, {}, {}};
  return HttpAction{HttpAction::Kind::kRespond, std::move(*res), {}};
}

}  // namespace mcp
