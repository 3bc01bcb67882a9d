// The knowledge store suite, run on every registered backend (store_backends.h).

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "storage/knowledge/knowledge_storage.h"
#include "store_backends.h"
#include "store_test_util.h"
#include "common/time.h"

namespace qc::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

// (text, score) of each result, for comparing whole result lists at once.
std::vector<std::pair<std::string, double>> TextsAndScores(const std::vector<QueryResult>& results) {
  // Pairs keep the order the store returned, so ElementsAre and vector equality check the ranking
  // as well as the contents.
  std::vector<std::pair<std::string, double>> out;
  for (const QueryResult& r : results) out.emplace_back(r.Entry.Text, r.Score);
  return out;
}

// Same as TextsAndScores, but for GetPopularCollections: (collection, count) pairs in the order
// returned, so the ordering by size is checked too.
std::vector<std::pair<std::string, int64_t>> NamesAndCounts(const std::vector<CollectionStats>& stats) {
  std::vector<std::pair<std::string, int64_t>> out;
  for (const CollectionStats& s : stats) out.emplace_back(s.Collection, s.Count);
  return out;
}

// Each case of each backend gets its own instance from the backend's Create. The store is opened
// on that instance, and instance_ is kept so that ReadBack and the start-up case can reach the
// data past the store.
class KnowledgeStoreTest : public ::testing::TestWithParam<StoreBackend> {
 protected:
  void SetUp() override {
    // The skip check comes before Create, so a backend without a server ends the case here instead
    // of failing on the connection.
    QC_SKIP_UNAVAILABLE_BACKEND(GetParam());
    // A fatal failure in SetUp makes gtest skip the test body, so store() is only reached once
    // both assignments succeeded.
    ASSERT_OK_AND_ASSIGN(instance_, GetParam().Create());
    ASSERT_OK_AND_ASSIGN(store_, instance_->OpenKnowledgeStorage());
  }

  // Dereferences store_ without a check; this is valid only after SetUp opened the store.
  KnowledgeStorage& store() { return *store_; }

  // A failed Upsert is recorded as a non-fatal failure and gives a default entry, so the case goes
  // on. Later checks then fail on its empty ID or text rather than crash.
  KnowledgeEntry Add(const std::string& collection, const std::string& text,
                     std::optional<nlohmann::json> metadata = std::nullopt) {
    Result<KnowledgeEntry> e = store().Upsert(collection, text, metadata);
    if (!e.ok()) {
      ADD_FAILURE() << e.error().message();
      return {};
    }
    return *e;
  }

  // The default limit 0 means no cut, as the limit loops below check. On an error the result is an
  // empty list, which the callers' size checks then catch.
  std::vector<QueryResult> Search(const std::string& collection, const std::string& query, int64_t limit = 0) {
    Result<std::vector<QueryResult>> r = store().Query(collection, query, limit);
    if (!r.ok()) {
      ADD_FAILURE() << "query " << query << ": " << r.error().message();
      return {};
    }
    return *r;
  }

  // The stored entries of a collection whose text contains `word`, for cases
  // that read entries back rather than test the search: through the store's
  // search where the server has one, else past the store (StoredEntries),
  // with the word matched as a plain substring.
  std::vector<KnowledgeEntry> ReadBack(const std::string& collection, const std::string& word) {
    std::vector<KnowledgeEntry> entries;
    // An empty WithoutTextSearch reason means the backend runs text search, so the word goes
    // through Query with no limit. Otherwise it goes through StoredEntries.
    if (GetParam().WithoutTextSearch().empty()) {
      for (QueryResult& hit : Search(collection, word)) entries.push_back(std::move(hit.Entry));
      return entries;
    }
    Result<std::vector<KnowledgeEntry>> all = instance_->StoredEntries(collection);
    if (!all.ok()) {
      ADD_FAILURE() << "reading " << collection << ": " << all.error().message();
      return entries;
    }
    // Plain substring match in the order StoredEntries gives. Callers that need a fixed order
    // compare IDs unordered.
    for (KnowledgeEntry& entry : *all) {
      if (entry.Text.find(word) != std::string::npos) entries.push_back(std::move(entry));
    }
    return entries;
  }

  std::unique_ptr<StoreBackendInstance> instance_;
  std::unique_ptr<KnowledgeStorage> store_;
};

