/*
 * Checks the UTF-8 helpers: Decode reads one code point at a byte offset, Append writes one,
 * IsValid checks a whole string, and IsWhiteSpace classifies a code point. Any malformed start
 * decodes to kReplacement with length 1 and Valid false.
 */
#include "common/utf8.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace qc::utf8 {
namespace {

// Each case: the bytes, then what Decode reads at their start.
TEST(Utf8DecodeTest, WellFormedSequencesAndEveryWayToMissThem) {
  struct Case {
    std::string Bytes;
    char32_t Value;
    size_t Length;
    bool Valid;
  };
  // The valid rows sit on the edges of each encoding length, for example 0x7FF is the last
  // two-byte value and 0x800 the first three-byte one, and around the surrogate gap D800–DFFF and
  // the 0x10FFFF ceiling.
  const std::vector<Case> cases = {
      {"A", 'A', 1, true},
      {std::string(1, '\0'), 0, 1, true},
      {"\xC2\x80", 0x80, 2, true},
      {"\xDF\xBF", 0x7FF, 2, true},
      {"\xE0\xA0\x80", 0x800, 3, true},
      {"\xED\x9F\xBF", 0xD7FF, 3, true},
      {"\xEE\x80\x80", 0xE000, 3, true},
      {"\xEF\xBF\xBD", 0xFFFD, 3, true},
      {"\xF0\x90\x80\x80", 0x10000, 4, true},
      {"\xF4\x8F\xBF\xBF", 0x10FFFF, 4, true},
      {"\x80", kReplacement, 1, false},              // a continuation byte alone
      {"\xC0\xAF", kReplacement, 1, false},          // overlong '/'
      {"\xC1\xBF", kReplacement, 1, false},
      {"\xE0\x9F\xBF", kReplacement, 1, false},      // overlong U+07FF
      {"\xF0\x8F\xBF\xBF", kReplacement, 1, false},  // overlong U+FFFF
      {"\xED\xA0\x80", kReplacement, 1, false},      // U+D800
      {"\xED\xBF\xBF", kReplacement, 1, false},      // U+DFFF
      {"\xF4\x90\x80\x80", kReplacement, 1, false},  // U+110000
      {"\xF5\x80\x80\x80", kReplacement, 1, false},
      {"\xFF", kReplacement, 1, false},
      {"\xC3", kReplacement, 1, false},              // cut short by the end
      {"\xE2\x82", kReplacement, 1, false},
      {"\xC3" "A", kReplacement, 1, false},          // cut short by a byte that does not continue it
      {"\xE2\x82" "A", kReplacement, 1, false},
      {"\xF0\x9F\x98" "A", kReplacement, 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.Bytes));
    const CodePoint cp = Decode(c.Bytes, 0);
    EXPECT_EQ(static_cast<uint32_t>(cp.Value), static_cast<uint32_t>(c.Value));
    EXPECT_EQ(cp.Length, c.Length);
    EXPECT_EQ(cp.Valid, c.Valid);
    // Each case holds at most one code point attempt. IsValid is true only when that code point is
    // valid and uses every byte, so "\xC3" "A" is invalid because the first read fails.
    EXPECT_EQ(IsValid(c.Bytes), c.Valid && c.Length == c.Bytes.size());
  }
}

// A round trip at each length edge: Append's bytes must decode back to the same value, and the
// decoded length must equal all the bytes written.
TEST(Utf8AppendTest, WritesWhatDecodeReads) {
  for (char32_t cp : {U'\0', U'A', U'\u00E9', U'\u07FF', U'\u0800', U'\uFFFD', U'\U00010000', U'\U0001F600',
                      U'\U0010FFFF'}) {
    std::string bytes;
    Append(bytes, cp);
    const CodePoint back = Decode(bytes, 0);
    EXPECT_TRUE(back.Valid);
    EXPECT_EQ(back.Value, cp);
    EXPECT_EQ(back.Length, bytes.size());
  }
}

// The first list must all be white space, including 0x85, 0xA0 and 0x3000. The second must not:
// controls outside 09–0D, and the format characters 0x200B and 0xFEFF.
TEST(Utf8WhiteSpaceTest, TheWhiteSpacePropertyAndNothingElse) {
  for (char32_t cp : {0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x20, 0x85, 0xA0, 0x1680, 0x2000, 0x200A, 0x2028, 0x2029,
                      0x202F, 0x205F, 0x3000}) {
    EXPECT_TRUE(IsWhiteSpace(cp)) << std::hex << static_cast<uint32_t>(cp);
  }
  for (char32_t cp : {0x00, 0x08, 0x0E, 0x1C, 0x1F, 0x21, 0x180E, 0x200B, 0xFEFF, 0xFFFD}) {
    EXPECT_FALSE(IsWhiteSpace(cp)) << std::hex << static_cast<uint32_t>(cp);
  }
}

}  // namespace
}  // namespace qc::utf8
