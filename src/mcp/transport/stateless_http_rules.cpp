/*
 * Decides whether an HTTP request belongs to the stateless era and checks that the headers
 * mirroring its body agree with that body. IsStatelessHttpRequest trusts a stateless
 * MCP-Protocol-Version header first and parses the body only when that header says nothing.
 * CheckStatelessHeaders then compares protocol version, method and, for three methods, Mcp-Name
 * against the body in a fixed order, and returns the first disagreement. The Mismatch, Missing and
 * Differs helpers build these errors, all as kHeaderMismatch with a "Header mismatch: " prefix.
 * Mcp-Name values pass through DecodeNameHeader before being compared.
 */
#include "mcp/transport/stateless_http_rules.h"

#include <array>

#include "common/base64.h"
#include "mcp/era.h"
#include "mcp/transport/http_rules.h"

namespace mcp {

namespace {

// A field value may hold visible ASCII, blanks and bytes past 0x7F (RFC 9110
// obs-text); anything else cannot have come from a conforming client.
bool HasControlCharacter(std::string_view s) {
  for (const char c : s) {
    const auto u = static_cast<unsigned char>(c);
    // Tab is the only control byte allowed, and DEL is rejected. Bytes from 0x80 up pass because
    // of the unsigned cast, so "a\x01b" fails but UTF-8 text does not.
    if ((u < 0x20 && c != '\t') || u == 0x7f) return true;
  }
  return false;
}

// Standard base64 with its padding; nullopt for anything else.
std::optional<std::string> DecodeBase64(std::string_view in) {
  // Padded base64 always comes in groups of four characters, so a length such as 5 is rejected
  // before any digit is read.
  if (in.size() % 4 != 0) return std::nullopt;
  size_t padding = 0;
  while (padding < 2 && padding < in.size() && in[in.size() - 1 - padding] == '=') ++padding;
  std::string out;
  out.reserve(in.size() / 4 * 3);
  uint32_t bits = 0;
  int count = 0;
  for (size_t i = 0; i < in.size() - padding; ++i) {
    const int d = qc::Base64DigitValue(in[i]);
    if (d < 0) return std::nullopt;
    bits = (bits << 6) | static_cast<uint32_t>(d);
    if (++count == 4) {
      out.push_back(static_cast<char>((bits >> 16) & 0xff));
      out.push_back(static_cast<char>((bits >> 8) & 0xff));
      out.push_back(static_cast<char>(bits & 0xff));
      bits = 0;
      count = 0;
    }
  }
  // Two leftover digits hold 12 bits, which makes one byte (bits >> 4). Three hold 18 bits, which
  // make two bytes. A single leftover digit cannot complete a byte.
  if (count == 2) {
    out.push_back(static_cast<char>((bits >> 4) & 0xff));
  } else if (count == 3) {
    out.push_back(static_cast<char>((bits >> 10) & 0xff));
    out.push_back(static_cast<char>((bits >> 2) & 0xff));
  } else if (count != 0) {
    return std::nullopt;
  }
  return out;
}

qc::Error Mismatch(std::string text) { return qc::Error(qc::ErrorCode::kHeaderMismatch, "Header mismatch: " + text); }

qc::Error Missing(std::string_view header) {
  return Mismatch(std::string(header) + " header is required");
}

qc::Error Differs(std::string_view header, std::string_view headerValue, std::string_view bodyValue) {
  return Mismatch(std::string(header) + " header value '" + std::string(headerValue) + "' does not match body value '" +
                  std::string(bodyValue) + "'");
}

// The body value Mcp-Name mirrors for `method` (params.name or params.uri),
// or null for a method without one.
const char* NameSource(std::string_view method) {
  if (method == "tools/call" || method == "prompts/get") return "name";
  if (method == "resources/read") return "uri";
  return nullptr;
}

}  // namespace

std::optional<std::string> DecodeNameHeader(std::string_view value) {
  value = TrimBlanks(value);
  if (HasControlCharacter(value)) return std::nullopt;
  constexpr std::string_view kPrefix = "=?base64?";
  constexpr std::string_view kSuffix = "?=";
  // The length test stops the prefix and suffix from overlapping. "=?base64?=" (10 characters,
  // below 11) is returned literally instead of being decoded.
  if (value.size() >= kPrefix.size() + kSuffix.size() && value.starts_with(kPrefix) && value.ends_with(kSuffix)) {
    return DecodeBase64(value.substr(kPrefix.size(), value.size() - kPrefix.size() - kSuffix.size()));
  }
  return std::string(value);
}

bool IsStatelessHttpRequest(std::string_view protocolVersionHeader, std::string_view body,
                            std::optional<Json>& parsed) {
  // When the header already decides, `parsed` is left untouched and the body is never parsed.
  if (IsStatelessRevisionHeader(TrimBlanks(protocolVersionHeader))) return true;
  parsed = ParseIfStateless(body);
  return parsed.has_value();
}

std::optional<qc::Error> CheckStatelessHeaders(const StatelessHeaders& headers, const Json& message) {
  if (!headers.ProtocolVersion) return Missing(kProtocolVersionHeaderName);
  // A malformed _meta is reported with RequestRevision's own error, not as a header mismatch.
  qc::Result<std::string> revision = RequestRevision(message);
  if (!revision) return revision.error();
  const std::string_view version = TrimBlanks(*headers.ProtocolVersion);
  if (version != *revision) return Differs(kProtocolVersionHeaderName, version, *revision);

  const auto m = message.find("method");
  // An absent or non-string method compares as empty, so any non-blank Mcp-Method header differs.
  const std::string method = m != message.end() && m->is_string() ? m->get<std::string>() : std::string();
  if (!headers.Method) return Missing(kMethodHeaderName);
  const std::string_view methodHeader = TrimBlanks(*headers.Method);
  if (methodHeader != method) return Differs(kMethodHeaderName, methodHeader, method);

  const char* source = NameSource(method);
  // Other methods take no Mcp-Name, and one sent with them is not examined.
  if (source == nullptr) return std::nullopt;
  const Json& params = *message.find("params");  // an object: RequestRevision found _meta in it
  const auto bodyName = params.find(source);
  const bool bodyHasName = bodyName != params.end() && bodyName->is_string();
  // A missing header is an error only when the body actually carries a string name to mirror.
  if (!headers.Name) {
    if (bodyHasName) return Missing(kNameHeaderName);
    return std::nullopt;  // the core answers the missing param
  }
  const std::optional<std::string> name = DecodeNameHeader(*headers.Name);
  if (!name) return Mismatch(std::string(kNameHeaderName) + " header value is not a valid header value");
  const std::string bodyValue = bodyHasName ? bodyName->get<std::string>() : std::string();
  // A header sent while the body has no string name is reported against an empty body value.
  if (!bodyHasName || *name != bodyValue) return Differs(kNameHeaderName, *name, bodyValue);
  return std::nullopt;
}

}  // namespace mcp