TEST_P(KnowledgeStoreTest, UpsertAlwaysInsertsAFreshEntry) {
  // `before` is cut to milliseconds so the lower bound still holds if CreatedAt comes back cut to
  // milliseconds. `after` is taken uncut, which only widens the upper bound.
  Instant before = TruncateToMillis(NowUtc());
  KnowledgeEntry first = Add("adr", "Use Redis for the session cache");
  KnowledgeEntry second = Add("adr", "Use Redis for the session cache");
  Instant after = NowUtc();

  EXPECT_TRUE(IsUuidV4(first.ID)) << first.ID;
  EXPECT_TRUE(IsUuidV4(second.ID)) << second.ID;
  // The same collection and text twice gives two entries with distinct IDs: Upsert never merges on
  // equal text.
  EXPECT_NE(first.ID, second.ID);
  EXPECT_EQ(first.Collection, "adr");
  EXPECT_EQ(first.Text, "Use Redis for the session cache");
  EXPECT_FALSE(first.Metadata.has_value());
  EXPECT_GE(first.CreatedAt, before);
  EXPECT_LE(second.CreatedAt, after);

  std::vector<KnowledgeEntry> hits = ReadBack("adr", "Redis");
  ASSERT_EQ(hits.size(), 2u);
  // The read-back order is not fixed by any backend, hence the unordered match on IDs.
  EXPECT_THAT((std::vector<std::string>{hits[0].ID, hits[1].ID}), UnorderedElementsAre(first.ID, second.ID));
  for (const KnowledgeEntry& hit : hits) {
    const KnowledgeEntry& want = hit.ID == first.ID ? first : second;
    // Read-back times are compared with the created times cut to milliseconds, so a backend that
    // stores milliseconds only still matches.
    EXPECT_EQ(hit.CreatedAt, TruncateToMillis(want.CreatedAt));
    EXPECT_EQ(hit.Collection, "adr");
  }
}

TEST_P(KnowledgeStoreTest, EmptyOrAbsentMetadataReadsBackAbsent) {
  // Upsert returns the empty object as given. On read-back it is indistinguishable from no
  // metadata, as the loop below checks for both entries.
  KnowledgeEntry empty = Add("notes", "empty metadata entry", nlohmann::json::object());
  Add("notes", "absent metadata entry");
  // The created record is the entry as built.
  ASSERT_TRUE(empty.Metadata.has_value());
  EXPECT_TRUE(empty.Metadata->empty());

  std::vector<KnowledgeEntry> hits = ReadBack("notes", "metadata");
  ASSERT_EQ(hits.size(), 2u);
  for (const KnowledgeEntry& hit : hits) EXPECT_FALSE(hit.Metadata.has_value()) << hit.Text;
}

TEST_P(KnowledgeStoreTest, NestedMetadataRoundTripsWithNumbersAsDoubles) {
  nlohmann::json metadata = nlohmann::json::parse(R"({
    "author": "agent-7", "priority": 2, "ratio": 0.25, "big": 12345678901,
    "flags": [true, false, null, 3, "x", {"deep": {"n": -1}}],
    "nested": {"empty": {}, "list": [], "text": "é\n\"q\""}
  })");
  KnowledgeEntry created = Add("meta", "metadata holder", metadata);
  EXPECT_EQ(created.Metadata, metadata);

  std::vector<KnowledgeEntry> hits = ReadBack("meta", "holder");
  ASSERT_EQ(hits.size(), 1u);
  ASSERT_TRUE(hits[0].Metadata.has_value());
  const nlohmann::json& read = *hits[0].Metadata;
  // Equal values, and every number now a double.
  EXPECT_EQ(read, metadata);
  EXPECT_TRUE(read["priority"].is_number_float());
  EXPECT_TRUE(read["big"].is_number_float());
  EXPECT_EQ(read["big"].get<double>(), 12345678901.0);
  EXPECT_TRUE(read["flags"][3].is_number_float());
  EXPECT_TRUE(read["flags"][5]["deep"]["n"].is_number_float());
  EXPECT_TRUE(read["flags"][2].is_null());
  EXPECT_TRUE(read["flags"][0].is_boolean());
  EXPECT_TRUE(read["nested"]["empty"].is_object());
  EXPECT_TRUE(read["nested"]["list"].is_array());
  EXPECT_EQ(read["nested"]["text"], "é\n\"q\"");
}

