/*
 * Request-head checks and small text helpers for the HTTP transport: Accept negotiation, Origin
 * and Host validation, bearer-token comparison, Transfer-Encoding and Host-count checks, the
 * printed listen address and random session ids. Header values are read as string_views into the
 * caller's text and compared with ASCII-only case folding, so results do not depend on the locale.
 * ParseAuthority and OriginAuthority feed both IsOriginAllowed and IsHostAllowed, so the same
 * loopback names count for Origin and Host. Apart from NewSessionId's random draw, each function
 * depends only on its arguments.
 */
#include "mcp/transport/http_rules.h"

#include <cstdint>

#include <boost/asio/ip/address.hpp>

#include "common/uuid.h"

namespace mcp {

namespace {

// Folds only A to Z, leaving every other byte as it is, so non-ASCII text never compares equal by
// accident of a locale.
char LowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (LowerAscii(a[i]) != LowerAscii(b[i])) return false;
  }
  return true;
}

// Calls `visit` with every trimmed entry of every comma-separated header
// value (Accept, Transfer-Encoding) until it returns true.
template <typename Visit>
void ForEachListEntry(const std::vector<std::string_view>& fields, Visit visit) {
  for (std::string_view value : fields) {
    while (true) {
      // With no comma, substr(0, npos) takes the rest of the value; "a,,b" visits "a", "" and "b",
      // so visitors must cope with empty entries.
      const size_t comma = value.find(',');
      if (visit(TrimBlanks(value.substr(0, comma)))) return;
      if (comma == std::string_view::npos) break;
      value.remove_prefix(comma + 1);
    }
  }
}

struct AcceptSummary {
  bool Json = false;
  bool EventStream = false;
};

AcceptSummary SummariseAccept(const std::vector<std::string_view>& fields) {
  AcceptSummary s;
  ForEachListEntry(fields, [&s](std::string_view entry) {
    if (entry == "*/*") {
      s.Json = true;
      s.EventStream = true;
    } else if (entry == "application/json" || entry == "application/*") {
      s.Json = true;
    } else if (entry == "text/event-stream" || entry == "text/*") {
      s.EventStream = true;
    }
    return s.Json && s.EventStream;
  });
  return s;
}

std::string_view StripTrailingSlash(std::string_view s) {
  if (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

struct Authority {
  std::string_view Host;  // a name, an IPv4 address, or an IPv6 one in brackets
  std::string_view Port;  // empty when none was given
};

// "host" or "host:port", the host possibly a bracketed IPv6 address; the
// port, when given, is one to five digits.
std::optional<Authority> ParseAuthority(std::string_view text) {
  // Starts as the whole text with no port, which is the answer when there is neither a bracket nor
  // a colon.
  Authority a{text, {}};
  if (text.starts_with('[')) {
    const size_t close = text.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    a.Host = text.substr(0, close + 1);
    std::string_view after = text.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::nullopt;
      a.Port = after.substr(1);
      if (a.Port.empty()) return std::nullopt;
    }
  } else {
    // An unbracketed IPv6 text such as ::1 splits at its first colon, leaving an empty host, so it
    // is refused at the size check below.
    const size_t colon = text.find(':');
    if (colon != std::string_view::npos) {
      a.Host = text.substr(0, colon);
      a.Port = text.substr(colon + 1);
      if (a.Port.empty()) return std::nullopt;
    }
  }
  // "example.com:8443" gives host "example.com" and port "8443"; "host:123456" fails on length,
  // "host:80a" in the digit loop.
  if (a.Host.empty() || a.Port.size() > 5) return std::nullopt;
  for (char c : a.Port) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  return a;
}

// The authority of an http or https origin; an origin is scheme, host and
// port only, so a path, user info or query makes it something else.
std::optional<Authority> OriginAuthority(std::string_view origin) {
  const size_t schemeEnd = origin.find("://");
  if (schemeEnd == std::string_view::npos) return std::nullopt;
  const std::string_view scheme = origin.substr(0, schemeEnd);
  if (!EqualsIgnoringCase(scheme, "http") && !EqualsIgnoringCase(scheme, "https")) return std::nullopt;
  const std::string_view rest = origin.substr(schemeEnd + 3);
  if (rest.find_first_of("/?#@") != std::string_view::npos) return std::nullopt;
  return ParseAuthority(rest);
}

// The one list of names that mean this machine, for Origin and Host alike.
bool IsLoopbackHostName(std::string_view host) {
  return EqualsIgnoringCase(host, "localhost") || host == "127.0.0.1" || host == "[::1]";
}

bool IsLoopbackOrigin(std::string_view origin) {
  const std::optional<Authority> a = OriginAuthority(origin);
  return a && IsLoopbackHostName(a->Host);
}

}  // namespace

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

qc::Result<std::string> NewSessionId() {
  uint8_t bytes[kSessionIdLength];
  if (qc::Status s = qc::RandomBytes(bytes, sizeof bytes); !s) {
    return s.error().Wrap("failed to make a session id");
  }
  // Filled with spaces only to size the string; every position is overwritten below.
  std::string id(kSessionIdLength, ' ');
  // 256 is a multiple of 32, so the low five bits of a uniform byte are
  // uniform over the alphabet.
  for (size_t i = 0; i < kSessionIdLength; ++i) id[i] = kSessionIdAlphabet[bytes[i] & 31u];
  return id;
}

bool AcceptsEventStream(const std::vector<std::string_view>& acceptFields) {
  return SummariseAccept(acceptFields).EventStream;
}

