/*
 * Checks two helpers against fixed tables. CheckAbsoluteUri accepts a scheme made of a letter
 * followed by letters, digits, '+', '-' or '.', then a colon, then anything except control bytes
 * or a malformed percent escape. The list cursor codec encodes standard padded base64 and decodes
 * only strings it would produce itself.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "mcp/list_cursor.h"
#include "mcp/uri.h"

namespace mcp {
namespace {

TEST(CheckAbsoluteUri, Table) {
  struct Case {
    std::string Uri;
    // An empty string marks a URI that must be accepted; otherwise it is the exact error message
    // expected.
    const char* Error;  // "" when accepted
  };
  // Byte positions count from 0: in "x:\x1f" the control byte is at index 2. An escape error
  // points at its '%', as in "x:100%", which fails at byte 5.
  const std::vector<Case> cases = {
      {"quorvane://task/human/0b6f", ""},
      {"quorvane://task/agent/agent one's/x", ""},
      {"quorvane://task/agent/a?b#c/x", ""},
      {"quorvane://task/agent/caf\xc3\xa9/1", ""},
      {"a+b-c.d:", ""},
      {"x:%41%7e%7E", ""},
      {"mailto:someone@example.com?subject=<hi>", ""},
      {"no-scheme", "missing scheme"},
      {"/relative/path", "missing scheme"},
      {":empty", "empty scheme"},
      {"1abc:x", "scheme must begin with a letter"},
      {"ab_c:x", "invalid character 0x5f in scheme"},
      {"a b:x", "invalid character 0x20 in scheme"},
      {"x:\x1f", "invalid character 0x1f at byte 2"},
      {"x:a\nb", "invalid character 0x0a at byte 3"},
      {"x:tab\there", "invalid character 0x09 at byte 5"},
      {"x:del\x7f", "invalid character 0x7f at byte 5"},
      {std::string("x:nul\0", 6), "invalid character 0x00 at byte 5"},
      {"x:100%", "invalid escape at byte 5"},
      {"x:%4", "invalid escape at byte 2"},
      {"x:%4g", "invalid escape at byte 2"},
      {"x:%%41", "invalid escape at byte 2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Uri);
    const qc::Status s = CheckAbsoluteUri(c.Uri);
    if (*c.Error == '\0') {
      EXPECT_TRUE(s.ok()) << s.error().message();
    } else {
      ASSERT_FALSE(s.ok());
      EXPECT_EQ(s.error().message(), c.Error);
    }
  }
}

TEST(ListCursor, RoundTripsEveryKeyLength) {
  // Keys of length 1 to 4 reach every padding remainder. The explicit length keeps the NUL inside
  // the three-byte key.
  for (const std::string& key :
       {std::string("a"), std::string("ab"), std::string("abc"), std::string("abcd"),
        std::string("coordinator_upsert_knowledge"), std::string("\xff\x00\x80", 3), std::string("test://r0999")}) {
    const std::string cursor = EncodeCursor(key);
    EXPECT_EQ(DecodeCursor(cursor), key) << cursor;
  }
  // "+/8=" shows the standard alphabet, not the URL-safe one.
  EXPECT_EQ(EncodeCursor("echo"), "ZWNobw==");
  EXPECT_EQ(EncodeCursor("\xfb\xff"), "+/8=");
}

TEST(ListCursor, RefusesWhatItNeverHandsOut) {
  // Refused inputs are: an empty string, missing or misplaced padding, a nonzero unused bit
  // ("ZWNobx=="), a byte outside the alphabet, and two cursors run together.
  for (const char* bad : {"", "ZWNobw", "ZWNobw=", "ZW=obw==", "ZWNob===", "ZWNobx==", "ZWNoYx=", "ZWNo!w==",
                                "ZWNo bw=", "====", "ZWNobw==ZWNobw=="}) {
    EXPECT_EQ(DecodeCursor(bad), std::nullopt) << bad;
  }
}

}  // namespace
}  // namespace mcp