TEST_P(KnowledgeStoreTest, TextSearchHitsScoreSevenTenthsInRelevanceOrderCutToTheLimit) {
  QC_SKIP_WITHOUT_TEXT_SEARCH(GetParam());
  Add("perf", "cache is mentioned once among many other words in this rather long sentence");
  // More occurrences rank higher, so with limit 2 the three-word and two-word texts lead. The
  // score stays 0.7 at every rank.
  Add("perf", "cache cache cache");
  Add("perf", "a note about deployment without the magic word");
  Add("perf", "cache once more inside another fairly long sentence of filler words");
  Add("perf", "cache cache");
  Add("perf", "cache appears here in a sentence with several other plain words");
  Add("other", "cache cache cache cache");  // another collection never shows

  std::vector<QueryResult> top = Search("perf", "cache", 2);
  EXPECT_THAT(TextsAndScores(top), ElementsAre(std::pair<std::string, double>("cache cache cache", 0.7),
                                               std::pair<std::string, double>("cache cache", 0.7)));

  // 0 and -1 mean no limit, and 10 exceeds the matches. Each call gives all five perf texts: the
  // deployment note and the other collection never show. Only the first two positions are fixed.
  for (int64_t limit : {0, -1, 10}) {
    SCOPED_TRACE(limit);
    std::vector<QueryResult> all = Search("perf", "cache", limit);
    ASSERT_EQ(all.size(), 5u);
    EXPECT_EQ(all[0].Entry.Text, "cache cache cache");
    EXPECT_EQ(all[1].Entry.Text, "cache cache");
    for (const QueryResult& r : all) {
      EXPECT_EQ(r.Score, 0.7);
      EXPECT_EQ(r.Entry.Collection, "perf");
    }
  }
}

TEST_P(KnowledgeStoreTest, TextSearchFollowsTheSearchSyntax) {
  QC_SKIP_WITHOUT_TEXT_SEARCH(GetParam());
  Add("kb", "The cache is fast");
  Add("kb", "Redis cluster setup for sessions");
  Add("kb", "A cluster of Redis nodes");
  Add("kb", "Redis as a plain cache");
  Add("kb", "Café menus are written in French");

  struct Case {
    std::string Query;
    std::vector<std::string> Want;  // texts, in any order
  };
  const std::vector<Case> cases = {
      {"caching", {"The cache is fast", "Redis as a plain cache"}},            // stemming
      {"CACHE", {"The cache is fast", "Redis as a plain cache"}},              // case folded
      {"cafe", {"Café menus are written in French"}},                          // diacritics folded
      {"nodes sessions", {"Redis cluster setup for sessions", "A cluster of Redis nodes"}},  // words OR-ed
      {"\"redis cluster\"", {"Redis cluster setup for sessions"}},             // a phrase, in order
      {"\"redis cluster\" nodes", {"Redis cluster setup for sessions"}},       // the phrase is required
      {"redis -cluster", {"Redis as a plain cache"}},                          // an excluded word
      {"redis -\"redis cluster\"", {"A cluster of Redis nodes", "Redis as a plain cache"}},  // an excluded phrase
      {"the redis, the cluster.", {"Redis cluster setup for sessions", "A cluster of Redis nodes",
                                   "Redis as a plain cache"}},                 // punctuation separates words
  };
  // Every text-search hit is scored 0.7, whatever the query form, and the result order is not
  // checked.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Query);
    std::vector<QueryResult> hits = Search("kb", c.Query);
    std::vector<std::string> texts;
    for (const QueryResult& h : hits) {
      texts.push_back(h.Entry.Text);
      EXPECT_EQ(h.Score, 0.7);
    }
    EXPECT_THAT(texts, ::testing::UnorderedElementsAreArray(c.Want));
  }
}

// Only stop words: the text search finds nothing, so the word-overlap
// fallback answers, on the lower-cased query.
TEST_P(KnowledgeStoreTest, AStopWordQueryFallsBackToWordOverlapScores) {
  QC_SKIP_WITHOUT_TEXT_SEARCH(GetParam());
  Add("words", "to go");
  Add("words", "be to");
  Add("words", "not to be");
  Add("words", "to be");
  Add("words", "go away");
  Add("elsewhere", "to be");

  // The fallback works on the lower-cased query "to be". An exact text scores 1.0, and a text
  // containing the query scores 0.7. Otherwise the score is half the share of query words found.
  // For example, "be to" has 2 of 2 words, giving 0.5, and "to go" has 1 of 2, giving 0.25. "go
  // away" scores 0 and is left out.
  std::vector<std::pair<std::string, double>> want = {
      {"to be", 1.0}, {"not to be", 0.7}, {"be to", 0.5}, {"to go", 0.25}};
  // 0 and -5 give no cut. 4 equals the number of hits and 100 exceeds it, so each gives the same
  // four.
  for (int64_t limit : {0, -5, 4, 100}) {
    SCOPED_TRACE(limit);
    EXPECT_EQ(TextsAndScores(Search("words", "TO BE", limit)), want);
  }
  EXPECT_EQ(TextsAndScores(Search("words", "TO BE", 2)),
            (std::vector<std::pair<std::string, double>>{{"to be", 1.0}, {"not to be", 0.7}}));
}

