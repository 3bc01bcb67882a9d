/*
 * Tests the JSON writer in three layers: the free functions that quote strings and format doubles,
 * the JsonWriter class that builds a document from Begin/End, Key and value calls and hands the
 * text back through str() or Take(), and the routes that take a nlohmann DOM. String cases cover
 * every class of escaped character and each kind of invalid UTF-8. Double cases pin the shortest
 * form and where exponent notation starts. Time cases show RFC 3339 output with trimmed fractions
 * and offsets. Layout cases compare the compact and indented forms, the string-body mode, raw
 * inserts, and nesting far deeper than a recursive writer could walk.
 */
#include "json/json_writer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <string>

namespace qc {
namespace {

using namespace std::chrono;

// Wraps AppendJsonString into a fresh string so each case compares the whole quoted output, quotes
// included.
std::string Str(std::string_view s) {
  std::string out;
  AppendJsonString(out, s);
  return out;
}

// Same wrapping for AppendJsonDouble; the result is the bare number text with no quotes.
std::string Dbl(double v) {
  std::string out;
  AppendJsonDouble(out, v);
  return out;
}

// Input bytes paired with the exact quoted text the writer must produce for them.
struct StringCase {
  std::string In;
  std::string Want;
};

TEST(JsonStringTest, EscapesEachClassOfCharacter) {
  const StringCase cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"quote \" backslash \\", R"("quote \" backslash \\")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {std::string("\x00\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\""},
      {"<a href='x'>&amp;</a>", R"("\u003ca href='x'\u003e\u0026amp;\u003c/a\u003e")"},
      {"/ stays", R"("/ stays")"},
      {"line\u2028para\u2029end", R"("line\u2028para\u2029end")"},
      {"caf\u00e9 \u20ac \U0001F600", "\"caf\u00e9 \u20ac \U0001F600\""},
      {"\uFFFD kept as is", "\"\uFFFD kept as is\""},
      // Invalid UTF-8: each undecodable byte becomes one replacement.
      {"a\xffz", R"("a\ufffdz")"},
      {"\xc3", R"("\ufffd")"},                        // truncated 2-byte sequence
      {"\xe2\x82", R"("\ufffd\ufffd")"},              // truncated 3-byte sequence
      {"\xc0\xaf", R"("\ufffd\ufffd")"},              // overlong '/'
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},    // UTF-16 surrogate
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // past U+10FFFF
      {"\x80x", R"("\ufffdx")"},                      // lone continuation byte
      {"\xe2\x80\xa8\xe2\x80", "\"\\u2028\\ufffd\\ufffd\""},
  };
  // The raw input bytes go into the failure message so a mismatch shows what was fed in.
  for (const auto& c : cases) {
    EXPECT_EQ(Str(c.In), c.Want) << "input bytes: " << c.In;
  }
}

