/*
 * Drives the three knowledge tools, upsert, query and popular collections, through the fixture's
 * Call helpers and checks their exact reply text. Some tests also read the knowledge store
 * directly to confirm what was written. Argument errors must stop before the store, which shows as
 * plan_.calls() staying at zero. Query replies are compact JSON arrays; popular-collection replies
 * are a JSON array or the literal null; upsert replies are a confirmation block whose ID and time
 * come from the stored entry.
 */
#include <string>

#include "json/json_reader.h"
#include "tool_test_support.h"

namespace qc::tools_test {
namespace {

using KnowledgeToolsTest = ToolTest;

constexpr const char* kUpsert = "coordinator_upsert_knowledge";
constexpr const char* kQuery = "coordinator_query_knowledge";
constexpr const char* kPopular = "coordinator_get_popular_collections";

// Collection is checked before text. A call missing both, or with a null collection and an empty
// text, therefore reports collection.
TEST_F(KnowledgeToolsTest, UpsertChecksCollectionThenText) {
  const struct {
    const char* Args;
    const char* Message;
  } kCases[] = {
      {R"({})", "collection parameter is required and must be a non-empty string"},
      {R"({"text": "t"})", "collection parameter is required and must be a non-empty string"},
      {R"({"collection": "", "text": "t"})", "collection parameter is required and must be a non-empty string"},
      {R"({"collection": 7, "text": "t"})", "collection parameter is required and must be a non-empty string"},
      {R"({"collection": null, "text": ""})", "collection parameter is required and must be a non-empty string"},
      {R"({"collection": "adr"})", "text parameter is required and must be a non-empty string"},
      {R"({"collection": "adr", "text": ""})", "text parameter is required and must be a non-empty string"},
      {R"({"collection": "adr", "text": ["t"]})", "text parameter is required and must be a non-empty string"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.Args);
    EXPECT_TOOL_ERROR(Call(kUpsert, c.Args), c.Message);
  }
  // plan_ counts the store calls made through the fixture's handler. Zero after all these rejected
  // calls means validation runs first.
  EXPECT_EQ(plan_.calls(), 0) << "an argument failure must not reach the store";
  // A call with no arguments object at all is rejected on the query tool's first required key, the
  // same way as an empty object.
  EXPECT_EQ(CallWithoutArguments(kQuery).Text,
            "❌ Error: collection parameter is required and must be a non-empty string");
}

// Whitespace-only text counts as non-empty and is stored as given. Normalize masks the generated
// id and time, so the rest of the reply can be compared exactly.
TEST_F(KnowledgeToolsTest, UpsertAnswersWithTheStoredEntry) {
  auto r = Call(kUpsert, R"({"collection": "adr", "text": "  "})");
  EXPECT_FALSE(r.IsError) << r.Text;
  EXPECT_EQ(Normalize(r.Text), "✓ Knowledge stored successfully\n\nID: <UUID>\nCollection: adr\nCreated: <CREATED>");

  // The ID and time are those of the stored entry.
  auto hits = knowledge_->Query("adr", "  ", 0);
  ASSERT_TRUE(hits.ok());
  ASSERT_EQ(hits->size(), 1u);
  // The reply's ID and Created must match the stored entry. Created uses FormatCreationTime, not
  // the search-time format that query replies use.
  EXPECT_EQ(Field(r.Text, "ID"), (*hits)[0].Entry.ID);
  EXPECT_EQ(Field(r.Text, "Created"), FormatCreationTime((*hits)[0].Entry.CreatedAt));
}

// Upsert never deduplicates by text: two identical calls give two different ids, and the
// collection's count becomes 2.
TEST_F(KnowledgeToolsTest, SameTextTwiceGivesTwoEntries) {
  auto first = Call(kUpsert, R"({"collection": "adr", "text": "use postgres"})");
  auto second = Call(kUpsert, R"({"collection": "adr", "text": "use postgres"})");
  ASSERT_FALSE(first.IsError);
  ASSERT_FALSE(second.IsError);
  EXPECT_NE(Field(first.Text, "ID"), Field(second.Text, "ID"));
  EXPECT_EQ(Call(kPopular, "{}").Text, R"([{"collection":"adr","count":2}])");
}

// Five upserts pass metadata of different kinds, and none of them may fail the call. A string,
// number, array or boolean is dropped, and an empty object leaves nothing either. So every stored
// entry has no metadata or an empty one, and the query reply leaves out the metadata key.
TEST_F(KnowledgeToolsTest, MetadataThatIsNotAnObjectIsDropped) {
  for (const char* metadata : {R"("taskId=1")", "42", R"(["a"])", "true", "{}"}) {
    SCOPED_TRACE(metadata);
    const std::string args = std::string(R"({"collection": "m", "text": "payload alpha", "metadata": )") + metadata + "}";
    EXPECT_FALSE(Call(kUpsert, args).IsError);
  }
  auto hits = knowledge_->Query("m", "alpha", 0);
  ASSERT_TRUE(hits.ok());
  ASSERT_EQ(hits->size(), 5u);
  for (const auto& hit : *hits) {
    EXPECT_TRUE(!hit.Entry.Metadata || hit.Entry.Metadata->empty()) << hit.Entry.Metadata->dump();
  }
  // In the tool, a limit of 0 means unbounded (see the limit test below), so all five hits are
  // listed.
  auto listed = Call(kQuery, R"({"collection": "m", "query": "alpha", "limit": 0})");
  EXPECT_EQ(listed.Text.find("metadata"), std::string::npos) << listed.Text;
}

TEST_F(KnowledgeToolsTest, QueryWritesCompactHitsWithSortedMetadataAndEscapes) {
  auto stored = Call(kUpsert,
                     R"({"collection": "adr", "text": "<b>cache</b> & layer 🚀",
                         "metadata": {"taskId": "t-1", "agentName": "api", "n": 1, "nested": {"z": [2.5], "a": null}}})");
  ASSERT_FALSE(stored.IsError) << stored.Text;
  const std::string id = Field(stored.Text, "ID");
  auto hits = knowledge_->Query("adr", "cache", 0);
  ASSERT_TRUE(hits.ok());
  ASSERT_EQ(hits->size(), 1u);
  // The expected createdAt is built from the stored entry in the search-time format, so it matches
  // the reply to the second.
  const std::string createdAt = FormatSearchTime((*hits)[0].Entry.CreatedAt);