// A limited fallback may keep only the best few while it reads, yet answers
// exactly the head of the whole ranking: equal scores in the order the
// entries came in.
TEST_P(KnowledgeStoreTest, ALimitedFallbackAnswersTheHeadOfTheWholeRanking) {
  QC_SKIP_WITHOUT_TEXT_SEARCH(GetParam());
  const char* texts[] = {"to go", "not to be", "to be"};
  // (i*7)%3 cycles 0,1,2, so each text is added ten times, interleaved. The whole ranking is ten
  // "to be" at 1.0, then ten "not to be", then ten "to go", each group in insertion order.
  for (int i = 0; i < 30; ++i) Add("many", texts[(i * 7) % 3]);
  // IDs are compared because texts repeat. Limit 11, for example, must give all ten "to be" IDs
  // plus the first "not to be" ID of the whole ranking.
  auto ids = [](const std::vector<QueryResult>& hits) {
    std::vector<std::string> out;
    for (const QueryResult& h : hits) out.push_back(h.Entry.ID);
    return out;
  };
  const std::vector<std::string> whole = ids(Search("many", "TO BE", 0));
  ASSERT_EQ(whole.size(), 30u);
  for (int64_t limit : {1, 2, 3, 7, 11, 29}) {
    SCOPED_TRACE(limit);
    EXPECT_EQ(ids(Search("many", "TO BE", limit)),
              std::vector<std::string>(whole.begin(), whole.begin() + limit));
  }
}

TEST_P(KnowledgeStoreTest, QueriesWithoutMatchesGiveEmptyLists) {
  QC_SKIP_WITHOUT_TEXT_SEARCH(GetParam());
  Add("kb", "The cache is fast");
  // An empty collection, a word found nowhere, a collection name that differs
  // only in case.
  EXPECT_TRUE(Search("nothing-here", "cache").empty());
  EXPECT_TRUE(Search("kb", "zebra").empty());
  // Collection names are matched case-sensitively: "KB" finds nothing stored under "kb".
  EXPECT_TRUE(Search("KB", "cache").empty());
  // White space alone matches only texts containing it.
  EXPECT_EQ(TextsAndScores(Search("kb", " ")),
            (std::vector<std::pair<std::string, double>>{{"The cache is fast", 0.7}}));
  EXPECT_TRUE(Search("kb", "\t").empty());
}

TEST_P(KnowledgeStoreTest, QueryTextCannotBreakTheSearch) {
  QC_SKIP_WITHOUT_TEXT_SEARCH(GetParam());
  Add("kb", "The cache is fast");
  // Search operators, field prefixes, unbalanced quotes and brackets, and invalid UTF-8 must each
  // give a result rather than an error. What they return is not checked.
  for (const char* q : {"cache*", "\"", "\"\"", "cache OR", "NEAR(cache fast)", "text:cache", "^cache", "-",
                        "--cache", "(cache", "cache)", "{text}: cache", "'", "cache\"fast", "\xff\xfe"}) {
    SCOPED_TRACE(q);
    Result<std::vector<QueryResult>> r = store().Query("kb", q, 0);
    // gtest builds the streamed message only when the check fails, so error() is read only from a
    // failed result.
    EXPECT_TRUE(r.ok()) << r.error().message();
  }
}

// Metadata keys are the caller's: dots and dollar signs, at any depth, are
// stored and read back as given (MongoDB 5.0 and later accept such field
// names in inserted documents; the driver's own key check is off for them).
TEST_P(KnowledgeStoreTest, MetadataKeysWithDotsAndDollarsRoundTrip) {
  nlohmann::json metadata = nlohmann::json::parse(R"({
    "a.b": 1, "$price": "10", "x$": true, ".": null, "ünï.cødé": "v",
    "nested": {"c.d": {"$e": [1, {"f.g": "h"}]}, "$": "dollar"}
  })");
  KnowledgeEntry created = Add("keys", "dotted keys", metadata);
  // Both the created record and the read-back record must equal the parsed JSON key for key,
  // nested keys included.
  EXPECT_EQ(created.Metadata, metadata);
  std::vector<KnowledgeEntry> hits = ReadBack("keys", "dotted");
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].Metadata, metadata);
}

