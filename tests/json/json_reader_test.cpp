#include "json_reader.h"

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
    std::string text;
    const char* want;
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
    auto r = ParseJson(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error().message(), c.want) << "input: " << c.text;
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
    std::string text;
    int want;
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
    EXPECT_EQ(JsonNestingDepth(c.text), c.want) << c.text;
  }
  EXPECT_EQ(JsonNestingDepth(std::string(100, '['), 10), 11);
}

}  // namespace
}  // namespace qc
