#include "storage/knowledge/similarity.h"

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace qc {
namespace {

TEST(CalculateSimilarityTest, ScoresFromTable) {
  struct Case {
    std::string Query;
    std::string Text;
    double Want;
  };
  const std::vector<Case> cases = {
      {"cache layer", "cache layer", 1.0},
      {"cache layer", "cache layer design notes", 0.7},
      {"cache layer", "the cache is fast", 0.25},
      {"redis redis", "redis cluster", 0.5},  // each query word counts, repeats too
      {"redis,", "redis cluster", 0.0},       // punctuation stays part of the word
      {"layer cache", "cache layer", 0.5},    // all words, not in order
      {"a b c d", "d x", 0.125},
      {"cache", "caches", 0.7},               // a substring, not a word
      {"", "", 1.0},
      {"", "anything", 0.7},                  // the empty text is inside every text
      {" ", "two words", 0.7},
      {"  ", "two words", 0.0},               // white space only: no words
      {"\t\n", "x", 0.0},
      {"x", "", 0.0},
      {"école", "l'école est ici", 0.7},
      {"ville école", "école\u3000ville", 0.5},      // U+3000 separates words
      {"ville école", "école\u00a0ville", 0.5},      // so does U+00A0
      {"ville école", "école\u200bville", 0.0},      // U+200B is no White_Space
      {"ville école", "école\u0085ville", 0.5},      // U+0085
      {"ville école", "école\u2029ville", 0.5},      // U+2029
      {"ville école", "école\u180eville", 0.0},      // U+180E left White_Space long ago
      {"\xff", "a \xff b", 0.7},                     // invalid bytes compare as bytes
      {"\xff q", "\xff z", 0.25},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("query '" + c.Query + "' text '" + c.Text + "'");
    EXPECT_DOUBLE_EQ(calculateSimilarity(c.Query, c.Text), c.Want);
  }
}

TEST(LowerCaseTest, SimpleUnicodeMappingCodePointByCodePoint) {
  struct Case {
    std::string In;
    std::string Want;
  };
  const std::vector<Case> cases = {
      {"ÉCOLE", "école"},
      {"Hello, World 42!", "hello, world 42!"},
      {"ΣΟΦΙΑ ΣΑΣ", "σοφια σασ"},        // no final-sigma rule: character by character
      {"İstanbul", "istanbul"},          // U+0130: the simple mapping is a plain i
      {"ǅ", "ǆ"},                        // a title-case letter
      {"ПРИВЕТ", "привет"},
      {"ẞ", "ß"},                        // capital sharp s
      {"ß", "ß"},
      {"\u212a", "k"},                   // Kelvin sign
      {"\u2160", "\u2170"},              // Roman numeral one
      {"Ⓐ", "ⓐ"},
      {"\U00010400", "\U00010428"},      // Deseret, four bytes in UTF-8
      {"\U0001E900", "\U0001E922"},      // Adlam
      {"ＡＢＣ", "ａｂｃ"},               // full-width
      {"ĀāĂă", "āāăă"},                  // alternating pairs
      {"\xff" "A\xc3", "\xff" "a\xc3"},  // invalid bytes kept as they are
      {"\xed\xa0\x80Z", "\xed\xa0\x80z"},  // an encoded surrogate is not a character
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.In);
    EXPECT_EQ(LowerCase(c.In), c.Want);
  }
}

std::vector<KnowledgeEntry> Entries(const std::vector<std::string>& texts) {
  std::vector<KnowledgeEntry> entries;
  for (size_t i = 0; i < texts.size(); ++i) {
    KnowledgeEntry e;
    e.ID = "id-" + std::to_string(i);
    e.Collection = "c";
    e.Text = texts[i];
    entries.push_back(e);
  }
  return entries;
}

std::vector<std::pair<std::string, double>> Scored(const std::vector<QueryResult>& results) {
  std::vector<std::pair<std::string, double>> out;
  for (const QueryResult& r : results) out.emplace_back(r.Entry.Text, r.Score);
  return out;
}

using Scores = std::vector<std::pair<std::string, double>>;

TEST(FallbackQueryTest, LowerCasesBothSidesScoresAndSortsHighestFirst) {
  std::vector<KnowledgeEntry> entries =
      Entries({"The cache is fast", "nothing shared", "Cache Layer design notes", "CACHE LAYER", "École Normale"});
  EXPECT_EQ(Scored(fallbackQuery(entries, "Cache Layer", 0)),
            (Scores{{"CACHE LAYER", 1.0}, {"Cache Layer design notes", 0.7}, {"The cache is fast", 0.25}}));
  EXPECT_EQ(Scored(fallbackQuery(entries, "ÉCOLE", 0)), (Scores{{"École Normale", 0.7}}));
  EXPECT_EQ(Scored(fallbackQuery(entries, "école normale", 0)), (Scores{{"École Normale", 1.0}}));
}

TEST(FallbackQueryTest, AWordWithItsCommaMatchesNothing) {
  std::vector<KnowledgeEntry> entries = Entries({"redis cluster", "a redis, cluster"});
  EXPECT_EQ(Scored(fallbackQuery(entries, "Redis,", 0)), (Scores{{"a redis, cluster", 0.7}}));
  EXPECT_EQ(Scored(fallbackQuery(Entries({"redis cluster"}), "redis,", 0)), Scores{});
  EXPECT_EQ(Scored(fallbackQuery(Entries({"redis cluster"}), "REDIS REDIS", 0)), (Scores{{"redis cluster", 0.5}}));
}

TEST(FallbackQueryTest, LimitCutsOnlyWhenPositiveAndTiesKeepEntryOrder) {
  std::vector<KnowledgeEntry> entries = Entries({"b x", "a b", "c b", "b", "none"});
  const Scores all = {{"b", 1.0}, {"b x", 0.7}, {"a b", 0.7}, {"c b", 0.7}};
  EXPECT_EQ(Scored(fallbackQuery(entries, "b", 0)), all);
  EXPECT_EQ(Scored(fallbackQuery(entries, "b", -3)), all);
  EXPECT_EQ(Scored(fallbackQuery(entries, "b", 4)), all);
  EXPECT_EQ(Scored(fallbackQuery(entries, "b", 9)), all);
  EXPECT_EQ(Scored(fallbackQuery(entries, "b", 2)), (Scores{{"b", 1.0}, {"b x", 0.7}}));
  EXPECT_TRUE(fallbackQuery({}, "b", 0).empty());
}

TEST(FallbackQueryTest, KeepsTheWholeEntry) {
  std::vector<KnowledgeEntry> entries = Entries({"Alpha"});
  entries[0].Metadata = nlohmann::json{{"k", 1.5}};
  entries[0].CreatedAt = FromUnixMillis(1741356309120);
  std::vector<QueryResult> r = fallbackQuery(entries, "alpha", 0);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].Entry.ID, "id-0");
  EXPECT_EQ(r[0].Entry.Collection, "c");
  EXPECT_EQ(r[0].Entry.Text, "Alpha");  // scored lower-cased, returned as stored
  EXPECT_EQ(r[0].Entry.Metadata, entries[0].Metadata);
  EXPECT_EQ(r[0].Entry.CreatedAt, entries[0].CreatedAt);
}

}  // namespace
}  // namespace qc