TEST(JsonDoubleTest, ShortestFormWithExponentOutsidePlainRange) {
  const struct {
    double In;
    const char* Want;
  } cases[] = {
      {0.0, "0"},
      {-0.0, "-0"},
      {1.0, "1"},
      {-2.5, "-2.5"},
      {0.1 + 0.2, "0.30000000000000004"},
      {1e-6, "0.000001"},
      {1.5e-6, "0.0000015"},
      {9.99e-7, "9.99e-7"},
      {1e-7, "1e-7"},
      {-1e-7, "-1e-7"},
      {1e20, "100000000000000000000"},
      {123456789012345680000.0, "123456789012345680000"},
      {1e21, "1e+21"},
      {-1.5e21, "-1.5e+21"},
      {1e100, "1e+100"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {0.7, "0.7"},
      {12345.678, "12345.678"},
      {100.0, "100"},
      {9007199254740993.0, "9007199254740992"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Dbl(c.In), c.Want) << "value " << c.In;
  }
}

// The two int64 extremes check that every digit at both ends of the range is written, including
// the minimum, which has no positive counterpart.
TEST(JsonWriterTest, IntegersInDecimal) {
  JsonWriter w;
  w.BeginArray();
  w.Int(0);
  w.Int(-42);
  w.Int(std::numeric_limits<int64_t>::max());
  w.Int(std::numeric_limits<int64_t>::min());
  w.EndArray();
  EXPECT_EQ(w.str(), "[0,-42,9223372036854775807,-9223372036854775808]");
}

// Fractions keep only the digits they need: 120ms gives .12 and 100ns gives .0000001. A non-zero
// offset in seconds moves the wall clock and appears as ±HH:MM, while zero writes Z. For example,
// -15 hours from 14:05:09 gives 23:05:09 on the previous day.
TEST(JsonWriterTest, TimesInRfc3339) {
  const Instant base = sys_days{2025y / March / 7} + 14h + 5min + 9s;
  const struct {
    Instant T;
    int Offset;
    const char* Want;
  } cases[] = {
      {base, 0, "2025-03-07T14:05:09Z"},
      {base + 120ms, 0, "2025-03-07T14:05:09.12Z"},
      {base + 123456789ns, 0, "2025-03-07T14:05:09.123456789Z"},
      {base + 100ns, 0, "2025-03-07T14:05:09.0000001Z"},
      {base + 1ns, 0, "2025-03-07T14:05:09.000000001Z"},
      {base + 500ms, 3600, "2025-03-07T15:05:09.5+01:00"},
      {base, 5 * 3600 + 30 * 60, "2025-03-07T19:35:09+05:30"},
      {base, -8 * 3600, "2025-03-07T06:05:09-08:00"},
      {base, -15 * 3600, "2025-03-06T23:05:09-15:00"},  // crosses midnight backwards
      {Instant{}, 0, "1970-01-01T00:00:00Z"},
  };
  for (const auto& c : cases) {
    JsonWriter w;
    w.Time(c.T, c.Offset);
    EXPECT_EQ(w.str(), std::string("\"") + c.Want + "\"");
  }
}

// Writes the same nested document in a given layout; used for both layouts.
std::string Sample(JsonWriter::Layout layout) {
  // The sample holds an empty object, an empty array and a one-element array inside an array, so
  // each layout's handling of empty and non-empty containers at several depths is pinned by a
  // single expected text.
  JsonWriter w(layout);
  w.BeginObject();
  w.Key("a");
  w.Int(1);
  w.Key("list");
  w.BeginArray();
  w.String("x");
  w.BeginObject();
  w.EndObject();
  w.BeginArray();
  w.EndArray();
  w.BeginArray();
  w.Null();
  w.EndArray();
  w.EndArray();
  w.Key("empty");
  w.BeginObject();
  w.EndObject();
  w.Key("obj");
  w.BeginObject();
  w.Key("t");
  w.Bool(true);
  w.Key("f");
  w.Bool(false);
  w.EndObject();
  w.EndObject();
  return w.Take();
}

// Keys come out in call order (a, list, empty, obj), unlike the DOM route below, which sorts them.
TEST(JsonWriterTest, CompactLayoutHasNoBlanks) {
  EXPECT_EQ(Sample(JsonWriter::Layout::kCompact),
            R"({"a":1,"list":["x",{},[],[null]],"empty":{},"obj":{"t":true,"f":false}})");
}

// Each depth adds two blanks, a key is followed by ": ", and an empty container stays on one line
// as {} or [].
TEST(JsonWriterTest, IndentedLayoutTwoBlanksPerLevel) {
  EXPECT_EQ(Sample(JsonWriter::Layout::kIndented),
            "{\n"
            "  \"a\": 1,\n"
            "  \"list\": [\n"
            "    \"x\",\n"
            "    {},\n"
            "    [],\n"
            "    [\n"
            "      null\n"
            "    ]\n"
            "  ],\n"
            "  \"empty\": {},\n"
            "  \"obj\": {\n"
            "    \"t\": true,\n"
            "    \"f\": false\n"
            "  }\n"
            "}");
}

// A text written as a string's body is the plain writer's text escaped, byte
// for byte, whatever its strings hold: every class of character of the
// string table above as keys and values, times, numbers, raw JSON, a
// heading, deep nesting in both layouts.
TEST(JsonWriterTest, StringBodyIsThePlainTextEscaped) {
  // The heading contains a multi-byte character, quotes, < and newlines, so body mode must escape
  // the prefix as well as the document.
  const std::string heading = "✓ Retrieved 3 \"tasks\" <a>\n\nTasks:\n";
  for (auto layout : {JsonWriter::Layout::kCompact, JsonWriter::Layout::kIndented}) {
    auto write = [&](JsonWriter& w) {
      w.BeginObject();
      w.Key("strings");
      w.BeginArray();
      for (std::string_view v :
           {std::string_view(""), std::string_view("quote \" backslash \\"), std::string_view("\n\r\t\b\f"),
            std::string_view("\x00\x01\x1f\x7f", 4), std::string_view("<a>&amp;"),
            std::string_view("line\u2028para\u2029end"), std::string_view("caf\u00e9 \U0001F600"),
            std::string_view("a\xffz\xc3"), std::string_view("\xed\xa0\x80\xe2\x80\xa8\xe2\x80")}) {
        w.String(v);
      }
      w.EndArray();
      // A key made of a quote, a backslash, angle brackets, a newline and an invalid byte checks
      // that key escaping also holds in body mode.
      w.Key("key \"with\" \\ <escapes>\n\xff");
      w.BeginObject();
      w.Key("at");
      w.Time(Instant(sys_days{2025y / March / 7} + 120ms));
      w.Key("n");
      w.Int(-42);
      w.Key("d");
      w.Double(0.5);
      w.Key("flags");
      w.BeginArray();
      w.Bool(true);
      w.Null();
      w.BeginArray();
      w.BeginObject();
      w.EndObject();
      w.EndArray();
      w.EndArray();
      w.EndObject();
      if (layout == JsonWriter::Layout::kCompact) {
        w.Key("raw");
        w.Raw(R"({"q":"a\"b","lt":"\u003c"})");
      }
      w.EndObject();
    };
    // The plain writer is given the heading as leading text. The body writer must produce the same
    // text, already escaped for use inside a JSON string.
    JsonWriter plain(layout, heading);
    write(plain);
    JsonWriter body = JsonWriter::StringBody(layout, heading);
    write(body);
    std::string want;
    AppendJsonStringBody(want, plain.str());
    EXPECT_EQ(body.str(), want);
    // And the body in a message is the plain text again.
    JsonWriter message;
    // EscapedString takes the body as already escaped, so wrapping it in a message must equal
    // quoting the plain text directly.
    message.EscapedString(body.str());
    std::string quoted;
    AppendJsonString(quoted, plain.str());
    EXPECT_EQ(message.str(), quoted);
  }
}

