#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "json/json_writer.h"
#include "storage/knowledge/knowledge_records.h"
#include "storage/tasks/task_records.h"

namespace qc {
namespace {

using namespace std::chrono;

// The base time falls on a whole second, so the offsets the tests add show up only as fractions or
// as whole-second shifts.
const Instant kT0 = sys_days{2025y / March / 7} + 14h + 5min + 9s;

// Writes in the default layout; the expected texts show that it is compact.
template <typename T>
std::string Compact(const T& v) {
  JsonWriter w;
  WriteJson(w, v);
  return w.Take();
}

template <typename T>
std::string Indented(const T& v) {
  JsonWriter w(JsonWriter::Layout::kIndented);
  WriteJson(w, v);
  return w.Take();
}

// Sets only the required fields. The prompt's < and & check that records escape strings the way
// the writer does.
HumanTask NewHumanTask() {
  HumanTask t;
  t.ID = "h1";
  t.Prompt = "Build <it> & ship";
  t.CreatedAt = kT0 + 120ms;
  t.UpdatedAt = kT0 + 120ms;
  t.Status = task_status::kPending;
  return t;
}

// Notes is unset, so the key is absent entirely; the 120ms fraction is written as .12.
TEST(TaskRecordsJsonTest, NewHumanTaskHasNoNotes) {
  EXPECT_EQ(Compact(NewHumanTask()),
            R"({"id":"h1","prompt":"Build \u003cit\u003e \u0026 ship","createdAt":"2025-03-07T14:05:09.12Z",)"
            R"("updatedAt":"2025-03-07T14:05:09.12Z","status":"pending"})");
}

// Notes goes after status. Adding 1s plus 123456789ns to the base gives 14:05:10.123456789.
TEST(TaskRecordsJsonTest, HumanTaskNotesComeLast) {
  HumanTask t = NewHumanTask();
  t.Notes = "n";
  t.UpdatedAt = kT0 + 1s + 123456789ns;
  t.Status = task_status::kBlocked;
  EXPECT_EQ(Compact(t),
            R"({"id":"h1","prompt":"Build \u003cit\u003e \u0026 ship","createdAt":"2025-03-07T14:05:09.12Z",)"
            R"("updatedAt":"2025-03-07T14:05:10.123456789Z","status":"blocked","notes":"n"})");
}

TEST(TaskRecordsJsonTest, TodosAbsentIsNullAndEmptyIsBrackets) {
  AgentTask t;
  t.ID = "a1";
  t.HumanTaskID = "h1";
  t.AgentName = "bob";
  t.Role = "dev";
  t.CreatedAt = kT0;
  t.UpdatedAt = kT0;
  t.Status = task_status::kPending;
  t.FilesModified = {};      // empty lists are left out like absent ones
  t.QdrantCollections = {};
  EXPECT_EQ(Compact(t), R"({"id":"a1","humanTaskId":"h1","agentName":"bob","role":"dev","todos":null,)"
                        R"("createdAt":"2025-03-07T14:05:09Z","updatedAt":"2025-03-07T14:05:09Z","status":"pending"})");
  t.Todos.emplace();
  EXPECT_EQ(Compact(t), R"({"id":"a1","humanTaskId":"h1","agentName":"bob","role":"dev","todos":[],)"
                        R"("createdAt":"2025-03-07T14:05:09Z","updatedAt":"2025-03-07T14:05:09Z","status":"pending"})");
}

// Every field is set, so the expected text fixes the full member order. The offsets of 2s to 7s
// from the base appear as seconds 11 to 16.
TEST(TaskRecordsJsonTest, FullAgentTaskInMemberOrderIndented) {
  TodoItem bare;
  bare.ID = "t1";
  bare.Description = "first";
  bare.Status = "pending";
  bare.CreatedAt = kT0;

  TodoItem full;
  full.ID = "t2";
  full.Description = "second";
  full.Status = "completed";
  full.CreatedAt = kT0;
  full.CompletedAt = kT0 + 2s;
  full.Notes = "tn";
  full.FilePath = "a.go";
  full.FunctionName = "F";
  full.ContextHint = "hint";
  full.HumanPromptNotes = "hp";
  full.HumanPromptNotesAddedAt = kT0 + 3s;
  full.HumanPromptNotesUpdatedAt = kT0 + 4s;

  AgentTask t;
  t.ID = "a1";
  t.HumanTaskID = "h1";
  t.AgentName = "bob";
  t.Role = "dev";
  t.Todos = std::vector<TodoItem>{bare, full};
  t.CreatedAt = kT0;
  t.UpdatedAt = kT0 + 5s;
  t.Status = "in_progress";
  t.Notes = "n";
  t.ContextSummary = "cs";
  t.FilesModified = {"x.cpp", "y.h"};
  t.QdrantCollections = {"q"};
  t.PriorWorkSummary = "pw";
  t.HumanPromptNotes = "task notes";
  t.HumanPromptNotesAddedAt = kT0 + 6s;
  t.HumanPromptNotesUpdatedAt = kT0 + 7s;

  EXPECT_EQ(Indented(t), R"({
  "id": "a1",
  "humanTaskId": "h1",
  "agentName": "bob",
  "role": "dev",
  "todos": [
    {
      "id": "t1",
      "description": "first",
      "status": "pending",
      "createdAt": "2025-03-07T14:05:09Z"
    },
    {
      "id": "t2",
      "description": "second",
      "status": "completed",
      "createdAt": "2025-03-07T14:05:09Z",
      "completedAt": "2025-03-07T14:05:11Z",
      "notes": "tn",
      "filePath": "a.go",
      "functionName": "F",
      "contextHint": "hint",
      "humanPromptNotes": "hp",
      "humanPromptNotesAddedAt": "2025-03-07T14:05:12Z",
      "humanPromptNotesUpdatedAt": "2025-03-07T14:05:13Z"
    }
  ],
  "createdAt": "2025-03-07T14:05:09Z",
  "updatedAt": "2025-03-07T14:05:14Z",
  "status": "in_progress",
  "notes": "n",
  "contextSummary": "cs",
  "filesModified": [
    "x.cpp",
    "y.h"
  ],
  "qdrantCollections": [
    "q"
  ],
  "priorWorkSummary": "pw",
  "humanPromptNotes": "task notes",
  "humanPromptNotesAddedAt": "2025-03-07T14:05:15Z",
  "humanPromptNotesUpdatedAt": "2025-03-07T14:05:16Z"
})");
}

// The description is written even when empty, while the other texts appear only when non-empty.
// The brace list fills description, filePath, functionName, contextHint and notes in that order.
TEST(TaskRecordsJsonTest, TodoItemInputLeavesOutEmptyTexts) {
  TodoItemInput in;
  in.Description = "";
  EXPECT_EQ(Compact(in), R"({"description":""})");
  in = {"d", "f", "fn", "ch", "n"};
  EXPECT_EQ(Compact(in), R"({"description":"d","filePath":"f","functionName":"fn","contextHint":"ch","notes":"n"})");
}

// The brace list sets both counts, the time, and an offset in seconds. An offset of -5 hours moves
// 14:05:09.25 to 09:05:09.25 and writes -05:00; an offset of 0 writes Z.
TEST(TaskRecordsJsonTest, ClearResultCarriesItsOffset) {
  ClearResult r{3, 7, kT0 + 250ms, -5 * 3600};
  EXPECT_EQ(Indented(r), "{\n  \"humanTasksDeleted\": 3,\n  \"agentTasksDeleted\": 7,\n"
                         "  \"clearedAt\": \"2025-03-07T09:05:09.25-05:00\"\n}");
  r.ClearedAtOffsetSeconds = 0;
  EXPECT_EQ(Compact(r), R"({"humanTasksDeleted":3,"agentTasksDeleted":7,"clearedAt":"2025-03-07T14:05:09.25Z"})");
}

// An absent optional list writes null and an empty one writes []. A non-empty indented list opens
// with 16 characters ending just after the first key.
TEST(TaskRecordsJsonTest, ListsAbsentNullEmptyBrackets) {
  std::optional<std::vector<HumanTask>> humans;
  EXPECT_EQ(Indented(humans), "null");
  humans.emplace();
  EXPECT_EQ(Indented(humans), "[]");
  humans->push_back(NewHumanTask());
  EXPECT_EQ(Indented(humans).substr(0, 16), "[\n  {\n    \"id\": ");

  std::optional<std::vector<AgentTask>> agents;
  EXPECT_EQ(Compact(agents), "null");
  agents.emplace();
  EXPECT_EQ(Compact(agents), "[]");
}

// A knowledge entry without metadata, used as the base for the cases below.
KnowledgeEntry Entry() {
  KnowledgeEntry e;
  e.ID = "k1";
  e.Collection = "adr";
  e.Text = "cache <ttl>";
  e.CreatedAt = kT0 + 5ms;
  return e;
}

// Unset metadata, an empty object and a null DOM (the value nlohmann::json() builds) all lead to
// the metadata key being left out.
TEST(KnowledgeRecordsJsonTest, MetadataLeftOutWhenAbsentNullOrEmpty) {
  const std::string without =
      R"({"id":"k1","collection":"adr","text":"cache \u003cttl\u003e","createdAt":"2025-03-07T14:05:09.005Z"})";
  KnowledgeEntry e = Entry();
  EXPECT_EQ(Compact(e), without);
  e.Metadata = nlohmann::json::object();
  EXPECT_EQ(Compact(e), without);
  e.Metadata = nlohmann::json();
  EXPECT_EQ(Compact(e), without);
}

// Inside metadata, keys are sorted at every depth and < is escaped, while the record's own keys
// keep member order. Metadata sits between text and createdAt.
TEST(KnowledgeRecordsJsonTest, MetadataWrittenWithSortedKeys) {
  KnowledgeEntry e = Entry();
  e.Metadata = nlohmann::json::parse(R"({"z":1.5,"a":{"y":[1,"<"],"b":null},"m":true})");
  EXPECT_EQ(Compact(e), R"({"id":"k1","collection":"adr","text":"cache \u003cttl\u003e",)"
                        R"("metadata":{"a":{"b":null,"y":[1,"\u003c"]},"m":true,"z":1.5},)"
                        R"("createdAt":"2025-03-07T14:05:09.005Z"})");
}

// A score is written in shortest form: 0.7 as 0.7 and 1 as 1.
TEST(KnowledgeRecordsJsonTest, QueryResultAndCollectionStats) {
  QueryResult r{Entry(), 0.7};
  EXPECT_EQ(Compact(r), R"({"entry":{"id":"k1","collection":"adr","text":"cache \u003cttl\u003e",)"
                        R"("createdAt":"2025-03-07T14:05:09.005Z"},"score":0.7})");
  r.Score = 1;
  EXPECT_NE(Compact(r).find(R"("score":1})"), std::string::npos);
  EXPECT_EQ(Compact(CollectionStats{"adr", 42}), R"({"collection":"adr","count":42})");
}

// Metadata handed over as the writer's text (MetadataJson) is shown by the
// same rules and in the same bytes as the DOM it stands for, in every form.
TEST(KnowledgeRecordsJsonTest, MetadataAsWriterTextWritesAsItsDom) {
  // The texts include non-object forms as well as a sorted, escaped object, each in the compact
  // form the writer itself gives.
  const char* values[] = {R"({"a":{"b":null,"y":[1,"\u003c"]},"m":true,"z":1.5})",
                          "{}", "[]", "null", R"([1,2])", R"("text")", "7", "false"};
  for (const char* text : values) {
    KnowledgeEntry asDom = Entry();
    asDom.Metadata = nlohmann::json::parse(text);
    KnowledgeEntry asText = Entry();
    asText.MetadataJson = text;
    // Goes through WriteSearchHit, a route separate from the WriteJson overloads compared below.
    const auto hit = [](const KnowledgeEntry& e) {
      JsonWriter w;
      WriteSearchHit(w, QueryResult{e, 0.7});
      return w.Take();
    };
    // Four routes, one text: each must give equal bytes whether metadata came as text or as a DOM.
    EXPECT_EQ(hit(asText), hit(asDom)) << text;
    EXPECT_EQ(Compact(asText), Compact(asDom)) << text;
    EXPECT_EQ(Compact(QueryResult{asText, 0.7}), Compact(QueryResult{asDom, 0.7})) << text;
    EXPECT_EQ(Indented(asText), Indented(asDom)) << text;
  }
}

}  // namespace
}  // namespace qc
