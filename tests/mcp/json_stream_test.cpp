#include "mcp/json_stream.h"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace mcp {
namespace {

struct Outcome {
  std::vector<std::string> Values;
  std::string Fault;  // "" when none
  bool operator==(const Outcome&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Outcome& o) {
  os << "values:";
  for (const auto& v : o.Values) os << " [" << v << "]";
  return os << " fault: [" << o.Fault << "]";
}

// Feeds `input` in pieces of `chunk` bytes (0: whole), taking every value as
// soon as it is complete, then ends the input.
// A value dropped for its size shows as "<N bytes>".
Outcome Split(const std::string& input, size_t chunk, size_t maxValueBytes = kMaxMessageBytes) {
  JsonStreamSplitter s(maxValueBytes);
  Outcome o;
  if (chunk == 0) chunk = input.empty() ? 1 : input.size();
  auto drain = [&] {
    for (;;) {
      auto next = s.Next();
      if (!next.ok()) {
        o.Fault = next.error().message();
        return false;
      }
      if (std::optional<size_t> dropped = s.TakeOversized()) {
        EXPECT_FALSE(next->has_value());
        o.Values.push_back("<" + std::to_string(*dropped) + " bytes>");
        continue;
      }
      if (!next->has_value()) return true;
      o.Values.push_back(**next);
    }
  };
  for (size_t i = 0; i < input.size(); i += chunk) {
    s.Append(std::string_view(input).substr(i, chunk));
    if (!drain()) return o;
  }
  if (auto f = s.Finish(); !f.ok()) o.Fault = f.error().message();
  return o;
}

TEST(JsonStreamSplitter, SameOutcomeForEveryChunkSize) {
  const std::string deep511 = std::string(511, '[') + std::string(511, ']');
  const std::string deep513 = "[" + std::string(512, '{') + "\"";
  struct Case {
    std::string Input;
    Outcome Want;
  };
  const std::vector<Case> cases = {
      {"", {}},
      {"{}\n[]\n", {{"{}", "[]"}, ""}},
      {" \t\r\n{\"a\":[1,{\"b\":2}]}\n", {{"{\"a\":[1,{\"b\":2}]}"}, ""}},
      {"{}", {{"{}"}, ""}},
      {"{\"s\":\"}]\\\"{[\\\\\"}\n", {{"{\"s\":\"}]\\\"{[\\\\\"}"}, ""}},
      {"{}\n\r\n  {}\n", {{"{}", "{}"}, ""}},
      {"{}\n7\n", {{"{}"}, "invalid JSON-RPC message: not an object"}},
      {"\"x\"", {{}, "invalid JSON-RPC message: not an object"}},
      {"nul", {{}, "invalid JSON-RPC message: not an object"}},
      {"}", {{}, "undecodable message: invalid character '}' looking for beginning of value"}},
      {"\x01{}", {{}, "undecodable message: invalid character 0x01 looking for beginning of value"}},
      {"{\"a\":", {{}, "undecodable message: unexpected end of input inside a message"}},
      {"{\"a\":\"}", {{}, "undecodable message: unexpected end of input inside a message"}},
      {deep511 + "\n", {{deep511}, ""}},
      {"[" + deep511 + "]\n", {{"[" + deep511 + "]"}, ""}},
      {deep513, {{}, "undecodable message: nested deeper than 512 levels"}},
  };
  for (const auto& c : cases) {
    for (const size_t chunk : {size_t{1}, size_t{2}, size_t{7}, size_t{0}}) {
      SCOPED_TRACE(c.Input.substr(0, 40) + " in chunks of " + std::to_string(chunk));
      EXPECT_EQ(Split(c.Input, chunk), c.Want);
    }
  }
}

// A value longer than the bound is dropped with the rest of its line, in
// order among the others, whatever the chunking, and reading goes on.
TEST(JsonStreamSplitter, OversizedValuesAreDroppedToTheirLineFeed) {
  constexpr size_t kMax = 8;
  struct Case {
    std::string Input;
    Outcome Want;
  };
  const std::vector<Case> cases = {
      {"{\"a\":12}\n", {{"{\"a\":12}"}, ""}},                                   // exactly the bound
      {"{\"a\":123}\n{}\n", {{"<9 bytes>", "{}"}, ""}},                           // whole, one over
      {"{}\n{\"a\":\"long string\"}\n[]\n", {{"{}", "<19 bytes>", "[]"}, ""}},
      {"{\"a\":\"long string\"} trailing junk\n{}\n", {{"<33 bytes>", "{}"}, ""}},  // the whole line goes
      {"{\"a\":\"never closed\n{}\n", {{"<18 bytes>", "{}"}, ""}},                // unbalanced: the line feed ends it
      {"{\"a\":\"}}}}}}}}}}\"}\n{}\n", {{"<18 bytes>", "{}"}, ""}},             // brackets in strings count as bytes
      {"{\"a\":\n[1,2,3,4,5]}\n{}\n", {{"<18 bytes>", "{}"}, ""}},                // bound passed on the second line
      {"{\"a\":\"long string\"}", {{}, "message too large: 19 bytes (limit 8), cut off by the end of input"}},
      {"{\"a\":\"long str", {{}, "message too large: 14 bytes (limit 8), cut off by the end of input"}},
      {"{\"a\":\"long string\"}\n7\n", {{"<19 bytes>"}, "invalid JSON-RPC message: not an object"}},
  };
  for (const auto& c : cases) {
    for (const size_t chunk : {size_t{1}, size_t{3}, size_t{7}, size_t{0}}) {
      SCOPED_TRACE(c.Input + " in chunks of " + std::to_string(chunk));
      EXPECT_EQ(Split(c.Input, chunk, kMax), c.Want);
    }
  }
}

// The byte after a value decides before the value goes out whenever it came
// with it: only a value whose next byte had not arrived yet was handed out
// before the fault.
TEST(JsonStreamSplitter, WrongByteAfterAValueStopsItWhenAlreadyBuffered) {
  const std::string fault = "invalid trailing data at the end of stream";
  struct Case {
    std::string Input;
    std::string Value;
  };
  for (const auto& [input, value] : std::vector<Case>{
           {"{}\r\n{}\n", "{}"}, {"{} \n", "{}"}, {"{}{}\n", "{}"}, {"[{},{}]\r\n", "[{},{}]"}}) {
    for (const size_t chunk : {size_t{1}, size_t{2}, size_t{7}, size_t{0}}) {
      SCOPED_TRACE(input + " in chunks of " + std::to_string(chunk));
      // A chunk that ends exactly where the value does leaves the next byte
      // for a later Append; any other chunking brings it along.
      const bool separate = chunk != 0 && chunk < input.size() && value.size() % chunk == 0;
      const Outcome want = separate ? Outcome{{value}, fault} : Outcome{{}, fault};
      EXPECT_EQ(Split(input, chunk), want);
    }
  }
}

TEST(JsonStreamSplitter, HandsOutAValueBeforeItsLineFeedArrives) {
  JsonStreamSplitter s;
  s.Append("{\"id\":1}");
  auto first = s.Next();
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(*first, std::optional<std::string>("{\"id\":1}"));
  auto wait = s.Next();
  ASSERT_TRUE(wait.ok());
  EXPECT_EQ(*wait, std::nullopt);
  s.Append("\r");
  EXPECT_FALSE(s.Next().ok());
  // A failed splitter stays failed.
  s.Append("\n{}\n");
  auto again = s.Next();
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().message(), "invalid trailing data at the end of stream");
}

TEST(JsonStreamSplitter, ManyMessagesInOneLongSession) {
  // The consumed prefix is dropped as the session goes on, and values keep
  // coming out intact across the compaction.
  JsonStreamSplitter s;
  size_t got = 0;
  for (int i = 0; i < 20000; ++i) {
    const std::string msg = "{\"id\":" + std::to_string(i) + "}\n";
    s.Append(msg.substr(0, 3));
    s.Append(msg.substr(3));
    auto next = s.Next();
    ASSERT_TRUE(next.ok());
    ASSERT_TRUE(next->has_value());
    ASSERT_EQ(**next, msg.substr(0, msg.size() - 1));
    ++got;
  }
  EXPECT_EQ(got, 20000u);
  EXPECT_TRUE(s.Finish().ok());
}

}  // namespace
}  // namespace mcp
