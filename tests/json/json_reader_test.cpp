#include "json/json_reader.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace qc {
namespace {

TEST(ParseJsonTest, DuplicateKeysKeepTheLastValue) {
  auto r = ParseJson(R"({"a":1,"b":{"x":1},"a":"last","b":{"y":2}})");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ((*r)["a"], "last");
  EXPECT_EQ((*r)["b"], nlohmann::json({{"y", 2}}));
}

TEST(ParseJsonTest, AcceptsScalarsAndSurroundingBlanks) {
  for (const char* text : {"null", " true ", "\t-1.5e3\n", R"("\u00e9\ud83d\ude00")", "[]", "{}"}) {
    auto r = ParseJson(text);
    EXPECT_TRUE(r.ok()) << text << ": " << r.error().message();
  }
  EXPECT_EQ(*ParseJson(R"("\u00e9\ud83d\ude00")"), "\u00e9\U0001F600");
}

TEST(ParseJsonTest, DescribesFaultsByOffset) {
  const struct {
    std::string Text;
    const char* Want;
  } cases[] = {
      {"", "unexpected end of JSON input"},
      {"   ", "unexpected end of JSON input"},
      {"[1,", "unexpected end of JSON input"},
      {R"({"a":"abc)", "unexpected end of JSON input"},
      {"tru", "unexpected end of JSON input"},
      {"x", "invalid character 'x' at offset 0"},
      {"nulx", "invalid character 'x' at offset 3"},
      {"[1 2]", "invalid character '2' at offset 3"},
      {"[1,]", "invalid character ']' at offset 3"},
      {R"({"a":1,})", "invalid character '}' at offset 7"},
      {R"({"a" 1})", "invalid character '1' at offset 5"},
      {R"(["x" "y"])", "invalid character '\"' at offset 5"},
      {"1 2", "invalid character '2' at offset 2"},
      {"{} x", "invalid character 'x' at offset 3"},
      {"\"a\nb\"", "invalid character '\\n' at offset 2"},
      {R"("\uzzzz")", "invalid character 'z' at offset 3"},
      {"'a'", "invalid character '\\'' at offset 0"},
      {"\x01", "invalid character '\\x01' at offset 0"},
  };
  for (const auto& c : cases) {
    auto r = ParseJson(c.Text);
    ASSERT_FALSE(r.ok()) << c.Text;
    EXPECT_EQ(r.error().message(), c.Want) << "input: " << c.Text;
  }
}

// What a sender's encoder gets wrong inside a string is read as U+FFFD, one
// per malformed byte or per unpaired surrogate escape; a well-formed pair is
// its code point. Keys are strings too.
TEST(ParseJsonTest, RepairsStringsOfMalformedUtf8AndLoneSurrogates) {
  const std::string fffd = "\xEF\xBF\xBD";
  const struct {
    std::string Text;
    std::string Want;
  } cases[] = {
      {R"("cut emoji \ud83d")", "cut emoji " + fffd},
      {R"("\ude00 low alone")", fffd + " low alone"},
      {R"("\ude00\ud83d")", fffd + fffd},                       // a pair in the wrong order
      {R"("\ud83d\ud83d\ude00")", fffd + "\U0001F600"},         // a high one, then a pair
      {R"("\uD83D\uDE00")", "\U0001F600"},
      {R"("\ud83dA\ude00")", fffd + "A" + fffd},
      {R"("\ud83d\n")", fffd + "\n"},
      {"\"raw \xff byte\"", "raw " + fffd + " byte"},
      {"\"\xc0\xaf\"", fffd + fffd},                            // an overlong '/'
      {"\"\xed\xa0\x80\"", fffd + fffd + fffd},                 // a surrogate written as UTF-8
      {"\"\xf4\x90\x80\x80\"", fffd + fffd + fffd + fffd},      // past U+10FFFF
      {"\"caf\xc3\"", "caf" + fffd},                            // cut short by the quote
      {"\"\xe2\x82\xac and \xe2\x82\"", "\xe2\x82\xac and " + fffd + fffd},
      {"\"\xef\xbf\xbd\"", fffd},                               // U+FFFD itself is well-formed
  };
  for (const auto& c : cases) {
    auto r = ParseJson(c.Text);
    ASSERT_TRUE(r.ok()) << c.Text << ": " << r.error().message();
    EXPECT_EQ(*r, c.Want) << "input: " << c.Text;
  }

  auto object = ParseJson("{\"k\xff\":[\"\\udc00\",{\"\\ud800\":1}],\"n\":\"\xc0\"}");
  ASSERT_TRUE(object.ok()) << object.error().message();
  EXPECT_EQ(*object, nlohmann::json::parse("{\"k\xEF\xBF\xBD\":[\"\xEF\xBF\xBD\",{\"\xEF\xBF\xBD\":1}],"
                                           "\"n\":\"\xEF\xBF\xBD\"}"));
}

// Only strings are repaired: bytes elsewhere are not JSON, and a fault after
// a repaired byte is reported at its offset in the text as sent.
TEST(ParseJsonTest, FaultsOutsideStringsStayFaults) {
  const struct {
    std::string Text;
    const char* Want;
  } cases[] = {
      {"\xff", "invalid character '\\xff' at offset 0"},
      {"[1,\xff]", "invalid character '\\xff' at offset 3"},
      {"{\"a\":\"\xff\xfe\" x}", "invalid character 'x' at offset 10"},
      {"[\"\\ud800\" 2]", "invalid character '2' at offset 10"},
      {"[\"\xff\", \"a\nb\"]", "invalid character '\\n' at offset 8"},
      {"\"\xff", "unexpected end of JSON input"},
      {"\"\\ud83d", "unexpected end of JSON input"},
  };
  for (const auto& c : cases) {
    auto r = ParseJson(c.Text);
    ASSERT_FALSE(r.ok()) << c.Text;
    EXPECT_EQ(r.error().message(), c.Want) << "input: " << c.Text;
  }
}

TEST(ParseJsonTest, RefusesNestingPastTheLimitBeforeParsing) {
  const std::string ok = std::string(kMaxJsonDepth, '[') + std::string(kMaxJsonDepth, ']');
  EXPECT_TRUE(ParseJson(ok).ok());

  const std::string deep = std::string(kMaxJsonDepth + 1, '[') + std::string(kMaxJsonDepth + 1, ']');
  auto r = ParseJson(deep);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "nesting deeper than 512");