// For top-level scalars and empty containers, both layouts give the same text with no newlines.
TEST(JsonWriterTest, TopLevelEmptyContainersAndScalars) {
  for (auto layout : {JsonWriter::Layout::kCompact, JsonWriter::Layout::kIndented}) {
    JsonWriter a(layout);
    a.BeginArray();
    a.EndArray();
    EXPECT_EQ(a.str(), "[]");
    JsonWriter o(layout);
    o.BeginObject();
    o.EndObject();
    EXPECT_EQ(o.str(), "{}");
    JsonWriter s(layout);
    s.String("<");
    EXPECT_EQ(s.str(), R"("\u003c")");
  }
}

TEST(JsonWriterTest, KeysAreEscapedLikeStrings) {
  JsonWriter w;
  w.BeginObject();
  w.Key("a\"<b>\n");
  w.Null();
  w.EndObject();
  EXPECT_EQ(w.str(), R"({"a\"\u003cb\u003e\n":null})");
}

// The DOM route sorts keys by byte value at every depth: B (0x42) comes before a and b, and é,
// whose UTF-8 lead byte is 0xC3, comes last. Non-ASCII characters are written raw rather than
// escaped.
TEST(JsonWriterTest, DomValueKeysInByteOrderAtEveryDepth) {
  const auto v = nlohmann::json::parse(R"({"b":{"z":1,"a":[true,null,1.5,-3,"s"]},"B":2,"a":{},"\u00e9":[]})");
  EXPECT_EQ(ToCompactJson(v), R"({"B":2,"a":{},"b":{"a":[true,null,1.5,-3,"s"],"z":1},"é":[]})");

  JsonWriter w(JsonWriter::Layout::kIndented);
  w.Value(v);
  EXPECT_EQ(w.str(),
            "{\n  \"B\": 2,\n  \"a\": {},\n  \"b\": {\n    \"a\": [\n      true,\n      null,\n      1.5,\n"
            "      -3,\n      \"s\"\n    ],\n    \"z\": 1\n  },\n  \"é\": []\n}");
}

