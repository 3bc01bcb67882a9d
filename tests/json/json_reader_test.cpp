#include "json/json_reader.h"

#include <gtest/gtest.h>

#include <string>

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