  // Far deeper and unterminated: still refused by the scan, not the parser.
  auto r2 = ParseJson(std::string(1000000, '{'));
  ASSERT_FALSE(r2.ok());
  EXPECT_EQ(r2.error().message(), "nesting deeper than 512");
}

// The same value as the library's, down to the kind of each number
// (unsigned, signed, float), which decides how it is written back.
bool SameJson(const nlohmann::json& a, const nlohmann::json& b) {
  if (a.type() != b.type()) return false;
  if (a.is_object()) {
    if (a.size() != b.size()) return false;
    for (auto i = a.begin(), j = b.begin(); i != a.end(); ++i, ++j) {
      if (i.key() != j.key() || !SameJson(*i, *j)) return false;
    }
    return true;
  }
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
      if (!SameJson(a[i], b[i])) return false;
    }
    return true;
  }
  return a == b;
}

std::optional<nlohmann::json> LibraryRead(const std::string& text) {
  nlohmann::json j = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) return std::nullopt;
  return j;
}

// What the quick reading takes must be what the library reads, value for
// value; and it must take the messages clients usually send.
void ExpectLikeTheLibrary(const std::string& text, bool* taken = nullptr) {
  nlohmann::json plain;
  const bool took = ParsePlainJson(text, plain);
  if (taken != nullptr) *taken = took;
  const std::optional<nlohmann::json> library = LibraryRead(text);
  if (took) {
    ASSERT_TRUE(library.has_value()) << "taken, but the library refuses: " << text;
    EXPECT_TRUE(SameJson(plain, *library))
        << text << "\n  quick: " << plain.dump() << "\n  library: " << library->dump();
  }
  // Past the depth limit ParseJson refuses what the library reads.
  if (library && JsonNestingDepth(text) <= kMaxJsonDepth) {
    auto r = ParseJson(text);
    ASSERT_TRUE(r.ok()) << text;
    EXPECT_TRUE(SameJson(*r, *library)) << text;
  }
}

TEST(ParsePlainJsonTest, TakesUsualMessagesAsTheLibraryReadsThem) {
  const char* usual[] = {
      R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"coordinator_create_human_task","arguments":{"prompt":"Fix \"stale\" reads\nand add tests"}}})",
      R"({"jsonrpc": "2.0", "id": "a-1", "method": "tools/list"})",
      "{\"a\":[1,-2,0,-0,true,false,null,\"\"],\"b\":{},\"c\":[]}\r\n",
      R"({"s":"\" \\ \/ \b \f \n \r \t \u0000 \u00e9 \uD83D\uDE00 \u2028"})",
      "{\"utf8\":\"\xc3\xa9 \xe2\x9c\x93 \xf0\x9f\x98\x80 \x7f\"}",
      R"({"a":1,"a":{"x":1},"b":[],"b":"last"})",
      R"({"big":999999999999999999,"neg":-999999999999999999})",
      "  [ 1 , [ [ ] ] , { \"k\" : \"v\" } ]  ",
      "\"just a string\"",
      "12",
      "-0",
      R"({"\u0000k\u0000":"a\u0000b","\ud7ff\ue000":[4294967296,-2147483649]})",
  };
  for (const char* text : usual) {
    bool taken = false;
    ExpectLikeTheLibrary(text, &taken);
    EXPECT_TRUE(taken) << text;
  }
}

