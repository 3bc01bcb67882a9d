/*
 * Checks the layer that every tool call's arguments pass through. extractArguments turns a parsed
 * JSON value, given by pointer or moved in, into an Arguments map or an error. The reader
 * functions RequiredString, OptionalString, ReadLimit, StringList and IsTrue then pull typed
 * values out of that map, each with a fixed fallback. Most tests are tables of JSON text run
 * through ArgsFrom, so each row puts an input and its expected output side by side. Failures are
 * compared by exact message text, including the cause chain underneath.
 */
#include "handlers/tools/arguments.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "json/json_reader.h"

namespace qc {
namespace {

using nlohmann::json;

// Parses and extracts in one step. A parse or extraction failure is recorded as a non-fatal
// failure naming the text, and an empty map comes back, so the caller's own checks still run and
// fail visibly.
Arguments ArgsFrom(const char* text) {
  auto parsed = ParseJson(text);
  EXPECT_TRUE(parsed.ok()) << text;
  auto args = extractArguments(&*parsed);
  EXPECT_TRUE(args.ok()) << text;
  return args.ok() ? *args : Arguments{};
}

// Three distinct inputs must all mean "no arguments" rather than an error: a null pointer, a JSON
// null and an empty object.
TEST(ExtractArguments, AbsentNullAndEmptyObjectAllGiveAnEmptyMap) {
  const json null;
  const json empty = json::object();
  // The cast gives the braced list a single element type; a bare nullptr would not deduce together
  // with the two json pointers.
  for (const json* raw : {static_cast<const json*>(nullptr), &null, &empty}) {
    auto args = extractArguments(raw);
    ASSERT_TRUE(args.ok());
    EXPECT_TRUE(args->empty());
  }
}

// Each non-object kind is named by its JSON type in the message. A string whose content is object
// text is still a string, so it is rejected.
TEST(ExtractArguments, AnythingButAnObjectFailsWithTheReadersDescription) {
  const struct {
    const char* Raw;
    const char* Message;
  } kCases[] = {
      {"[1]", "arguments must be a valid JSON object: expected an object, got array"},
      {"[]", "arguments must be a valid JSON object: expected an object, got array"},
      {R"("{\"a\":1}")", "arguments must be a valid JSON object: expected an object, got string"},
      {"12", "arguments must be a valid JSON object: expected an object, got number"},
      {"-1.5", "arguments must be a valid JSON object: expected an object, got number"},
      {"true", "arguments must be a valid JSON object: expected an object, got boolean"},
  };
  for (const auto& c : kCases) {
    auto raw = ParseJson(c.Raw);
    ASSERT_TRUE(raw.ok()) << c.Raw;
    auto args = extractArguments(&*raw);
    ASSERT_FALSE(args.ok()) << c.Raw;
    // The top message is the wrapper's prefix, a colon, then the reader's own text.
    EXPECT_EQ(args.error().message(), c.Message) << c.Raw;
    // The reader's own description stays attached as the cause.
    ASSERT_NE(args.error().cause(), nullptr);
    // rfind from position 0 is a starts-with check: it returns 0 only if the innermost cause's
    // message begins with the reader's wording, so root() must reach the reader's error and not
    // stop at the wrapper.
    EXPECT_EQ(args.error().root().message().rfind("expected an object, got ", 0), 0u);
  }
}

// The server hands each call its own arguments, which the wrapper takes
// apart instead of copying: the map must come out the same either way.
TEST(ExtractArguments, TakingTheArgumentsGivesWhatCopyingThemGives) {
  // The rows mix inputs that succeed and inputs that fail, so both overloads are compared on each
  // path.
  const char* kCases[] = {
      "null",
      "{}",
      R"({"prompt":"x","limit":5,"nested":{"n":[1,-2,{"k":3}],"s":"t"},"flag":true,"none":null})",
      R"({"big":18446744073709551615,"neg":-9223372036854775808,"f":1.5})",
      "[1,2]",
      "\"text\"",
      "7",
  };
  for (const char* text : kCases) {
    auto raw = ParseJson(text);
    ASSERT_TRUE(raw.ok()) << text;
    auto copied = extractArguments(&*raw);
    // The moving overload is given a separate copy, which leaves raw unchanged.
    json owned = *raw;
    auto taken = extractArguments(std::move(owned));
    // Both paths must agree first on success and then on the exact map or the exact error text.
    ASSERT_EQ(copied.ok(), taken.ok()) << text;
    if (copied.ok()) {
      EXPECT_EQ(*copied, *taken) << text;
    } else {
      EXPECT_EQ(copied.error().message(), taken.error().message()) << text;
    }
  }
}

// Integers, whether negative, small or past the int64 range, must come out stored as floating
// point at every depth, including arrays inside objects inside arrays. A string that looks
// numeric, such as "4", stays a string.
TEST(ExtractArguments, EveryNumberBecomesADoubleAtEveryDepth) {
  Arguments args = ArgsFrom(
      R"({"i": 3, "neg": -7, "big": 18446744073709551615, "f": 2.5,
          "nested": {"list": [1, {"deep": [2, [3]]}], "s": "4"}})");
  EXPECT_TRUE(args.at("i").is_number_float());
  EXPECT_EQ(args.at("i").get<double>(), 3.0);
  EXPECT_TRUE(args.at("neg").is_number_float());
  EXPECT_EQ(args.at("neg").get<double>(), -7.0);
  EXPECT_TRUE(args.at("big").is_number_float());
  // 18446744073709551615 has no exact double. The literal on the right is rounded to the nearest
  // double in the same way, so the check compares doubles, not the integer.
  EXPECT_EQ(args.at("big").get<double>(), 18446744073709551615.0);
  EXPECT_EQ(args.at("f").get<double>(), 2.5);
  const json& nested = args.at("nested");
  EXPECT_TRUE(nested["list"][0].is_number_float());
  EXPECT_TRUE(nested["list"][1]["deep"][0].is_number_float());
  EXPECT_TRUE(nested["list"][1]["deep"][1][0].is_number_float());
  EXPECT_TRUE(nested["s"].is_string());
}

// A repeated key is not an error. The later "second" replaces "first", and a size of 2 shows that
// no extra entry is kept.
TEST(ExtractArguments, AKeyGivenTwiceKeepsItsLastValue) {
  Arguments args = ArgsFrom(R"({"prompt": "first", "limit": 1, "prompt": "second"})");
  EXPECT_EQ(args.at("prompt"), "second");
  EXPECT_EQ(args.size(), 2u);
}

// Only a present string of at least one character passes. Whitespace-only and non-ASCII strings
// come back byte for byte, untrimmed. Every failure, whatever the wrong type, gives the same
// message built from the key name.
TEST(ArgumentReaders, RequiredStringAcceptsOnlyNonEmptyStrings) {
  const struct {
    const char* Args;
    bool Ok;
    const char* Value;
  } kCases[] = {
      {R"({})", false, ""},
      {R"({"name": null})", false, ""},
      {R"({"name": ""})", false, ""},
      {R"({"name": 5})", false, ""},
      {R"({"name": true})", false, ""},
      {R"({"name": ["x"]})", false, ""},
      {R"({"name": {"x": "y"}})", false, ""},
      {R"({"name": "   "})", true, "   "},
      {R"({"name": " a\n"})", true, " a\n"},
      {R"({"name": "Café 🚀"})", true, "Café 🚀"},
  };
  for (const auto& c : kCases) {
    auto value = RequiredString(ArgsFrom(c.Args), "name");
    ASSERT_EQ(value.ok(), c.Ok) << c.Args;
    if (c.Ok) {
      EXPECT_EQ(*value, c.Value) << c.Args;
    } else {
      EXPECT_EQ(value.error().message(), "name parameter is required and must be a non-empty string") << c.Args;
    }
  }
}

// Any non-string, including an array that holds a string, yields "" instead of an error, so
// absent, null and empty all read the same.
TEST(ArgumentReaders, OptionalStringIsTheStringOrEmpty) {
  const struct {
    const char* Args;
    const char* Value;
  } kCases[] = {
      {R"({})", ""},         {R"({"s": null})", ""},   {R"({"s": 5})", ""},
      {R"({"s": [""]})", ""}, {R"({"s": ""})", ""},     {R"({"s": " x "})", " x "},
  };
  for (const auto& c : kCases) EXPECT_EQ(OptionalString(ArgsFrom(c.Args), "s"), c.Value) << c.Args;
}

// With two arguments the default is 5, and it is used for absent, null, string, boolean and array
// values. Numbers are truncated toward zero, so 2.9 gives 2, 0.99 gives 0 and -1.5 gives -1, not
// -2. Negatives are passed through, not clamped.
TEST(ArgumentReaders, LimitTruncatesTowardZeroAndFallsBackToTheDefault) {
  const struct {
    const char* Args;
    int64_t Limit;
  } kCases[] = {
      {R"({})", 5},
      {R"({"limit": null})", 5},
      {R"({"limit": "3"})", 5},
      {R"({"limit": true})", 5},
      {R"({"limit": [2]})", 5},
      {R"({"limit": 3})", 3},
      {R"({"limit": 2.9})", 2},
      {R"({"limit": 0.99})", 0},
      {R"({"limit": 0})", 0},
      {R"({"limit": -1})", -1},
      {R"({"limit": -1.5})", -1},
      {R"({"limit": 1e3})", 1000},
      // Largest double below 2^63: still in range.
      {R"({"limit": 9223372036854774784})", 9223372036854774784},
      {R"({"limit": -9223372036854775808})", std::numeric_limits<int64_t>::min()},
      // 2^63 and beyond, either side: no limit.
      {R"({"limit": 9223372036854775808})", kNoLimit},
      {R"({"limit": 1e19})", kNoLimit},
      {R"({"limit": -1e19})", kNoLimit},
      {R"({"limit": 1e300})", kNoLimit},
  };
  // Every number reaches ReadLimit as a double. Magnitudes of 2^63 or more cannot fit in int64 and
  // become kNoLimit, for example 9223372036854775808, 1e19 and -1e19. -9223372036854775808 equals
  // int64 min exactly and is kept.
  for (const auto& c : kCases) EXPECT_EQ(ReadLimit(ArgsFrom(c.Args), "limit"), c.Limit) << c.Args;
}

// Infinity and NaN cannot be written in JSON text, so the map is built directly. Both infinities
// and NaN give kNoLimit, like finite values out of range.
TEST(ArgumentReaders, LimitOfNonFiniteNumbersIsNoLimit) {
  for (double v : {std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
                   std::numeric_limits<double>::quiet_NaN()}) {
    Arguments args{{"limit", json(v)}};
    EXPECT_EQ(ReadLimit(args, "limit"), kNoLimit) << v;
  }
  // The third argument sets the default for an absent key, here 9 instead of 5.
  EXPECT_EQ(ReadLimit(Arguments{}, "limit", 9), 9);
}

// Only an array yields entries; a bare string or an object under the key gives an empty list.
// Inside an array every element keeps its index and each non-string becomes "", so ["a", 5, "b"]
// gives three entries with a blank in the middle, not two.
TEST(ArgumentReaders, StringListKeepsPositionsAndBlanksOutNonStrings) {
  const struct {
    const char* Args;
    std::vector<std::string> List;
  } kCases[] = {
      {R"({})", {}},
      {R"({"l": null})", {}},
      {R"({"l": "a.go"})", {}},
      {R"({"l": {"a": "b"}})", {}},
      {R"({"l": []})", {}},
      {R"({"l": ["a", 5, "b"]})", {"a", "", "b"}},
      {R"({"l": [5]})", {""}},
      {R"({"l": [null, true, ["x"], {"y": 1}, ""]})", {"", "", "", "", ""}},
  };
  for (const auto& c : kCases) EXPECT_EQ(StringList(ArgsFrom(c.Args), "l"), c.List) << c.Args;
}

// There is no truthiness here: the string "true", the number 1 and an array holding true all read
// as false, and so does an absent key.
TEST(ArgumentReaders, OnlyTheBooleanTrueIsTrue) {
  const struct {
    const char* Args;
    bool Value;
  } kCases[] = {
      {R"({"c": true})", true},  {R"({"c": false})", false}, {R"({"c": "true"})", false},
      {R"({"c": 1})", false},    {R"({"c": null})", false},  {R"({})", false},
      {R"({"c": [true]})", false},
  };
  for (const auto& c : kCases) EXPECT_EQ(IsTrue(ArgsFrom(c.Args), "c"), c.Value) << c.Args;
}

}  // namespace
}  // namespace qc
