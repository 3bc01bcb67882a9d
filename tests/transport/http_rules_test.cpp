/*
 * Checks the HTTP transport's rule functions against tables of cases: blank trimming, Accept and
 * Content-Type matching, whether a listen host reaches beyond loopback and how the listen address
 * is written, origin and bearer-token checks, request-head validation, constant-time comparison
 * and session id generation. Each table pairs an input with its expected answer and loops over it.
 * Most loops print the input in brackets, so leading or trailing blanks show up in a failure
 * message. Only the session-id test draws fresh values, and it checks them for length, alphabet,
 * uniqueness and spread.
 */
#include "mcp/transport/http_rules.h"

#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace mcp {
namespace {

// Empty and all-blank input both give an empty result, and blanks inside the text survive: "\tin
// side " becomes "in side".
TEST(FieldRules, TrimBlanksTakesSpacesAndTabsFromBothEndsOnly) {
  const std::vector<std::pair<std::string_view, std::string_view>> cases = {
      {"", ""},
      {" \t \t", ""},
      {"value", "value"},
      {"  value\t", "value"},
      {"\tin side ", "in side"},
      // Only HTTP's blanks: other white space and control bytes stay.
      {"\r\nvalue\n", "\r\nvalue\n"},
      {"\vvalue\f", "\vvalue\f"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(TrimBlanks(in), want) << "[" << in << "]";
}

// Fields holds one entry per Accept header, so a case can stand for several headers sent at once.
struct AcceptCase {
  std::vector<std::string_view> Fields;
  bool EventStream;  // enough for GET
  bool Both;         // enough for POST
};

TEST(AcceptRules, EntriesAreSplitTrimmedAndComparedWhole) {
  const std::vector<AcceptCase> cases = {
      {{}, false, false},
      {{""}, false, false},
      {{"application/json"}, false, false},
      {{"text/event-stream"}, true, false},
      {{"application/json, text/event-stream"}, true, true},
      {{"  application/json  ,\ttext/event-stream\t"}, true, true},
      {{"application/json", "text/event-stream"}, true, true},  // two Accept headers
      {{"*/*"}, true, true},
      {{"application/*, text/*"}, true, true},
      {{"text/*"}, true, false},
      {{"application/*"}, false, false},
      // Parameters make an entry count for nothing.
      {{"application/json, text/event-stream; q=0.9"}, false, false},
      {{"application/json;charset=utf-8, text/event-stream"}, true, false},
      {{"*/*;q=0.8"}, false, false},
      // Whole entries only: no prefixes, no substrings, no case folding.
      {{"application/jsonx, text/event-streams"}, false, false},
      {{"Application/JSON, Text/Event-Stream"}, false, false},
      {{"application/json text/event-stream"}, false, false},
      {{",,application/json,,text/event-stream,,"}, true, true},
  };
  // Both predicates run on every case, and no case has Both true while EventStream is false.
  for (const AcceptCase& c : cases) {
    std::string label;
    // Each field goes in its own brackets, so two headers read differently from one header holding
    // a comma.
    for (auto f : c.Fields) label += "[" + std::string(f) + "]";
    EXPECT_EQ(AcceptsEventStream(c.Fields), c.EventStream) << label;
    EXPECT_EQ(AcceptsJsonAndEventStream(c.Fields), c.Both) << label;
  }
}

// Unlike Accept, the type is compared without case and any parameters are allowed, but it must be
// application/json alone: a list of types, a wildcard or a lookalike subtype is refused.
TEST(ContentTypeRules, OnlyJsonWithAnyParameters) {
  const std::vector<std::pair<std::string_view, bool>> cases = {
      {"application/json", true},
      {"application/json; charset=utf-8", true},
      {"application/json;charset=UTF-8", true},
      {"Application/JSON", true},
      {"  application/json  ; charset=utf-8", true},
      {"application/json;", true},
      // What a browser may send cross-origin without a preflight.
      {"text/plain", false},
      {"text/plain; charset=utf-8", false},
      {"application/x-www-form-urlencoded", false},
      {"multipart/form-data; boundary=x", false},
      // Lookalikes and nothing at all.
      {"", false},
      {"application/jsonx", false},
      {"application/json-seq", false},
      {"application/json, text/plain", false},
      {"application/*", false},
      {"*/*", false},
      {"text/json", false},
  };
  for (const auto& [value, json] : cases) EXPECT_EQ(IsJsonMediaType(value), json) << "[" << value << "]";
}

TEST(ListenRules, WhatReachesBeyondThisMachine) {
  const std::vector<std::pair<std::string_view, bool>> cases = {
      {"", true},  // every interface
      {"0.0.0.0", true},
      {"::", true},
      {"[::]", true},
      {"192.168.1.20", true},
      {"10.0.0.1", true},
      {"fe80::1", true},
      {"example.internal", true},  // a name may resolve anywhere
      {"localhost.example", true},
      {"127.0.0.1", false},
      {"127.1.2.3", false},
      {"::1", false},
      {"[::1]", false},
      {"::ffff:127.0.0.1", false},
      {"localhost", false},
      {"LocalHost", false},
  };
  for (const auto& [host, beyond] : cases) EXPECT_EQ(ReachesBeyondLoopback(host), beyond) << "[" << host << "]";

  // Host and port are joined with a colon, and the IPv6 literal ::1 is bracketed. An empty host
  // stays empty, giving ":7778", and the port is not checked, as "abc" passes through.
  EXPECT_EQ(ListenAddress("", "7778"), ":7778");
  EXPECT_EQ(ListenAddress("127.0.0.1", "7778"), "127.0.0.1:7778");
  EXPECT_EQ(ListenAddress("::1", "80"), "[::1]:80");
  EXPECT_EQ(ListenAddress("localhost", "abc"), "localhost:abc");
}

TEST(OriginRules, LoopbackOriginsPassAndLookalikesDoNot) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"http://localhost", true},
      {"http://localhost:3000", true},
      {"https://localhost:8443", true},
      {"http://LOCALHOST:3000", true},
      {"http://127.0.0.1", true},
      {"http://127.0.0.1:7778", true},
      {"http://[::1]", true},
      {"http://[::1]:8080", true},
      {"HTTPS://[::1]:8080", true},
      {"null", false},
      {"", false},
      {"http://localhost.evil.example", false},
      {"http://localhost.evil.example:3000", false},
      {"http://evil.example", false},
      {"http://127.0.0.1.evil.example", false},
      {"http://127.0.0.2", false},
      {"http://[::2]", false},
      {"http://[::1", false},
      {"http://localhost:", false},
      {"http://localhost:abc", false},
      {"http://localhost:3000/path", false},
      {"http://user@localhost", false},
      {"ftp://localhost", false},
      {"localhost", false},
      {"file://", false},
  };
  for (const auto& [origin, ok] : cases) EXPECT_EQ(IsOriginAllowed(origin, {}), ok) << origin;
}