TEST(JsonWriterTest, DomNumbersKeepTheirKind) {
  nlohmann::json v = nlohmann::json::array();
  v.push_back(static_cast<uint64_t>(18446744073709551615ull));
  v.push_back(static_cast<int64_t>(-7));
  v.push_back(2.0);
  v.push_back(1e21);
  EXPECT_EQ(ToCompactJson(v), "[18446744073709551615,-7,2,1e+21]");
}

// A DOM value spliced into a hand-written document takes on the indentation depth of the place
// where it lands.
TEST(JsonWriterTest, DomValueInsideHandWrittenDocument) {
  JsonWriter w(JsonWriter::Layout::kIndented);
  w.BeginObject();
  w.Key("meta");
  w.Value(nlohmann::json{{"k", nlohmann::json::array()}});
  w.Key("n");
  w.Int(1);
  w.EndObject();
  EXPECT_EQ(w.str(), "{\n  \"meta\": {\n    \"k\": []\n  },\n  \"n\": 1\n}");
}

// Raw text counts as one value, so the writer puts a comma before the value that follows it.
TEST(JsonWriterTest, RawValueInsertedAsOneValue) {
  JsonWriter w;
  w.BeginArray();
  w.Raw(R"({"x":1})");
  w.Int(2);
  w.EndArray();
  EXPECT_EQ(w.str(), R"([{"x":1},2])");
}

TEST(JsonWriterTest, VeryDeepDomValueWritesWithoutRecursion) {
  constexpr int kDepth = 100000;
  nlohmann::json root = nlohmann::json::array();
  nlohmann::json* cur = &root;
  // Each pass appends one object to the current array and moves cur into that object's "k" array,
  // so cur always points at the innermost, still empty array.
  for (int i = 1; i < kDepth; ++i) {
    cur->push_back(nlohmann::json::object());
    cur = &(*cur)[0];
    cur->emplace("k", nlohmann::json::array());
    cur = &(*cur)["k"];
  }
  // With about 200000 nested containers, this call has to finish without running out of stack,
  // which is the point of the test.
  const std::string out = ToCompactJson(root);
  // Each level past the outermost [] adds {"k":[ and ]}.
  ASSERT_EQ(out.size(), 2 + 8 * static_cast<size_t>(kDepth - 1));
  EXPECT_EQ(out.substr(0, 8), R"([{"k":[{)");
  // The one empty array is the innermost value; only closers follow it.
  EXPECT_EQ(out.find("[]"), out.size() - 2 - 2 * static_cast<size_t>(kDepth - 1));
  EXPECT_EQ(out.substr(out.size() - 6), "}]}]}]");
}

}  // namespace
}  // namespace qc
