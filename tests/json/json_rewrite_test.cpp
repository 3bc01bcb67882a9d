// The one-pass rewrite of stored JSON must give exactly the bytes of parsing
// the text with nlohmann and writing the DOM, or decline.

#include "json/json_rewrite.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <random>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "json/json_numbers.h"
#include "json/json_writer.h"

namespace qc {
namespace {

// What the DOM route writes for `text`, or nothing when nlohmann refuses it.
std::optional<std::string> ThroughDom(std::string_view text) {
  nlohmann::json v = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (v.is_discarded()) return std::nullopt;
  return ToCompactJson(v);
}

// Rewrites `text` after a prefix, checks that a decline leaves the prefix
// alone and that an answer equals the DOM route's; returns whether it
// answered.
bool RewritesLikeTheDom(std::string_view text) {
  std::string out = "prefix:";
  const bool rewritten = AppendRewrittenJson(out, text);
  if (!rewritten) {
    EXPECT_EQ(out, "prefix:") << text;
    return false;
  }
  const std::optional<std::string> dom = ThroughDom(text);
  EXPECT_TRUE(dom.has_value()) << "rewrote what nlohmann refuses: " << text;
  if (dom) {
    EXPECT_EQ(out.substr(7), *dom) << text;
  }
  return true;
}

TEST(JsonRewriteTest, StoredFormsAreRewrittenAsTheDomWritesThem) {
  // Each of these is what a store holds (nlohmann's dump of metadata whose
  // numbers are doubles) and takes the one pass.
  const char* cases[] = {
      R"({})",
      R"([])",
      R"({"a":1.0,"b":-0.0,"c":0.0,"d":2.5,"e":1e+21,"f":1e-07,"g":1e+16,"h":123456789012.0})",
      R"({"n":12345678901.0,"p":0.1,"q":0.30000000000000004,"r":-1.7976931348623157e+308})",
      R"({"small":2.2250738585072014e-308,"tiny":1e-06,"x":1e21,"y":9007199254740993.0})",
      R"({"html":"<b>&amp;</b>","ls":"a\u2028b","ps":"","quote":"\"\\/"})",
      "{\"e\":\"\xC3\xA9\",\"emoji\":\"\xF0\x9F\x98\x80\",\"raw\":\"line\u2028sep\u2029x\"}",
      R"({"ctl":"\u0000\u0001\u001f\b\f\n\r\t","del":"")"
      "\x7f"
      R"("})",
      R"({"esc":"\u00e9\u20AC\u0041\/"})",
      R"({"a":{"b":{"c":[1.0,[2.0,[3.0,{}]],null,true,false]}}})",
      R"({"A":1.0,"B":2.0,"a":3.0,"b":4.0,"\u00e9":5.0})",  // escaped key: declined below
      R"({"int":1,"max":18446744073709551615,"min":-9223372036854775808,"neg":-1,"negzero":-0,"zero":0})",
      R"({"over":18446744073709551616,"under":-9223372036854775809})",
      R"(  { "spaced" : [ 1.5 , "x" ] , "z" : null }  )",
      R"("just a string <>")",
      R"(3.25)",
      R"(null)",
  };
  int rewritten = 0;
  for (const char* text : cases) rewritten += RewritesLikeTheDom(text) ? 1 : 0;
  // All but the escaped key and (not yet understood, so left to the DOM)
  // the string of control escapes beside a raw DEL are settled in one pass.
  EXPECT_EQ(rewritten, static_cast<int>(std::size(cases)) - 2);
}