bool AcceptsJsonAndEventStream(const std::vector<std::string_view>& acceptFields) {
  const AcceptSummary s = SummariseAccept(acceptFields);
  return s.Json && s.EventStream;
}

bool IsOriginAllowed(std::string_view origin, const std::vector<std::string>& allowed) {
  origin = TrimBlanks(origin);
  // A loopback origin is allowed even with an empty list.
  if (IsLoopbackOrigin(origin)) return true;
  const std::string_view wanted = StripTrailingSlash(origin);
  if (wanted.empty()) return false;
  for (const std::string& entry : allowed) {
    if (EqualsIgnoringCase(StripTrailingSlash(TrimBlanks(entry)), wanted)) return true;
  }
  return false;
}

bool IsJsonMediaType(std::string_view contentType) {
  // "application/json; charset=utf-8" is cut at the semicolon and matches; an empty value does
  // not.
  return EqualsIgnoringCase(TrimBlanks(contentType.substr(0, contentType.find(';'))), "application/json");
}

bool ReachesBeyondLoopback(std::string_view host) {
  host = TrimBlanks(host);
  // "[::1]" is unbracketed to "::1" so make_address can parse it.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  // An empty host counts as reaching beyond loopback, as do names other than localhost, which fail
  // to parse as addresses below.
  if (host.empty()) return true;
  if (EqualsIgnoringCase(host, "localhost")) return false;
  boost::system::error_code ec;
  const boost::asio::ip::address address = boost::asio::ip::make_address(std::string(host), ec);
  if (ec) return true;
  if (address.is_loopback()) return false;
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return !boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, address.to_v6()).is_loopback();
  }
  return true;
}

std::string ListenAddress(std::string_view host, std::string_view port) {
  // Any colon marks an IPv6 host and gets brackets: ("::1", "8080") gives "[::1]:8080",
  // ("localhost", "8080") gives "localhost:8080".
  const std::string joined = std::string(host.find(':') != std::string_view::npos ? "[" : "") + std::string(host) +
                             (host.find(':') != std::string_view::npos ? "]" : "");
  return joined + ":" + std::string(port);
}

bool ConstantTimeEquals(std::string_view a, std::string_view b) {
  // Walk the longer text whole so the time says nothing about where the
  // texts differ; only the lengths leak.
  const size_t n = a.size() > b.size() ? a.size() : b.size();
  // Unequal lengths start the difference at 1, so "ab" against "abc" fails even though the third
  // byte is compared with a padding zero.
  unsigned diff = a.size() == b.size() ? 0u : 1u;
  for (size_t i = 0; i < n; ++i) {
    const unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
    const unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
    diff |= static_cast<unsigned>(x ^ y);
  }
  return diff == 0;
}

bool IsHostAllowed(std::string_view host, const std::vector<std::string>& allowedOrigins) {
  host = TrimBlanks(host);
  const std::optional<Authority> a = ParseAuthority(host);
  if (!a) return false;
  if (IsLoopbackHostName(a->Host)) return true;
  for (const std::string& entry : allowedOrigins) {
    const std::optional<Authority> listed = OriginAuthority(StripTrailingSlash(TrimBlanks(entry)));
    if (listed && EqualsIgnoringCase(listed->Host, a->Host)) return true;
  }
  return false;
}

bool BearerTokenMatches(std::string_view authorization, std::string_view token) {
  constexpr std::string_view kScheme = "bearer";
  authorization = TrimBlanks(authorization);
  if (authorization.size() <= kScheme.size() ||
      !EqualsIgnoringCase(authorization.substr(0, kScheme.size()), kScheme)) {
    return false;
  }
  std::string_view rest = authorization.substr(kScheme.size());
  // Safe to read: the length check above leaves at least one byte after the scheme, and
  // "Bearerabc" fails here for lacking the space.
  if (rest.front() != ' ') return false;
  rest = TrimBlanks(rest);
  // An empty token never authorises, even against an empty setting.
  if (rest.empty() || token.empty()) return false;
  return ConstantTimeEquals(rest, token);
}

std::optional<HeadProblem> CheckRequestHead(unsigned httpVersion, size_t hostFields,
                                            const std::vector<std::string_view>& transferEncodingFields) {
  // Checked before Transfer-Encoding, so a duplicate Host is a 400 whatever the body framing.
  if (hostFields > 1) return HeadProblem{400, "Bad Request: more than one Host header"};
  if (hostFields == 0 && httpVersion >= 11) return HeadProblem{400, "Bad Request: missing Host header"};
  if (transferEncodingFields.empty()) return std::nullopt;
  size_t chunked = 0;
  bool other = false;
  ForEachListEntry(transferEncodingFields, [&](std::string_view coding) {
    // Returning other stops the walk at the first coding that is not chunked, which is already
    // enough for the 501.
    if (coding.empty()) return false;  // empty list elements count for nothing
    if (EqualsIgnoringCase(coding, "chunked")) {
      ++chunked;
    } else {
      other = true;
    }
    return other;
  });
  // "gzip, chunked" gives 501; ", chunked" passes with the empty entry ignored; a field holding
  // only empty entries leaves chunked at 0 and also gives 501.
  if (other || chunked == 0) return HeadProblem{501, "Not Implemented: only the chunked transfer coding is supported"};
  // Chunked twice would make the body mean something else to each reader.
  if (chunked > 1) return HeadProblem{400, "Bad Request: chunked transfer coding applied more than once"};
  return std::nullopt;
}

}  // namespace mcp
