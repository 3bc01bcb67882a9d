#pragma once

// The small, pure decisions of the HTTP transport, kept apart from the
// socket code so each can be checked from a table of cases.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace mcp {

// The alphabet of session ids (RFC 4648 base32, upper case).
inline constexpr std::string_view kSessionIdAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
inline constexpr size_t kSessionIdLength = 26;

// `s` without the spaces and tabs at either end: the optional white space
// HTTP allows around a field value and around each entry of a list in one.
// Every front door (MCP in both eras, the board) trims with this one rule.
std::string_view TrimBlanks(std::string_view s);

// A fresh session id: kSessionIdLength characters of kSessionIdAlphabet from
// the OS's cryptographic random source. Fails only if that source does.
qc::Result<std::string> NewSessionId();

// `acceptFields` holds the values of every Accept header of a request. Each
// value is split at commas and each entry trimmed of blanks, then compared
// whole: an entry carrying parameters ("application/json; q=1") matches
// nothing.
bool AcceptsEventStream(const std::vector<std::string_view>& acceptFields);
bool AcceptsJsonAndEventStream(const std::vector<std::string_view>& acceptFields);

// True for an Origin naming localhost, 127.0.0.1 or [::1] over http or https
// with any port, and for one listed in `allowed` (compared without regard to
// ASCII case or a trailing slash). "null" and anything unparsable are foreign.
bool IsOriginAllowed(std::string_view origin, const std::vector<std::string>& allowed);

// True when `authorization` is "Bearer <token>" for exactly `token` (the
// scheme without regard to case). The token comparison takes the same time
// wherever the first difference lies.
bool BearerTokenMatches(std::string_view authorization, std::string_view token);

// True when a Content-Type value names application/json, the media type
// compared without regard to ASCII case, parameters (a charset) allowed. A
// browser sends a cross-origin POST without asking first only with a form or
// text type, so accepting JSON alone means no foreign page can post here
// without a preflight, which this server never answers.
bool IsJsonMediaType(std::string_view contentType);

// Why a request head cannot be served at all, for an answer sent before any
// body byte is read (the connection is then closed: the body is unread).
struct HeadProblem {
  int Status;
  std::string Text;
  bool operator==(const HeadProblem&) const = default;
};

// `httpVersion` as Beast counts it (11 for HTTP/1.1); `hostFields` is how many
// Host headers the request has; `transferEncodingFields` holds the value of
// every Transfer-Encoding header. An HTTP/1.1 request without Host, or any
// request with more than one, is 400; a transfer coding other than a single
// "chunked" is 501, since no other coding is implemented.
std::optional<HeadProblem> CheckRequestHead(unsigned httpVersion, size_t hostFields,
                                            const std::vector<std::string_view>& transferEncodingFields);

// Whether listening on `host` (MCP_HOST; empty: every interface) lets other
// machines connect. Only "localhost" and loopback addresses (127.0.0.0/8,
// ::1, IPv4-mapped loopback, with or without brackets) stay on this
// machine; any other name may resolve anywhere, so it counts as reaching
// beyond.
bool ReachesBeyondLoopback(std::string_view host);

// The listening address as the log names it: ":<port>" for every
// interface, "<host>:<port>", or "[<IPv6 address>]:<port>".
std::string ListenAddress(std::string_view host, std::string_view port);

// Compares two texts in time that depends on their lengths only.
bool ConstantTimeEquals(std::string_view a, std::string_view b);

// True for a Host header value ("name" or "name:port") naming this machine
// with the names IsOriginAllowed takes for loopback (localhost, 127.0.0.1,
// [::1]), or naming the host of an origin in `allowedOrigins` (without
// regard to ASCII case; any port). A page that a foreign name led to this
// server (DNS rebinding) sends that name here, whatever address it reached.
bool IsHostAllowed(std::string_view host, const std::vector<std::string>& allowedOrigins);

}  // namespace mcp