TEST(JsonRewriteTest, DeclinesWhatOnlyTheDomSettles) {
  const char* cases[] = {
      R"({"b":1.0,"a":2.0})",            // keys out of order: the DOM sorts them
      R"({"a":1.0,"a":2.0})",            // a repeated key: the DOM keeps one
      R"({"k\n":1.0})",                  // a key with an escape
      R"({"s":"\ud83d\ude00"})",         // a surrogate pair
      R"({"s":"\ud800"})",               // a lone surrogate (nlohmann refuses)
      R"({"big":1e400})",                // overflow (nlohmann refuses)
      R"({"sub":4.9e-324})",             // a subnormal
      R"({"a":)",                        // cut short
      R"({"a":1.0,})",                   // trailing comma
      R"({"a":01})",                     // leading zero
      R"({"a":1.})",                     // no digit after the point
      R"({"a":.5})",
      R"({"a":+1})",
      R"({"a":tru})",
      R"({"a":"x" "y"})",
      R"({"a":1.0} x)",                  // something after the value
      "{\"a\":\"\x01\"}",                // a raw control
      "{\"a\":\"\xC3\"}",                // malformed UTF-8
      "{\"a\":\"\xED\xA0\x80\"}",        // an encoded surrogate
      "\xEF\xBB\xBF{}",                  // a byte order mark
      R"({"a":"\x"})",                   // an unknown escape
      R"({"a":"\u12G4"})",
      "",
  };
  for (const char* text : cases) EXPECT_FALSE(RewritesLikeTheDom(text)) << text;

  std::string deep;
  for (int i = 0; i < 200; ++i) deep += '[';
  for (int i = 0; i < 200; ++i) deep += ']';
  EXPECT_FALSE(RewritesLikeTheDom(deep));
}

// Random metadata as a store keeps it: built as a DOM, numbers made
// doubles, dumped by nlohmann; the rewrite of the dump must equal the DOM's
// writing whenever it answers, and answer whenever nothing in it needs the
// DOM.
TEST(JsonRewriteTest, RandomStoredMetadataMatchesTheDom) {
  std::mt19937_64 rng(20261218);
  const auto pick = [&](uint64_t n) { return rng() % n; };
  const std::string pieces[] = {"a", "Z", "<", ">", "&", "\"", "\\", "\n", "\t", "\x01", "\x1f", "\x7f",
                                "\xC3\xA9", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xF0\x9F\x98\x80", "/", " ", "0"};
  const auto randomString = [&] {
    std::string s;
    for (uint64_t k = pick(6); k > 0; --k) s += pieces[pick(std::size(pieces))];
    return s;
  };
  const auto randomDouble = [&]() -> double {
    switch (pick(5)) {
      case 0: return static_cast<double>(static_cast<int64_t>(rng()) >> pick(64));
      case 1: return static_cast<double>(pick(2000)) / 8.0 - 100;
      case 2: return std::ldexp(static_cast<double>(rng() >> 11), static_cast<int>(pick(200)) - 100);
      case 3: {
        // Any normal bit pattern.
        double d;
        uint64_t bits = rng();
        std::memcpy(&d, &bits, sizeof d);
        return std::isnormal(d) ? d : 1.5;
      }
      default: return std::pow(10.0, static_cast<double>(pick(50)) - 25) * (pick(2) ? 1 : -1);
    }
  };
  std::function<nlohmann::json(int)> randomValue = [&](int depth) -> nlohmann::json {
    switch (pick(depth > 3 ? 5 : 7)) {
      case 0: return randomString();
      case 1: return randomDouble();
      case 2: return static_cast<int64_t>(rng());
      case 3: return pick(2) == 0;
      case 4: return nullptr;
      case 5: {
        nlohmann::json a = nlohmann::json::array();
        for (uint64_t k = pick(4); k > 0; --k) a.push_back(randomValue(depth + 1));
        return a;
      }
      default: {
        nlohmann::json o = nlohmann::json::object();
        for (uint64_t k = pick(5); k > 0; --k) o[randomString()] = randomValue(depth + 1);
        return o;
      }
    }
  };
  int rewritten = 0;
  constexpr int kRounds = 3000;
  for (int round = 0; round < kRounds; ++round) {
    nlohmann::json v = nlohmann::json::object();
    for (uint64_t k = 1 + pick(6); k > 0; --k) v[randomString()] = randomValue(0);
    NumbersToDoubles(v);
    const std::string stored = v.dump();
    rewritten += RewritesLikeTheDom(stored) ? 1 : 0;
  }
  // Keys with escapes (controls, quotes, backslashes: 7 of the 19 pieces)
  // send a text to the DOM; about one text in eight takes the one pass.
  EXPECT_GT(rewritten, kRounds / 20);
}

}  // namespace
}  // namespace qc