TEST(OriginRules, ListedOriginsPassExactly) {
  const std::vector<std::string> allowed = {"https://app.example.com", " http://tool.example:8080/ "};
  EXPECT_TRUE(IsOriginAllowed("https://app.example.com", allowed));
  EXPECT_TRUE(IsOriginAllowed("HTTPS://APP.EXAMPLE.COM", allowed));
  EXPECT_TRUE(IsOriginAllowed("https://app.example.com/", allowed));
  EXPECT_TRUE(IsOriginAllowed("http://tool.example:8080", allowed));
  EXPECT_FALSE(IsOriginAllowed("http://app.example.com", allowed));
  EXPECT_FALSE(IsOriginAllowed("https://app.example.com:444", allowed));
  EXPECT_FALSE(IsOriginAllowed("https://evil.app.example.com", allowed));
  EXPECT_FALSE(IsOriginAllowed("http://tool.example", allowed));
  EXPECT_FALSE(IsOriginAllowed("null", allowed));
  EXPECT_TRUE(IsOriginAllowed("http://localhost:1", allowed));
  // An empty entry in the list allows nothing.
  EXPECT_FALSE(IsOriginAllowed("", {""}));
}

// The scheme word matches without case, any run of spaces may follow it, and trailing spaces are
// trimmed. The token itself is compared case-sensitively and in full.
TEST(BearerRules, OnlyTheExactTokenPasses) {
  const std::string token = "s3cret-Token";
  const std::vector<std::pair<std::string, bool>> cases = {
      {"Bearer s3cret-Token", true},
      {"bearer s3cret-Token", true},
      {"BEARER   s3cret-Token  ", true},
      {"Bearer s3cret-token", false},
      {"Bearer s3cret-Token2", false},
      {"Bearer s3cret-Toke", false},
      {"Bearer", false},
      {"Bearer ", false},
      {"Bearers3cret-Token", false},
      {"Basic s3cret-Token", false},
      {"s3cret-Token", false},
      {"", false},
  };
  for (const auto& [header, ok] : cases) EXPECT_EQ(BearerTokenMatches(header, token), ok) << header;
  // An empty expected token matches nothing, not even an empty presented token.
  EXPECT_FALSE(BearerTokenMatches("Bearer ", ""));
  EXPECT_FALSE(BearerTokenMatches("Bearer x", ""));
}