TEST_P(KnowledgeStoreTest, PopularCollectionsCountLargestFirst) {
  // A store with no entries answers nullopt rather than an empty list; callers must tell the two
  // apart.
  ASSERT_OK_AND_ASSIGN(auto none, store().GetPopularCollections(0));
  EXPECT_FALSE(none.has_value());

  for (int i = 0; i < 3; ++i) Add("adr", "decision " + std::to_string(i));
  Add("api", "endpoint");
  for (int i = 0; i < 2; ++i) Add("notes", "note " + std::to_string(i));

  ASSERT_OK_AND_ASSIGN(auto top, store().GetPopularCollections(2));
  ASSERT_TRUE(top.has_value());
  // Counts: adr 3, notes 2, api 1. Limit 2 keeps the two largest, and api is cut.
  EXPECT_THAT(NamesAndCounts(*top), ElementsAre(std::pair<std::string, int64_t>("adr", 3),
                                                std::pair<std::string, int64_t>("notes", 2)));
  // 0 and -1 mean no limit, and 3 and 50 reach past the three collections, so each lists all
  // three, largest first.
  for (int64_t limit : {0, -1, 3, 50}) {
    SCOPED_TRACE(limit);
    ASSERT_OK_AND_ASSIGN(auto all, store().GetPopularCollections(limit));
    ASSERT_TRUE(all.has_value());
    EXPECT_THAT(NamesAndCounts(*all), ElementsAre(std::pair<std::string, int64_t>("adr", 3),
                                                  std::pair<std::string, int64_t>("notes", 2),
                                                  std::pair<std::string, int64_t>("api", 1)));
  }

  // Ties: both tied collections come after the larger one, in either order.
  Add("api", "another endpoint");
  ASSERT_OK_AND_ASSIGN(auto tied, store().GetPopularCollections(0));
  ASSERT_TRUE(tied.has_value());
  ASSERT_EQ(tied->size(), 3u);
  EXPECT_EQ(NamesAndCounts(*tied)[0], (std::pair<std::string, int64_t>("adr", 3)));
  EXPECT_THAT(NamesAndCounts({(*tied)[1], (*tied)[2]}),
              UnorderedElementsAre(std::pair<std::string, int64_t>("notes", 2),
                                   std::pair<std::string, int64_t>("api", 2)));
}


TEST_P(KnowledgeStoreTest, ARepeatedStartUpOnTheSameDataSeesIt) {
  KnowledgeEntry e = Add("adr", "Use Redis for the session cache", nlohmann::json{{"k", "v"}});
  // A second store opened on the same instance stands for a restart. Mongo connects anew per open;
  // the memory backend shares one board.
  ASSERT_OK_AND_ASSIGN(std::unique_ptr<KnowledgeStorage> second, instance_->OpenKnowledgeStorage());
  // The query runs only where the backend has text search. Without it, the entry is checked below
  // through ReadBack.
  if (GetParam().WithoutTextSearch().empty()) {
    ASSERT_OK_AND_ASSIGN(std::vector<QueryResult> hits, second->Query("adr", "session", 0));
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_EQ(hits[0].Entry.ID, e.ID);
    EXPECT_EQ(hits[0].Entry.Metadata, e.Metadata);
  }
  // Writes through the second store must not reuse the old ID and must be visible through the
  // first. ReadBack goes through store_, the store opened in SetUp.
  ASSERT_OK_AND_ASSIGN(KnowledgeEntry added, second->Upsert("adr", "second start-up entry", std::nullopt));
  EXPECT_NE(added.ID, e.ID);
  std::vector<KnowledgeEntry> first = ReadBack("adr", "session");
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].ID, e.ID);
  EXPECT_EQ(first[0].Metadata, e.Metadata);
  EXPECT_EQ(ReadBack("adr", "start-up").size(), 1u);
}

// One suite instantiation per registered backend, with each case named after its backend by
// StoreBackendName.
INSTANTIATE_TEST_SUITE_P(Backends, KnowledgeStoreTest, ::testing::ValuesIn(StoreBackends()), StoreBackendName);

}  // namespace
}  // namespace qc::testing