TEST(ParsePlainJsonTest, LeavesTheRestToTheLibrary) {
  const std::string left[] = {
      "", "   ", "1.5", "-1e3", "1E+2", "1234567890123456789", "18446744073709551616", "01", "-", "--1", "+1",
      "[1,]", "{\"a\":1,}", "{\"a\" 1}", "[1 2]", "{} x", "tru", "nul", "nulx", "truex", "'a'",
      "\"a\nb\"", "\"\\x\"", "\"\\u12\"", "\"\\uzzzz\"", "\"\\ud800\"", "\"\\udc00\"", "\"\\ud800\\u0041\"",
      "\"\\ud800x\"", "\"\xff\"", "\"\xc0\xaf\"", "\"\xed\xa0\x80\"", "\"\xf4\x90\x80\x80\"", "\"\xe2\x9c\"",
      "\xef\xbb\xbf{}", "\"abc", "{\"a\":", "[", "{", "}", "]", std::string(65, '[') + std::string(65, ']'),
      std::string("\"a\0b\"", 5), std::string("[1]\0", 4),
      // The escape of a lone low surrogate in a key, and behind a character
      // whose bytes begin like an encoded surrogate's.
      "{\"\\udc00\":1}", "[\"\xed\x9f\xbf\\udfff\"]", std::string("[1] \0 ", 6), "[1.0]", "-9223372036854775809",
  };
  for (const std::string& text : left) {
    bool taken = true;
    ExpectLikeTheLibrary(text, &taken);
    EXPECT_FALSE(taken) << text;
  }
}

// Texts a byte or three away from real messages: whatever the quick reading
// takes, the library reads the same. The messages are the fuzz corpora's.
TEST(ParsePlainJsonTest, MutatedMessagesReadAsTheLibraryReadsThem) {
  std::vector<std::string> seeds = {
      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"t","arguments":{"s":"\u00e9\ud83d\ude00\n","n":-12,"a":[true,null]}}})",
      "{\"k\":\"\xe2\x9c\x93 \xf0\x9f\x98\x80\",\"x\":[0,{}]}",
  };
  if (const char* root = std::getenv("QC_SOURCE_DIR")) {
    for (const char* dir : {"fuzz/corpus/stdio", "fuzz/corpus/tools"}) {
      for (const auto& entry : std::filesystem::directory_iterator(std::filesystem::path(root) / dir)) {
        std::ifstream in(entry.path(), std::ios::binary);
        std::string line;
        while (std::getline(in, line)) {
          if (!line.empty()) seeds.push_back(line);
        }
      }
    }
  }
  static constexpr char kBytes[] = "\"\\{}[],:0123456789-+.eEtfnul \t\r\nx\x00\x1f\x7f\x80\xbf\xc2\xe0\xed\xf0\xf4\xff";
  const std::string bytes(kBytes, sizeof kBytes - 1);
  std::mt19937 random(16);
  const auto pick = [&](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(random); };
  size_t taken = 0;
  for (int round = 0; round < 20000; ++round) {
    std::string text = seeds[pick(seeds.size())];
    for (size_t edits = 1 + pick(3); edits > 0 && !text.empty(); --edits) {
      const size_t at = pick(text.size());
      switch (pick(3)) {
        case 0: text[at] = bytes[pick(bytes.size())]; break;
        case 1: text.insert(at, 1, bytes[pick(bytes.size())]); break;
        default: text.erase(at, 1); break;
      }
    }
    bool took = false;
    ExpectLikeTheLibrary(text, &took);
    if (took) ++taken;
    if (::testing::Test::HasFailure()) break;
  }
  // Enough of them are taken for the comparison to mean something.
  EXPECT_GT(taken, 300u);
}

TEST(JsonNestingDepthTest, CountsOnlyStructureOutsideStrings) {
  const struct {
    std::string Text;
    int Want;
  } cases[] = {
      {"", 0},
      {"1", 0},
      {"[]", 1},
      {R"({"a":[{}]})", 3},
      {R"(["[[[[", "{\"[[["])", 1},
      {R"(["\\", [1]])", 2},
      {"]]]][", 1},
      {"[[[\"", 3},  // unterminated string after three opens
  };
  for (const auto& c : cases) {
    EXPECT_EQ(JsonNestingDepth(c.Text), c.Want) << c.Text;
  }
  EXPECT_EQ(JsonNestingDepth(std::string(100, '['), 10), 11);
}

}  // namespace
}  // namespace qc