  EXPECT_TOOL_OK(Call(kQuery, R"({"collection": "adr", "query": "cache"})"),
                 R"([{"id":")" + id + R"(","collection":"adr","text":"\u003cb\u003ecache\u003c/b\u003e \u0026 layer 🚀",)" +
                     R"("metadata":{"agentName":"api","n":1,"nested":{"a":null,"z":[2.5]},"taskId":"t-1"},)" +
                     R"("createdAt":")" + createdAt + R"(","score":0.7}])");
  // Whole seconds, UTC.
  EXPECT_EQ(createdAt.size(), 20u);
  EXPECT_EQ(createdAt.back(), 'Z');
}

// Query checks collection first, then query, and a numeric query is rejected like a missing one. A
// collection with nothing in it gives [] here, whereas an empty popular-collections reply is null.
TEST_F(KnowledgeToolsTest, QueryChecksArgumentsAndAnswersEmptyArrayWithoutHits) {
  EXPECT_TOOL_ERROR(Call(kQuery, R"({"query": "x"})"),
                    "collection parameter is required and must be a non-empty string");
  EXPECT_TOOL_ERROR(Call(kQuery, R"({"collection": "adr"})"),
                    "query parameter is required and must be a non-empty string");
  EXPECT_TOOL_ERROR(Call(kQuery, R"({"collection": "adr", "query": 3})"),
                    "query parameter is required and must be a non-empty string");
  EXPECT_EQ(plan_.calls(), 0);
  EXPECT_TOOL_OK(Call(kQuery, R"({"collection": "nothing-here", "query": "x"})"), "[]");
}

// Seven matching entries are stored directly, without the tool. Absent, null or string limits fall
// back to 5, and 2.9 truncates to 2. 0, negatives and 1e300 all mean unbounded, so all 7 come
// back; -0.5 truncates to 0 and does the same. 100 also returns all 7, since it exceeds the count.
TEST_F(KnowledgeToolsTest, QueryLimitIsTruncatedDefaultedOrUnbounded) {
  for (int i = 0; i < 7; ++i) {
    auto r = knowledge_->Upsert("lim", "redis cluster note " + std::to_string(i), std::nullopt);
    ASSERT_TRUE(r.ok());
  }
  const struct {
    const char* Limit;
    size_t Hits;
  } kCases[] = {
      {nullptr, 5}, {"null", 5}, {R"("3")", 5}, {"2.9", 2}, {"1", 1},
      {"0", 7},     {"-1", 7},   {"-0.5", 7},   {"1e300", 7}, {"100", 7},
  };
  for (const auto& c : kCases) {
    // Rows with no Limit text build arguments that have no limit key at all.
    SCOPED_TRACE(c.Limit ? c.Limit : "absent");
    std::string args = R"({"collection": "lim", "query": "redis")";
    if (c.Limit) args += std::string(R"(, "limit": )") + c.Limit;
    args += "}";
    auto r = Call(kQuery, args);
    ASSERT_FALSE(r.IsError) << r.Text;
    auto parsed = ParseJson(r.Text);
    ASSERT_TRUE(parsed.ok()) << r.Text;
    // The reply is parsed back, and only the length of the array is compared.
    EXPECT_EQ(parsed->size(), c.Hits);
  }
}

// With no entries the reply is the literal null, not []. After six upserts into three collections
// the counts are adr 3, notes 2, api 1, listed by falling count. A limit of 1.7 truncates to 1,
// while a string limit or a negative one lists every collection.
TEST_F(KnowledgeToolsTest, PopularCollectionsIsNullWhenEmptyAndOrderedByCount) {
  EXPECT_TOOL_OK(Call(kPopular, "{}"), "null");
  EXPECT_TOOL_OK(CallWithoutArguments(kPopular), "null");
  for (const char* c : {"adr", "notes", "adr", "api", "adr", "notes"}) {
    ASSERT_TRUE(knowledge_->Upsert(c, "x", std::nullopt).ok());
  }
  const struct {
    const char* Args;
    const char* Text;
  } kCases[] = {
      {R"({"limit": 2})", R"([{"collection":"adr","count":3},{"collection":"notes","count":2}])"},
      {R"({"limit": 1.7})", R"([{"collection":"adr","count":3}])"},
      {R"({"limit": "1"})", R"([{"collection":"adr","count":3},{"collection":"notes","count":2},{"collection":"api","count":1}])"},
      {R"({"limit": -3})", R"([{"collection":"adr","count":3},{"collection":"notes","count":2},{"collection":"api","count":1}])"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.Args);
    EXPECT_TOOL_OK(Call(kPopular, c.Args), c.Text);
  }
}

}  // namespace
}  // namespace qc::tools_test