// Host is judged before transfer codings: version 11 needs exactly one Host, while 10 may omit it
// but not repeat it. Codings from all fields form one list. Anything but chunked gives 501, and
// chunked listed twice gives 400.
TEST(RequestHeadRules, HostAndTransferCodings) {
  struct Case {
    unsigned Version;
    size_t Hosts;
    std::vector<std::string_view> Codings;
    std::optional<HeadProblem> Want;
  };
  const HeadProblem noHost{400, "Bad Request: missing Host header"};
  const HeadProblem twoHosts{400, "Bad Request: more than one Host header"};
  const HeadProblem notImplemented{501, "Not Implemented: only the chunked transfer coding is supported"};
  const HeadProblem twice{400, "Bad Request: chunked transfer coding applied more than once"};
  const std::vector<Case> cases = {
      {11, 1, {}, std::nullopt},
      {11, 0, {}, noHost},
      {10, 0, {}, std::nullopt},  // HTTP/1.0 predates Host
      {10, 2, {}, twoHosts},
      {11, 2, {}, twoHosts},
      {11, 0, {"gzip"}, noHost},  // Host is judged first
      {11, 1, {"chunked"}, std::nullopt},
      {11, 1, {"Chunked"}, std::nullopt},
      {11, 1, {" chunked ,"}, std::nullopt},
      {11, 1, {"gzip"}, notImplemented},
      {11, 1, {"gzip, chunked"}, notImplemented},
      {11, 1, {"gzip", "chunked"}, notImplemented},
      {11, 1, {"identity"}, notImplemented},
      {11, 1, {""}, notImplemented},
      {10, 1, {"compress"}, notImplemented},
      {11, 1, {"chunked, chunked"}, twice},
      {11, 1, {"chunked", "chunked"}, twice},
  };
  for (const Case& c : cases) {
    // The trace shows the version, the Host count, the number of coding fields and the first of
    // them.
    SCOPED_TRACE(std::to_string(c.Version) + " hosts " + std::to_string(c.Hosts) + " codings " +
                 std::to_string(c.Codings.size()) + (c.Codings.empty() ? "" : " " + std::string(c.Codings[0])));
    EXPECT_EQ(CheckRequestHead(c.Version, c.Hosts, c.Codings), c.Want);
  }
}

// Texts of different lengths never compare equal. The last case shows that a trailing NUL is not
// taken as the end of the shorter text.
TEST(ConstantTimeEqualsTest, ComparesWholeTexts) {
  EXPECT_TRUE(ConstantTimeEquals("", ""));
  EXPECT_TRUE(ConstantTimeEquals("abc", "abc"));
  EXPECT_FALSE(ConstantTimeEquals("abc", "abd"));
  EXPECT_FALSE(ConstantTimeEquals("abc", "ab"));
  EXPECT_FALSE(ConstantTimeEquals("ab", "abc"));
  EXPECT_FALSE(ConstantTimeEquals("", "a"));
  // A shorter text padded with NULs must still differ.
  EXPECT_FALSE(ConstantTimeEquals(std::string_view("ab\0", 3), "ab"));
}

// 200 ids are drawn. Each must be 26 characters from kSessionIdAlphabet, and no two may repeat.
TEST(SessionIdTest, TwentySixCharactersFromTheBase32Alphabet) {
  std::set<std::string> seen;
  std::set<char> used;
  for (int i = 0; i < 200; ++i) {
    qc::Result<std::string> id = NewSessionId();
    ASSERT_TRUE(id.ok()) << id.error().message();
    ASSERT_EQ(id->size(), 26u);
    for (char c : *id) {
      ASSERT_NE(kSessionIdAlphabet.find(c), std::string_view::npos) << *id;
      used.insert(c);
    }
    seen.insert(*id);
  }
  EXPECT_EQ(seen.size(), 200u);
  // 5200 draws leave no letter of 32 unused unless the mapping is skewed.
  EXPECT_EQ(used.size(), 32u);
}

}  // namespace
}  // namespace mcp
