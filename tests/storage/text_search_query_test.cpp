#include "storage/sqlite/text_search_query.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "storage/knowledge/similarity.h"

namespace qc::sqlite {
namespace {

TEST(TranslateTextSearchTest, FromTable) {
  struct Case {
    std::string Query;
    std::string Want;
  };
  const std::vector<Case> cases = {
      {"cache", R"("cache")"},
      {"cache layer", R"("cache" OR "layer")"},
      {"  cache \t\n layer  ", R"("cache" OR "layer")"},
      {"cache cache CACHE", R"("cache" OR "CACHE")"},  // the index folds case itself
      {"The cache is fast", R"("cache" OR "fast")"},
      // Only stop words, punctuation or exclusions: nothing to search.
      {"", ""},
      {"the and of", ""},
      {"THE And", ""},
      {"... !!! ,", ""},
      {"-cache", ""},
      {"don't", ""},
      {"don\u2019t", ""},  // the typographic apostrophe spells the same word
      {"Don\u2019t cache", R"("cache")"},
      {"\"the\"", ""},
      // Punctuation separates words; a '-' inside a word is punctuation.
      {"redis, cluster.", R"("redis" OR "cluster")"},
      {"pre-market", R"("pre" OR "market")"},
      {"o'reilly", R"("o'reilly")"},
      {"text:cache", R"("text" OR "cache")"},
      {"cache* NEAR(a b) ^x", R"("cache" OR "NEAR" OR "b" OR "x")"},
      // Phrases are required and their words rank.
      {"\"redis cluster\"", R"(("redis cluster") AND ("redis" OR "cluster"))"},
      {"\"redis cluster\" setup", R"(("redis cluster") AND ("setup" OR "redis" OR "cluster"))"},
      {"\"a b\" \"c d\"", R"(("a b" AND "c d") AND ("b" OR "c" OR "d"))"},
      {"\"of the cache", R"(("of the cache") AND ("cache"))"},  // unclosed: runs to the end
      // Exclusions need a '-' at the start of a token.
      {"redis -cluster", R"(("redis") NOT "cluster")"},
      {"redis -cluster -\"plain cache\"", R"((("redis") NOT "cluster") NOT "plain cache")"},
      {"redis - cluster", R"("redis" OR "cluster")"},
      {"redis -the", R"("redis")"},
      {"a-b -c-d", R"(("b" OR "d") NOT "c")"},
      // Non-ASCII words pass through whole; the index splits and folds them.
      {"ÉCOLE café", R"("ÉCOLE" OR "café")"},
      {"東京 タワー", R"("東京" OR "タワー")"},
      {"école\u3000ville", R"("école" OR "ville")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Query);
    EXPECT_EQ(TranslateTextSearch(c.Query), c.Want);
  }
}

TEST(TranslateTextSearchTest, QuotesCanNeverEscapeTheirString) {
  // Every '"' in the input ends or starts a phrase, so none reaches a term.
  for (const char* q : {"a\"b", "\"\"x\"\"", "x\" OR \"y", "\"unclosed", "\"\"\""}) {
    SCOPED_TRACE(q);
    std::string expr = TranslateTextSearch(q);
    // Outside the quoted strings only the operators, parentheses and blanks
    // this translator writes may appear.
    bool inString = false;
    std::string outside;
    for (size_t i = 0; i < expr.size(); ++i) {
      if (expr[i] == '"') {
        if (inString && i + 1 < expr.size() && expr[i + 1] == '"') {
          ++i;
          continue;
        }
        inString = !inString;
      } else if (!inString) {
        outside.push_back(expr[i]);
      }
    }
    EXPECT_FALSE(inString) << expr;
    for (char ch : outside) EXPECT_TRUE(std::string(" ()ANDORT").find(ch) != std::string::npos) << expr;
  }
}

TEST(StopWordsTest, ClassicEnglishList) {
  for (const char* w : {"a", "the", "and", "is", "of", "to", "be", "don't", "yourselves", "we've"}) {
    EXPECT_TRUE(IsStopWord(w)) << w;
  }
  for (const char* w : {"cache", "redis", "The", "", "data", "api"}) EXPECT_FALSE(IsStopWord(w)) << w;
}

// The text search and the fallback read text through the same decoder: a
// malformed sequence is part of a word on both paths (it used to end a word
// in the text search when it spelled white space in an overlong form), and
// White_Space ends a word on both.
TEST(TranslateTextSearchTest, SplitsWordsWhereTheFallbackDoes) {
  struct Case {
    std::string Between;
    bool Splits;
  };
  const std::vector<Case> cases = {
      {"\xC0\xA0", false},          // overlong blank
      {"\xE0\x80\xA0", false},      // overlong blank, three bytes
      {"\xED\xA0\x80", false},      // a surrogate
      {"\xF4\x90\x80\x80", false},  // past U+10FFFF
      {"\xE3\x80", false},          // U+3000 cut short
      {"\xFF", false},
      {"\xE3\x80\x80", true},  // U+3000
      {"\xC2\xA0", true},      // U+00A0
      {"\xE2\x80\xA8", true},  // U+2028
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.Between));
    const std::string text = "alpha" + c.Between + "beta";
    EXPECT_EQ(TranslateTextSearch(text), c.Splits ? R"("alpha" OR "beta")" : "\"" + text + "\"");
    EXPECT_EQ(calculateSimilarity("alpha beta", text), c.Splits ? 0.5 : 0.0);
  }
}

}  // namespace
}  // namespace qc::sqlite
