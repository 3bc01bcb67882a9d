// What only the embedded store has: its file, schema version and read-only
// mode, failures injected into the file, and several threads and processes
// sharing one file.

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "json/json_writer.h"
#include "storage/sqlite/sqlite_database.h"
#include "storage/sqlite/text_search_query.h"
#include "storage/knowledge/sqlite_knowledge_storage.h"
#include "storage/tasks/sqlite_task_storage.h"
#include "sqlite_test_util.h"
#include "store_test_util.h"

namespace qc::testing {
namespace {

std::vector<TodoItemInput> Todos(int n) {
  std::vector<TodoItemInput> todos;
  for (int i = 1; i <= n; ++i) todos.push_back(TodoItemInput{"step " + std::to_string(i), "", "", "", ""});
  return todos;
}

class SqliteStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.ok());
    path_ = dir_.File("coordinator_db.sqlite3");
    // Open creates the file and its schema, so the storages and the raw connection below find the
    // tables already there.
    ASSERT_OK_AND_ASSIGN(db_, SqliteDatabase::Open(path_));
    ASSERT_OK_AND_ASSIGN(tasks_, NewSqliteTaskStorage(db_));
    ASSERT_OK_AND_ASSIGN(knowledge_, NewSqliteKnowledgeStorage(db_));
    // Opened only after Open has made the file and its schema.
    raw_ = std::make_unique<RawSqlite>(path_);
    ASSERT_TRUE(raw_->ok());
  }

  // Everything that holds the file open in this process.
  void CloseAll() {
    // The storages were built from db_, so they go before it; once all four are reset, nothing in
    // this process holds the file open.
    raw_.reset();
    knowledge_.reset();
    tasks_.reset();
    db_.reset();
  }

  // Makes every matching statement fail with the message "injected".
  void Inject(const std::string& when) {
    // The trigger is always named "inject", so only one can exist at a time and each caller drops
    // it before injecting again. For example, when = "BEFORE INSERT ON task_events" makes every
    // insert into task_events abort with "injected", which the store reports under its own
    // wording, e.g. "failed to update task status: injected".
    ASSERT_EQ(raw_->Exec("CREATE TRIGGER inject " + when + " BEGIN SELECT RAISE(ABORT, 'injected'); END"), "");
  }

  ScratchDir dir_{"qc-store"};
  std::string path_;
  std::shared_ptr<SqliteDatabase> db_;
  std::unique_ptr<TaskStorage> tasks_;
  std::unique_ptr<KnowledgeStorage> knowledge_;
  std::unique_ptr<RawSqlite> raw_;
};

// --- the file and its schema ---------------------------------------------------

TEST_F(SqliteStoreTest, OpenCreatesTheSchemaInWalModeWithItsVersion) {
  // user_version is where the store keeps its schema version.
  EXPECT_EQ(raw_->QueryInt("PRAGMA user_version"), SqliteDatabase::kSchemaVersion);
  EXPECT_EQ(raw_->QueryInt("SELECT count(*) FROM pragma_journal_mode WHERE journal_mode = 'wal'"), 1);
  for (const char* table :
       {"human_tasks", "agent_tasks", "todo_items", "knowledge_entries", "knowledge_text", "task_events"}) {
    // sqlite_master lists every table by name; each of the six must appear exactly once.
    EXPECT_EQ(raw_->QueryInt(std::string("SELECT count(*) FROM sqlite_master WHERE name = '") + table + "'"), 1)
        << table;
  }
}

// Everything is closed before reading back, so the task and the entry can only come from the file,
// not from the old handles.
TEST_F(SqliteStoreTest, ReopeningTheFileKeepsEverything) {
  ASSERT_OK_AND_ASSIGN(HumanTask human, tasks_->CreateHumanTask("keep me"));
  ASSERT_OK_AND_ASSIGN(KnowledgeEntry entry, knowledge_->Upsert("adr", "kept entry", std::nullopt));
  CloseAll();

  ASSERT_OK_AND_ASSIGN(auto db, SqliteDatabase::Open(path_));
  ASSERT_OK_AND_ASSIGN(auto tasks, NewSqliteTaskStorage(db));
  ASSERT_OK_AND_ASSIGN(auto knowledge, NewSqliteKnowledgeStorage(db));
  ASSERT_OK_AND_ASSIGN(HumanTask read, tasks->GetHumanTask(human.ID));
  EXPECT_EQ(read.Prompt, "keep me");
  // A limit of 0 returns every hit, as the ranking tests below rely on.
  ASSERT_OK_AND_ASSIGN(std::vector<QueryResult> hits, knowledge->Query("adr", "kept", 0));
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].Entry.ID, entry.ID);
}

TEST_F(SqliteStoreTest, AFileFromANewerReleaseIsRefused) {
  // Written through the raw connection, past the store. The refusal holds only while
  // kSchemaVersion stays below 7.
  ASSERT_EQ(raw_->Exec("PRAGMA user_version = 7"), "");
  Result<std::shared_ptr<SqliteDatabase>> db = SqliteDatabase::Open(path_);
  ASSERT_FALSE(db.ok());
  // The message names the path, the file's version and the version this build understands.
  EXPECT_EQ(db.error().message(), "the embedded store " + path_ +
                                      " has schema version 7, newer than the version " +
                                      std::to_string(SqliteDatabase::kSchemaVersion) +
                                      " this program understands; use a newer release");
}

// A file of the first release (no history table) upgrades in place when
// opened: its tasks stay, and their changes from now on are recorded.
TEST_F(SqliteStoreTest, AVersionOneFileGainsTheHistoryInPlace) {
  ASSERT_OK_AND_ASSIGN(HumanTask human, tasks_->CreateHumanTask("from the first release"));
  // Dropping the history table and setting user_version to 1 makes the file look like one from the
  // first release.
  ASSERT_EQ(raw_->Exec("DROP TABLE task_events; PRAGMA user_version = 1"), "");
  // Closing first makes the next Open a fresh start-up, which is when the upgrade runs.
  CloseAll();

  ASSERT_OK_AND_ASSIGN(auto db, SqliteDatabase::Open(path_));
  ASSERT_OK_AND_ASSIGN(auto tasks, NewSqliteTaskStorage(db));
  RawSqlite raw(path_);
  EXPECT_EQ(raw.QueryInt("PRAGMA user_version"), SqliteDatabase::kSchemaVersion);
  ASSERT_OK_AND_ASSIGN(HumanTask kept, tasks->GetHumanTask(human.ID));
  EXPECT_EQ(kept.Prompt, "from the first release");
  ASSERT_OK_AND_ASSIGN(TaskHistoryPage before, tasks->ListTaskHistory(human.ID, 10, ""));
  // Changes made before the upgrade left no rows, so the history starts empty.
  EXPECT_TRUE(before.Events.empty());
  ASSERT_OK(tasks->UpdateTaskStatus(human.ID, "in_progress", ""));
  ASSERT_OK_AND_ASSIGN(TaskHistoryPage after, tasks->ListTaskHistory(human.ID, 10, ""));
  ASSERT_EQ(after.Events.size(), 1u);
  // The one event records the move from "pending" to "in_progress" with both values.
  EXPECT_EQ(after.Events[0].OldValue, "pending");
  EXPECT_EQ(after.Events[0].NewValue, "in_progress");
}

// A change and its history row commit together: when the row cannot be
// written, the change is not made either.
TEST_F(SqliteStoreTest, AChangeWhoseHistoryCannotBeWrittenIsNotMade) {
  ASSERT_OK_AND_ASSIGN(HumanTask human, tasks_->CreateHumanTask("guarded"));
  ASSERT_OK_AND_ASSIGN(AgentTask task, tasks_->CreateAgentTask({human.ID, "a", "r", Todos(1), "", {}, {}, ""}));
  Inject("BEFORE INSERT ON task_events");
  // Each of these writes adds a history row, so each fails with the injected error under its own
  // wording.
  EXPECT_ERROR(tasks_->UpdateTaskStatus(task.ID, "blocked", "why"), "failed to update task status: injected");
  EXPECT_ERROR(tasks_->UpdateTodoStatus(task.ID, (*task.Todos)[0].ID, "completed", ""),
               "failed to update todo status: injected");
  EXPECT_ERROR(tasks_->AddTaskPromptNotes(task.ID, "<p>n</p>"), "failed to add task prompt notes: injected");
  // Creating a human task also writes history, so it fails as well.
  EXPECT_FALSE(tasks_->CreateHumanTask("never").ok());
  ASSERT_OK_AND_ASSIGN(AgentTask after, tasks_->GetAgentTask(task.ID));
  EXPECT_EQ(after.Status, "pending");
  EXPECT_EQ((*after.Todos)[0].Status, "pending");
  EXPECT_EQ(after.HumanPromptNotes, "");
  // UpdatedAt still equal to CreatedAt shows none of the failed updates reached the task row.
  EXPECT_EQ(after.UpdatedAt, after.CreatedAt);
  ASSERT_OK_AND_ASSIGN(auto humans, tasks_->ListAllHumanTasks());
  // Only the task created before the injection exists.
  EXPECT_EQ(humans->size(), 1u);
}

TEST_F(SqliteStoreTest, AFileThatIsNoDatabaseIsRefused) {
  std::string other = dir_.File("not-a-database.sqlite3");
  {
    std::ofstream out(other);
    // Text long enough that SQLite reads it as a file with a header and rejects it, rather than
    // treating it as an empty or new database.
    out << "this is plain text, not a database, and long enough to have a header of its own......";
  }
  Result<std::shared_ptr<SqliteDatabase>> db = SqliteDatabase::Open(other);
  ASSERT_FALSE(db.ok());
  // Open wraps SQLite's own message as "failed to open <path>: ...".
  EXPECT_EQ(db.error().message(), "failed to open " + other + ": file is not a database");
}

TEST_F(SqliteStoreTest, AMissingDirectoryIsAnError) {
  // Open does not create missing parent directories; SQLite cannot create the file, and the error
  // carries its message.
  Result<std::shared_ptr<SqliteDatabase>> db = SqliteDatabase::Open(dir_.File("missing/dir/db.sqlite3"));
  ASSERT_FALSE(db.ok());
  EXPECT_EQ(db.error().message(), "failed to open " + dir_.File("missing/dir/db.sqlite3") +
                                      ": unable to open database file");
}

// Six threads race to open a file that does not exist yet, so several may try to create the schema
// at once; each must open it, build a storage and insert one task without error.
TEST_F(SqliteStoreTest, ManyOpensOfOneNewFileAtOnceAllSucceed) {
  std::string fresh = dir_.File("fresh.sqlite3");
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int i = 0; i < 6; ++i) {
    threads.emplace_back([&] {
      Result<std::shared_ptr<SqliteDatabase>> db = SqliteDatabase::Open(fresh);
      if (!db.ok()) {
        ++failures;
        return;
      }
      Result<std::unique_ptr<TaskStorage>> store = NewSqliteTaskStorage(*db);
      if (!store.ok() || !(*store)->CreateHumanTask("x").ok()) ++failures;
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  RawSqlite check(fresh);
  // One human task per thread, so exactly 6 rows.
  EXPECT_EQ(check.QueryInt("SELECT count(*) FROM human_tasks"), 6);
}

// --- read-only ---------------------------------------------------------------

TEST_F(SqliteStoreTest, AReadOnlyStoreReadsAndAnswersWritesWithErrors) {
  ASSERT_OK_AND_ASSIGN(HumanTask human, tasks_->CreateHumanTask("read me"));
  ASSERT_OK_AND_ASSIGN(AgentTask agent, tasks_->CreateAgentTask({human.ID, "a", "r", Todos(1), "", {}, {}, ""}));
  ASSERT_OK_AND_ASSIGN(KnowledgeEntry entry, knowledge_->Upsert("adr", "read-only entry", std::nullopt));
  const std::string item = (*agent.Todos)[0].ID;

  SqliteDatabase::Options options;
  options.ReadOnly = true;
  // A second, read-only database on the same file, opened while the fixture's writable one is
  // still open.
  ASSERT_OK_AND_ASSIGN(auto db, SqliteDatabase::Open(path_, options));
  ASSERT_OK_AND_ASSIGN(auto tasks, NewSqliteTaskStorage(db));
  ASSERT_OK_AND_ASSIGN(auto knowledge, NewSqliteKnowledgeStorage(db));

  ASSERT_OK_AND_ASSIGN(HumanTask read, tasks->GetHumanTask(human.ID));
  EXPECT_EQ(read.Prompt, "read me");
  ASSERT_OK_AND_ASSIGN(auto agents, tasks->ListAllAgentTasks());
  ASSERT_TRUE(agents.has_value());
  EXPECT_EQ(agents->size(), 1u);
  ASSERT_OK_AND_ASSIGN(std::vector<QueryResult> hits, knowledge->Query("adr", "entry", 0));
  EXPECT_EQ(hits.size(), 1u);

  // SQLite's own message for a write on a read-only connection; each write below must carry it
  // under its operation's wording.
  const std::string ro = "attempt to write a readonly database";
  EXPECT_ERROR(tasks->CreateHumanTask("no"), "failed to insert human task: " + ro);
  EXPECT_ERROR(tasks->CreateAgentTask({human.ID, "a", "r", Todos(1), "", {}, {}, ""}),
               "failed to insert agent task: " + ro);
  EXPECT_ERROR(tasks->UpdateTaskStatus(human.ID, "completed", ""), "failed to update task status: " + ro);
  EXPECT_ERROR(tasks->UpdateTodoStatus(agent.ID, item, "completed", ""), "failed to update todo status: " + ro);
  EXPECT_ERROR(tasks->AddTaskPromptNotes(agent.ID, "n"), "failed to add task prompt notes: " + ro);
  EXPECT_ERROR(tasks->UpdateTaskPromptNotes(agent.ID, "n"), "failed to update task prompt notes: " + ro);
  EXPECT_ERROR(tasks->ClearTaskPromptNotes(agent.ID), "failed to clear task prompt notes: " + ro);
  EXPECT_ERROR(tasks->AddTodoPromptNotes(agent.ID, item, "n"), "failed to add todo prompt notes: " + ro);
  EXPECT_ERROR(tasks->UpdateTodoPromptNotes(agent.ID, item, "n"), "failed to update todo prompt notes: " + ro);
  EXPECT_ERROR(tasks->ClearTodoPromptNotes(agent.ID, item), "failed to clear todo prompt notes: " + ro);
  // Clearing stops at its first step, deleting the human tasks.
  EXPECT_ERROR(tasks->ClearAllTasks(), "failed to delete human tasks: " + ro);
  EXPECT_ERROR(knowledge->Upsert("adr", "no", std::nullopt), "failed to insert knowledge entry: " + ro);

  // The failed writes changed nothing.
  ASSERT_OK_AND_ASSIGN(AgentTask after, tasks_->GetAgentTask(agent.ID));
  EXPECT_EQ(after.Status, "pending");
  // The stored time keeps whole milliseconds only, so the time returned at creation is truncated
  // before comparing.
  EXPECT_EQ(after.UpdatedAt, TruncateToMillis(agent.UpdatedAt));
}

// --- failures injected into the file -----------------------------------------

TEST_F(SqliteStoreTest, WriteFailuresCarryTheirOperationsMessages) {
  // One case: the trigger to inject, the operation that should hit it, and the exact error it must
  // return.
  struct Case {
    std::string Trigger;
    std::function<Status(TaskStorage&, const AgentTask&)> Op;
    std::string Want;
  };
  // Turns a Result of any type into a Status, so operations returning values share the Case
  // signature.
  auto status = [](auto result) { return result.ok() ? Status::Ok() : Status(result.error()); };
  const std::vector<Case> cases = {
      {"BEFORE INSERT ON human_tasks", [&](TaskStorage& s, const AgentTask&) { return status(s.CreateHumanTask("p")); },
       "failed to insert human task: injected"},
      {"BEFORE INSERT ON agent_tasks",
       [&](TaskStorage& s, const AgentTask& a) {
         // The trigger on agent_tasks fails the task's own row.
         return status(s.CreateAgentTask({a.HumanTaskID, "n", "r", Todos(1), "", {}, {}, ""}));
       },
       "failed to insert agent task: injected"},
      {"BEFORE INSERT ON todo_items",
       [&](TaskStorage& s, const AgentTask& a) {
         return status(s.CreateAgentTask({a.HumanTaskID, "n", "r", Todos(2), "", {}, {}, ""}));
       },
       "failed to insert agent task: injected"},
      {"BEFORE UPDATE ON human_tasks",
       [](TaskStorage& s, const AgentTask& a) { return s.UpdateTaskStatus(a.HumanTaskID, "blocked", ""); },
       "failed to update task status: injected"},
      {"BEFORE UPDATE ON agent_tasks",
       [](TaskStorage& s, const AgentTask& a) { return s.UpdateTaskStatus(a.ID, "blocked", ""); },
       "failed to update task status: injected"},
      {"BEFORE UPDATE ON todo_items",
       [](TaskStorage& s, const AgentTask& a) { return s.UpdateTodoStatus(a.ID, (*a.Todos)[0].ID, "completed", ""); },
       "failed to update todo status: injected"},
      // The item's change is undone when the task's update time cannot follow.
      {"BEFORE UPDATE OF updated_at ON agent_tasks",
       [](TaskStorage& s, const AgentTask& a) { return s.UpdateTodoStatus(a.ID, (*a.Todos)[0].ID, "completed", ""); },
       "failed to update todo status: injected"},
      {"BEFORE UPDATE ON agent_tasks",
       [](TaskStorage& s, const AgentTask& a) { return s.AddTaskPromptNotes(a.ID, "n"); },
       "failed to add task prompt notes: injected"},
      {"BEFORE UPDATE ON agent_tasks",
       [](TaskStorage& s, const AgentTask& a) { return s.UpdateTaskPromptNotes(a.ID, "n"); },
       "failed to update task prompt notes: injected"},
      {"BEFORE UPDATE ON agent_tasks",
       [](TaskStorage& s, const AgentTask& a) { return s.ClearTaskPromptNotes(a.ID); },
       "failed to clear task prompt notes: injected"},
      {"BEFORE UPDATE ON todo_items",
       [](TaskStorage& s, const AgentTask& a) { return s.AddTodoPromptNotes(a.ID, (*a.Todos)[0].ID, "n"); },
       "failed to add todo prompt notes: injected"},
      {"BEFORE UPDATE ON todo_items",
       [](TaskStorage& s, const AgentTask& a) { return s.UpdateTodoPromptNotes(a.ID, (*a.Todos)[0].ID, "n"); },
       "failed to update todo prompt notes: injected"},
      {"BEFORE UPDATE ON agent_tasks",
       [](TaskStorage& s, const AgentTask& a) { return s.ClearTodoPromptNotes(a.ID, (*a.Todos)[0].ID); },
       "failed to clear todo prompt notes: injected"},
      {"BEFORE DELETE ON human_tasks", [&](TaskStorage& s, const AgentTask&) { return status(s.ClearAllTasks()); },
       "failed to delete human tasks: injected"},
      // Clearing is all or nothing: the human tasks come back with the rollback.
      {"BEFORE DELETE ON agent_tasks", [&](TaskStorage& s, const AgentTask&) { return status(s.ClearAllTasks()); },
       "failed to delete agent tasks: injected"},
  };
  ASSERT_OK_AND_ASSIGN(HumanTask human, tasks_->CreateHumanTask("parent"));
  ASSERT_OK_AND_ASSIGN(AgentTask agent, tasks_->CreateAgentTask({human.ID, "a", "r", Todos(2), "", {}, {}, ""}));
  ASSERT_OK(tasks_->AddTodoPromptNotes(agent.ID, (*agent.Todos)[0].ID, "before"));
  // Snapshots taken after the notes write, so their UpdatedAt already reflects it.
  ASSERT_OK_AND_ASSIGN(AgentTask before, tasks_->GetAgentTask(agent.ID));
  ASSERT_OK_AND_ASSIGN(HumanTask humanBefore, tasks_->GetHumanTask(human.ID));

  // Each case injects its trigger, runs the operation on the snapshot's IDs, then drops the
  // trigger so the next case can inject under the same name.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Want + " / " + c.Trigger);
    Inject(c.Trigger);
    EXPECT_ERROR(c.Op(*tasks_, before), c.Want);
    ASSERT_EQ(raw_->Exec("DROP TRIGGER inject"), "");

    // Nothing changed anywhere.
    ASSERT_OK_AND_ASSIGN(auto humans, tasks_->ListAllHumanTasks());
    ASSERT_TRUE(humans.has_value());
    ASSERT_EQ(humans->size(), 1u);
    EXPECT_EQ((*humans)[0].Status, humanBefore.Status);
    EXPECT_EQ((*humans)[0].UpdatedAt, humanBefore.UpdatedAt);
    ASSERT_OK_AND_ASSIGN(auto agents, tasks_->ListAllAgentTasks());
    ASSERT_TRUE(agents.has_value());
    ASSERT_EQ(agents->size(), 1u);
    const AgentTask& now = (*agents)[0];
    EXPECT_EQ(now.Status, before.Status);
    EXPECT_EQ(now.UpdatedAt, before.UpdatedAt);
    EXPECT_EQ(now.HumanPromptNotes, before.HumanPromptNotes);
    ASSERT_EQ(now.Todos->size(), 2u);
    EXPECT_EQ((*now.Todos)[0].Status, "pending");
    EXPECT_FALSE((*now.Todos)[0].CompletedAt.has_value());
    EXPECT_EQ((*now.Todos)[0].HumanPromptNotes, "before");
  }
}

TEST_F(SqliteStoreTest, AFailedAutomaticCompletionLeavesTheTodoChangeStanding) {
  ASSERT_OK_AND_ASSIGN(HumanTask human, tasks_->CreateHumanTask("parent"));
  ASSERT_OK_AND_ASSIGN(AgentTask agent, tasks_->CreateAgentTask({human.ID, "a", "r", Todos(1), "", {}, {}, ""}));
  // The trigger fires only when agent_tasks.status is set, which here happens only when completing
  // the task's only item completes the task automatically.
  Inject("BEFORE UPDATE OF status ON agent_tasks");
  // The call succeeds although the automatic completion failed; contrast the earlier case with a
  // trigger on updated_at, where the item's change was undone.
  EXPECT_OK(tasks_->UpdateTodoStatus(agent.ID, (*agent.Todos)[0].ID, "completed", "done"));
  ASSERT_OK_AND_ASSIGN(AgentTask read, tasks_->GetAgentTask(agent.ID));
  EXPECT_EQ((*read.Todos)[0].Status, "completed");
  EXPECT_EQ((*read.Todos)[0].Notes, "done");
  // The item stands as completed with its notes, while the task stays pending and keeps its empty
  // notes.
  EXPECT_EQ(read.Status, "pending");
  EXPECT_EQ(read.Notes, "");
}

TEST_F(SqliteStoreTest, ReadFailuresAreErrorsNotEmptyLists) {
  ASSERT_OK_AND_ASSIGN(HumanTask human, tasks_->CreateHumanTask("parent"));
  ASSERT_OK_AND_ASSIGN(AgentTask agent, tasks_->CreateAgentTask({human.ID, "a", "r", Todos(1), "", {}, {}, ""}));

  // Dropping tables under the store turns reads into SQLite errors, which must come back as errors
  // and not as empty results.
  ASSERT_EQ(raw_->Exec("DROP TABLE todo_items"), "");
  EXPECT_ERROR(tasks_->ListAllAgentTasks(), "failed to list agent tasks: no such table: todo_items");
  EXPECT_ERROR(tasks_->GetAgentTask(agent.ID), "failed to retrieve agent task: no such table: todo_items");

  ASSERT_EQ(raw_->Exec("DROP TABLE human_tasks"), "");
  EXPECT_ERROR(tasks_->ListAllHumanTasks(), "failed to list human tasks: no such table: human_tasks");
  EXPECT_ERROR(tasks_->GetHumanTask(human.ID), "failed to retrieve human task: no such table: human_tasks");
  // Creating an agent task first checks that its human task exists, so it fails on the missing
  // human_tasks table.
  EXPECT_ERROR(tasks_->CreateAgentTask({human.ID, "a", "r", Todos(1), "", {}, {}, ""}),
               "failed to validate human task: no such table: human_tasks");
  // The human tasks' failure is reported, not taken for "no such task" and
  // passed on to the agent tasks.
  EXPECT_ERROR(tasks_->UpdateTaskStatus(agent.ID, "completed", ""),
               "failed to update task status: no such table: human_tasks");

  ASSERT_EQ(raw_->Exec("DROP TABLE agent_tasks"), "");
  EXPECT_ERROR(tasks_->ListAllAgentTasks(), "failed to list agent tasks: no such table: agent_tasks");
}

TEST_F(SqliteStoreTest, UnreadableStoredValuesAreDecodingErrors) {
  ASSERT_OK_AND_ASSIGN(HumanTask human, tasks_->CreateHumanTask("parent"));
  // The sixth field holds one text, so the stored list is not empty.
  ASSERT_OK_AND_ASSIGN(AgentTask agent, tasks_->CreateAgentTask({human.ID, "a", "r", Todos(1), "", {"f"}, {}, ""}));
  // Overwrites the stored list with a blob its decoder rejects, as the expected message shows.
  ASSERT_EQ(raw_->Exec("UPDATE agent_tasks SET files_modified = x'3939'"), "");
  EXPECT_ERROR(tasks_->GetAgentTask(agent.ID), "failed to retrieve agent task: malformed list of texts");
  EXPECT_ERROR(tasks_->ListAllAgentTasks(), "failed to list agent tasks: malformed list of texts");

  ASSERT_OK_AND_ASSIGN(KnowledgeEntry entry, knowledge_->Upsert("adr", "broken metadata", nlohmann::json{{"a", 1}}));
  // Cuts the metadata off mid-object, so it no longer parses as JSON.
  ASSERT_EQ(raw_->Exec("UPDATE knowledge_entries SET metadata = '{\"a\":'"), "");
  // The message names the entry whose metadata failed, so both search paths must reach the same
  // entry.
  const std::string want = "failed to decode knowledge entries: entry " + entry.ID + " has unreadable metadata";
  EXPECT_ERROR(knowledge_->Query("adr", "broken", 0), want);   // text search
  EXPECT_ERROR(knowledge_->Query("adr", "the of", 0), want);   // fallback
}

// The search tool's read (QueryForWriting) hands metadata over as text; the
// hits must write out byte for byte as Query's, whatever the stored text
// holds (also text this program never wrote: keys out of order or twice,
// escapes, numbers in other forms), and fail as Query does.
TEST_F(SqliteStoreTest, MetadataReadAsTextWritesAsQuerysHits) {
  // Stored texts this program might never write itself: non-object values, a repeated key, escapes
  // and numbers at the edges of their ranges.
  const char* stored[] = {
      R"({"agent":"backend","files":["a.cpp","<b>"],"n":2.0,"r":0.1,"t":"2026-12-18T02:00:00Z"})",
      R"({"z":1,"a":{"y":[1e2,-0,"\u2028"],"b":null},"m":true})",
      R"({"k":1.0,"k":2.0})",
      R"({"e\n":"\ud83d\ude00","big":1e300,"int":18446744073709551615,"tiny":4.9e-324})",
      R"([1,2])",
      R"("a string")",
      R"({})",
      R"(null)",
  };
  // Each Upsert adds a new entry with the same text and ordinary metadata; the raw update then
  // replaces the metadata of the newest row, found by the largest seq. The text is spliced inside
  // single quotes, so none of the stored texts may contain one.
  for (const char* text : stored) {
    ASSERT_OK(knowledge_->Upsert("meta", "notes of the zephyr holder", nlohmann::json{{"a", 1}}));
    ASSERT_EQ(raw_->Exec("UPDATE knowledge_entries SET metadata = '" + std::string(text) +
                         "' WHERE seq = (SELECT MAX(seq) FROM knowledge_entries)"),
              "");
  }
  // Writes the hits twice, once as search hits and once as full records, joined by a newline;
  // equal output shows both read paths produce the same bytes in both forms.
  const auto written = [](const std::vector<QueryResult>& hits) {
    JsonWriter w;
    w.BeginArray();
    for (const QueryResult& hit : hits) WriteSearchHit(w, hit);
    w.EndArray();
    JsonWriter records;
    records.BeginArray();
    for (const QueryResult& hit : hits) WriteJson(records, hit);
    records.EndArray();
    return w.Take() + "\n" + records.Take();
  };
  for (const char* query : {"zephyr", "the of"}) {  // text search, fallback
    ASSERT_OK_AND_ASSIGN(std::vector<QueryResult> dom, knowledge_->Query("meta", query, 0));
    ASSERT_OK_AND_ASSIGN(std::vector<QueryResult> text, knowledge_->QueryForWriting("meta", query, 0));
    // All eight entries match both queries.
    ASSERT_EQ(dom.size(), std::size(stored)) << query;
    EXPECT_EQ(written(text), written(dom)) << query;
    // The usual stored form comes as text, with no DOM built.
    EXPECT_FALSE(text[0].Entry.MetadataJson.empty()) << query;
    EXPECT_FALSE(text[0].Entry.Metadata.has_value()) << query;
  }

  // seq 1 is this test's first entry, since the fixture starts from an empty file; breaking it
  // must fail both paths with one message.
  ASSERT_EQ(raw_->Exec("UPDATE knowledge_entries SET metadata = '{\"a\":' WHERE seq = 1"), "");
  for (const char* query : {"zephyr", "the of"}) {
    Result<std::vector<QueryResult>> dom = knowledge_->Query("meta", query, 0);
    Result<std::vector<QueryResult>> text = knowledge_->QueryForWriting("meta", query, 0);
    ASSERT_FALSE(dom.ok()) << query;
    ASSERT_FALSE(text.ok()) << query;
    EXPECT_EQ(text.error().message(), dom.error().message()) << query;
    EXPECT_THAT(dom.error().message(), ::testing::HasSubstr("has unreadable metadata")) << query;
  }
}

TEST_F(SqliteStoreTest, KnowledgeFailuresCarryTheirOperationsMessages) {
  ASSERT_OK_AND_ASSIGN(KnowledgeEntry entry, knowledge_->Upsert("adr", "an entry", std::nullopt));
  Inject("BEFORE INSERT ON knowledge_entries");
  // The existing entry stays; only the new insert is refused.
  EXPECT_ERROR(knowledge_->Upsert("adr", "x", std::nullopt), "failed to insert knowledge entry: injected");
  ASSERT_EQ(raw_->Exec("DROP TRIGGER inject"), "");

  // Without the text index, text search fails with SQLite's error under the query's wording.
  ASSERT_EQ(raw_->Exec("DROP TABLE knowledge_text"), "");
  EXPECT_ERROR(knowledge_->Query("adr", "entry", 0), "failed to query knowledge: no such table: knowledge_text");
  ASSERT_EQ(raw_->Exec("DROP TABLE knowledge_entries"), "");
  // The error names knowledge_entries although knowledge_text is gone too, so this query never
  // reached the text index.
  EXPECT_ERROR(knowledge_->Query("adr", "the", 0), "failed to query knowledge: no such table: knowledge_entries");
  EXPECT_ERROR(knowledge_->GetPopularCollections(0),
               "failed to aggregate collections: no such table: knowledge_entries");
}

TEST_F(SqliteStoreTest, MetadataThatIsNotUtf8IsRefused) {
  // The byte in the metadata string is not valid UTF-8, and the store refuses it before writing.
  EXPECT_ERROR(knowledge_->Upsert("adr", "x", nlohmann::json{{"k", "\xff"}}),
               "failed to insert knowledge entry: metadata holds text that is not valid UTF-8");
  ASSERT_OK_AND_ASSIGN(auto stats, knowledge_->GetPopularCollections(0));
  // An empty result here shows that no entry was written.
  EXPECT_FALSE(stats.has_value());
}

TEST_F(SqliteStoreTest, TiedCollectionsComeInTheOrderOfTheirFirstEntry) {
  // Every collection ends with two entries, so all counts tie and only the order of each
  // collection's first entry decides: b, a, c.
  for (const char* name : {"b", "a", "c", "a", "b", "c"}) {
    ASSERT_OK_AND_ASSIGN(KnowledgeEntry e, knowledge_->Upsert(name, "x", std::nullopt));
  }
  ASSERT_OK_AND_ASSIGN(auto stats, knowledge_->GetPopularCollections(0));
  ASSERT_TRUE(stats.has_value());
  std::vector<std::string> names;
  for (const CollectionStats& s : *stats) names.push_back(s.Collection);
  EXPECT_THAT(names, ::testing::ElementsAre("b", "a", "c"));
}

// Many hits, most of them tied: the most relevant first, equal relevance in
// insertion order, other collections never, whatever the limit. Texts of one
// length rank by how often they hold the word, so the order is known.
TEST_F(SqliteStoreTest, ManyTextHitsWithTiesComeMostRelevantFirstThenInInsertionOrder) {
  std::vector<std::string> twice;
  std::vector<std::string> once;
  // 400 entries: i % 7 == 3 gives two "zephyr"s (i = 3, 10, ..., 395: 57 entries), other even i
  // give one (172 entries), the rest none. Every text has three words with a four-digit number, so
  // length never separates them.
  for (int i = 0; i < 400; ++i) {
    const std::string n = std::to_string(1000 + i);
    std::string text;
    if (i % 7 == 3) {
      text = "zephyr zephyr n" + n;
      twice.push_back(text);
    } else if (i % 2 == 0) {
      text = "zephyr note n" + n;
      once.push_back(text);
    } else {
      text = "plain note n" + n;
    }
    ASSERT_OK_AND_ASSIGN(KnowledgeEntry e, knowledge_->Upsert("kb", text, std::nullopt));
    // Every fifth step adds an entry in "other" with three "zephyr"s, which would outrank every
    // "kb" entry if the collection filter slipped.
    if (i % 5 == 0) {
      ASSERT_OK_AND_ASSIGN(KnowledgeEntry other, knowledge_->Upsert("other", "zephyr zephyr zephyr", std::nullopt));
    }
  }
  // All 57 double hits in insertion order, then the 172 single ones: 229 in all.
  std::vector<std::string> want = twice;
  want.insert(want.end(), once.begin(), once.end());

  // 1 and 5 cut inside the double hits, 60 takes 57 double and 3 single, 0 means all, and 1000 is
  // past the 229 hits.
  for (int64_t limit : {1, 5, 60, 0, 1000}) {
    SCOPED_TRACE(limit);
    ASSERT_OK_AND_ASSIGN(std::vector<QueryResult> hits, knowledge_->Query("kb", "zephyr", limit));
    std::vector<std::string> texts;
    for (const QueryResult& h : hits) texts.push_back(h.Entry.Text);
    // The expected prefix: the limit when it is positive and smaller, otherwise every hit.
    const size_t n = limit > 0 ? std::min(want.size(), static_cast<size_t>(limit)) : want.size();
    EXPECT_EQ(texts, std::vector<std::string>(want.begin(), want.begin() + static_cast<std::ptrdiff_t>(n)));
  }
}

// The store ranks its text hits itself (bm25 with the length passed in, the
// cut to the limit made while reading); held here to FTS5's own bm25() in
// SQL's ORDER BY over texts of many lengths and word counts, so that both
// distinct ranks and ties (same length, same count) occur, for queries of
// every shape and limits that cut inside a run of ties.
TEST_F(SqliteStoreTest, TextHitsComeInTheOrderOfFts5sOwnRankTiesInInsertionOrder) {
  const char* words[] = {"cache", "layer", "zephyr", "notes", "merge"};
  for (int i = 0; i < 240; ++i) {
    std::string text = "entry";
    // Each text is "entry" plus 1 + (i*7) % 9 words, between 1 and 9, chosen by (i/3 + w*w) % 5.
    // For example i = 1 gives 8 words, and i = 0 gives "entry cache", which goes to "other"
    // because i % 4 == 0.
    for (int w = 0; w < 1 + (i * 7) % 9; ++w) text += std::string(" ") + words[(i / 3 + w * w) % 5];
    ASSERT_OK_AND_ASSIGN(KnowledgeEntry e, knowledge_->Upsert(i % 4 == 0 ? "other" : "kb", text, std::nullopt));
  }
  const std::vector<std::string> queries = {"zephyr", "cache zephyr", "\"cache layer\" notes", "merge -zephyr",
                                            "the notes", "zephyr -\"zephyr notes\""};
  for (const std::string& query : queries) {
    // The store's own translation of the query into FTS5 match syntax, so both sides search for
    // the same thing.
    const std::string match = sqlite::TranslateTextSearch(query);
    std::string quoted;
    // Doubles each single quote so the match text can sit inside an SQL string literal.
    for (char c : match) quoted += c == '\'' ? std::string("''") : std::string(1, c);
    // The reference order: FTS5's bm25() ascending, where lower means more relevant, with ties
    // broken by seq, i.e. insertion order.
    const std::vector<std::string> want =
        raw_->QueryTexts("SELECT e.entry_id FROM knowledge_text JOIN knowledge_entries AS e ON e.seq = "
                         "knowledge_text.rowid WHERE knowledge_text MATCH '" + quoted +
                         "' AND e.collection = 'kb' ORDER BY bm25(knowledge_text), e.seq");
    // More than three hits, so limits 1, 2 and 3 cut inside the list.
    ASSERT_GT(want.size(), 3u) << query;
    for (int64_t limit : {1, 2, 3, 7, 20, 0}) {
      SCOPED_TRACE(query + " limit " + std::to_string(limit));
      // Both read paths must give the same order and the same cut.
      for (bool forWriting : {false, true}) {
        Result<std::vector<QueryResult>> hits = forWriting ? knowledge_->QueryForWriting("kb", query, limit)
                                                           : knowledge_->Query("kb", query, limit);
        ASSERT_OK(hits);
        std::vector<std::string> ids;
        for (const QueryResult& h : *hits) ids.push_back(h.Entry.ID);
        const size_t n = limit > 0 ? std::min(want.size(), static_cast<size_t>(limit)) : want.size();
        EXPECT_EQ(ids, std::vector<std::string>(want.begin(), want.begin() + static_cast<std::ptrdiff_t>(n)));
      }
    }
  }
}

// A repeated query reuses its ranking figures (document counts, average
// length) only while the file is unchanged: a write by this store or by
// another connection, which moves one word's document count past the
// other's, turns the order of two hits round.
TEST_F(SqliteStoreTest, ARepeatedQueryRanksByTheIndexAsItIsNow) {
  struct Round {
    // Word placed in the entry created second, so with fewer documents holding it, its hit must
    // rank first.
    const char* First;   // the rarer word at the start, so its hit ranks first
    const char* Second;
    bool ThroughStore;   // the later writes by the store, or by another connection
  };
  // Each round uses new words and a new collection, so the first round's rows leave the second
  // round's counts alone.
  for (const Round& round : {Round{"zephyr", "cache", true}, Round{"quill", "lantern", false}}) {
    SCOPED_TRACE(round.First);
    const std::string collection = std::string("kb-") + round.First;
    ASSERT_OK_AND_ASSIGN(KnowledgeEntry second, knowledge_->Upsert(collection, std::string("alpha ") + round.Second, std::nullopt));
    ASSERT_OK_AND_ASSIGN(KnowledgeEntry first, knowledge_->Upsert(collection, std::string("alpha ") + round.First, std::nullopt));
    // Three "beta" entries with the second word and ten fillers: the second word is in 4
    // documents, the first in 1, so the first ranks higher.
    for (int i = 0; i < 3; ++i) ASSERT_OK(knowledge_->Upsert("other", std::string("beta ") + round.Second, std::nullopt));
    for (int i = 0; i < 10; ++i) ASSERT_OK(knowledge_->Upsert("other", "beta filler", std::nullopt));
    const std::string query = std::string(round.First) + " " + round.Second;
    auto ids = [&] {
      std::vector<std::string> out;
      Result<std::vector<QueryResult>> hits = knowledge_->QueryForWriting(collection, query, 0);
      EXPECT_TRUE(hits.ok());
      if (hits.ok()) {
        for (const QueryResult& h : *hits) out.push_back(h.Entry.ID);
      }
      return out;
    };
    EXPECT_EQ(ids(), (std::vector<std::string>{first.ID, second.ID}));
    // Nothing was written between the two queries, so reused figures must give the same order.
    EXPECT_EQ(ids(), (std::vector<std::string>{first.ID, second.ID}));  // the figures reused
    // Six more documents with the first word make its count 7 against the second's 4, which
    // reverses the order.
    for (int i = 0; i < 6; ++i) {
      const std::string text = std::string("beta ") + round.First;
      if (round.ThroughStore) {
        ASSERT_OK(knowledge_->Upsert("other", text, std::nullopt));
      } else {
        // A row added outside the store, with created_at 0; the expected reversal needs the text
        // index to count it.
        ASSERT_EQ(raw_->Exec("INSERT INTO knowledge_entries (entry_id, collection, text, created_at) VALUES ('raw-" +
                             std::to_string(i) + "-" + round.First + "', 'other', '" + text + "', 0)"),
                  "");
      }
    }
    EXPECT_EQ(ids(), (std::vector<std::string>{second.ID, first.ID}));
  }
}

// Each write leaves the text index a segment of its own; once writes pause,
// they are merged into a few, and every search answers as before.
TEST_F(SqliteStoreTest, AfterWritesPauseTheTextIndexIsMergedIntoFewSegmentsAndAnswersTheSame) {
  const char* words[] = {"zephyr", "cache", "replication", "notes"};
  for (int i = 0; i < 300; ++i) {
    // Each Upsert is its own write, so 300 writes leave many segments. Two thirds of the entries
    // go to "kb", the rest to "other".
    const std::string text = std::string(words[i % 4]) + " " + words[(i / 4) % 4] + " entry " + std::to_string(i);
    ASSERT_OK_AND_ASSIGN(KnowledgeEntry e, knowledge_->Upsert(i % 3 == 0 ? "other" : "kb", text, std::nullopt));
  }
  const std::vector<std::string> queries = {"zephyr", "cache notes", "\"replication entry\"", "zephyr -cache"};
  auto answers = [&] {
    std::vector<std::vector<std::string>> all;
    for (const std::string& q : queries) {
      Result<std::vector<QueryResult>> hits = knowledge_->Query("kb", q, 7);
      std::vector<std::string> ids;
      if (hits.ok()) {
        for (const QueryResult& h : *hits) ids.push_back(h.Entry.ID);
      }
      all.push_back(ids);
    }
    return all;
  };
  // FTS5 keeps a segment's pages under rowids that start with its id.
  const std::string countSegments = "SELECT count(DISTINCT rowid >> 37) FROM knowledge_text_data WHERE rowid >= 1 << 37";
  // The segment count before any merge, which the merge must lower.
  const int64_t segmentsBefore = raw_->QueryInt(countSegments);
  const auto before = answers();
  // Each query must find something, or an unchanged answer after merging would prove nothing.
  for (const auto& ids : before) EXPECT_FALSE(ids.empty());

  // A reference dynamic_cast throws if knowledge_ is not the SQLite storage; it is needed to reach
  // the index upkeep.
  auto& upkeep = dynamic_cast<SqliteKnowledgeStorage&>(*knowledge_).textIndexUpkeep();
  // Waits, up to 30 seconds, for the upkeep to finish its work after writes stop.
  ASSERT_TRUE(upkeep.WaitIdle(std::chrono::seconds(30)));
  EXPECT_GE(upkeep.merges(), 1u);
  const int64_t segmentsAfter = raw_->QueryInt(countSegments);
  EXPECT_LE(segmentsAfter, 2);
  EXPECT_LT(segmentsAfter, segmentsBefore);
  // FTS5's integrity-check command fails if the index does not match its content; Exec returns ""
  // on success.
  EXPECT_EQ(raw_->Exec("INSERT INTO knowledge_text (knowledge_text, rank) VALUES ('integrity-check', 0)"), "");
  // Every text holds "entry", so all 300 entries match, across both collections.
  EXPECT_EQ(raw_->QueryInt("SELECT count(*) FROM knowledge_text WHERE knowledge_text MATCH 'entry'"), 300);
  EXPECT_EQ(answers(), before);
}

// --- many writers --------------------------------------------------------------

// Records every write that sets an agent task's status to "completed", so a
// test can count automatic completions, whichever process made them.
void CountCompletions(RawSqlite& raw) {
  // The trigger lives in the file, so writes from another process are logged too. It fires on
  // every update that sets status to 'completed', even on a task already completed, so a second
  // completion of one task leaves a second row.
  ASSERT_EQ(raw.Exec("CREATE TABLE completion_log (task_id TEXT NOT NULL);"
                     "CREATE TRIGGER log_completion AFTER UPDATE OF status ON agent_tasks "
                     "WHEN new.status = 'completed' BEGIN "
                     "INSERT INTO completion_log (task_id) VALUES (new.task_id); END"),
            "");
}

// The number of agent tasks each concurrency test creates and works through.
constexpr int kTasks = 40;

// Worker w owns item w of every task and walks the tasks in the same order as
// the other workers, so the last items of a task are completed at nearly the
// same moment: the race an automatic completion must survive. Each item goes
// to in_progress, then to completed with notes naming the worker. Returns the
// first failure, or "".
std::string Work(TaskStorage& store, const std::vector<AgentTask>& tasks, int worker) {
  const std::string name = "worker " + std::to_string(worker);
  for (const AgentTask& task : tasks) {
    // Worker w takes item w, so every task needs at least w + 1 items.
    const std::string& item = (*task.Todos)[worker].ID;
    for (const char* status : {"in_progress", "completed"}) {
      // Notes only on completion, so each item's notes show which worker completed it.
      Status s = store.UpdateTodoStatus(task.ID, item, status, status == std::string("completed") ? name : "");
      if (!s.ok()) return s.error().message();
    }
    // A read after each task, so reads interleave with the other workers' writes.
    Result<AgentTask> read = store.GetAgentTask(task.ID);
    if (!read.ok()) return read.error().message();
  }
  return "";
}

// Every item completed by its worker, every task completed, each exactly once.
void ExpectAllCompletedOnce(TaskStorage& store, RawSqlite& raw, const std::vector<AgentTask>& tasks) {
  for (size_t t = 0; t < tasks.size(); ++t) {
    ASSERT_OK_AND_ASSIGN(AgentTask read, store.GetAgentTask(tasks[t].ID));
    EXPECT_EQ(read.Status, "completed");
    // The notes written by the automatic completion.
    EXPECT_EQ(read.Notes, "All TODO items completed");
    for (size_t i = 0; i < read.Todos->size(); ++i) {
      const TodoItem& item = (*read.Todos)[i];
      EXPECT_EQ(item.Status, "completed");
      // Item i was completed by worker i.
      EXPECT_EQ(item.Notes, "worker " + std::to_string(i));
      EXPECT_TRUE(item.CompletedAt.has_value());
    }
    EXPECT_EQ(raw.QueryInt("SELECT count(*) FROM completion_log WHERE task_id = '" + tasks[t].ID + "'"), 1)
        << "task " << t;
  }
  // Exactly one log row per task overall, with no completion counted twice.
  EXPECT_EQ(raw.QueryInt("SELECT count(*) FROM completion_log"), static_cast<int64_t>(tasks.size()));
}

// Creations that fail are skipped; callers check that all kTasks were made.
std::vector<AgentTask> MakeTasks(TaskStorage& store, int itemsPerTask) {
  std::vector<AgentTask> tasks;
  Result<HumanTask> human = store.CreateHumanTask("share the work");
  if (!human.ok()) return tasks;
  for (int t = 0; t < kTasks; ++t) {
    Result<AgentTask> task = store.CreateAgentTask({human->ID, "a", "r", Todos(itemsPerTask), "", {}, {}, ""});
    if (task.ok()) tasks.push_back(*task);
  }
  return tasks;
}

// Four threads share one store, each owning one of the four items of every task.
TEST_F(SqliteStoreTest, ManyThreadsUpdatingTodosLoseNothingAndCompleteEachTaskOnce) {
  CountCompletions(*raw_);
  constexpr int kThreads = 4;
  std::vector<AgentTask> tasks = MakeTasks(*tasks_, kThreads);
  ASSERT_EQ(tasks.size(), static_cast<size_t>(kTasks));

  std::vector<std::string> failures(kThreads);
  std::vector<std::thread> threads;
  for (int w = 0; w < kThreads; ++w) {
    // Each thread writes only its own slot of failures, so no lock is needed.
    threads.emplace_back([&, w] { failures[w] = Work(*tasks_, tasks, w); });
  }
  for (std::thread& t : threads) t.join();
  for (int w = 0; w < kThreads; ++w) EXPECT_EQ(failures[w], "") << "worker " << w;
  ExpectAllCompletedOnce(*tasks_, *raw_, tasks);
}

// Waits for a child process, killing it if it outlives `limit`.
int WaitForChild(pid_t pid, std::chrono::seconds limit) {
  // Polls every 20 ms without blocking; returns the exit code, 128 plus the signal number when the
  // child was killed (SIGKILL gives 137), -1 when waitpid fails, and -2 after a timeout, once the
  // child is killed and reaped.
  auto deadline = std::chrono::steady_clock::now() + limit;
  int status = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (done < 0) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  kill(pid, SIGKILL);
  waitpid(pid, &status, 0);
  return -2;
}

TEST_F(SqliteStoreTest, TwoProcessesUpdatingTodosLoseNothingAndCompleteEachTaskOnce) {
  CountCompletions(*raw_);
  // Two items per task: one for the parent process, one for the child.
  std::vector<AgentTask> tasks = MakeTasks(*tasks_, 2);
  ASSERT_EQ(tasks.size(), static_cast<size_t>(kTasks));
  // Neither process may inherit the other's SQLite state, so nothing holds
  // the file open across the fork; each side opens it afresh.
  CloseAll();

  // The pipe is a start signal: the child opens the file first, then waits for one byte, so both
  // sides start working at about the same time.
  int go[2];
  ASSERT_EQ(pipe(go), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  // The child uses only exit codes: 10 open failed, 11 storage failed, 12 no start signal within
  // 30 seconds, 13 work failed. _exit skips the destructors of the test state it inherited from
  // the parent.
  if (pid == 0) {
    // The child: no test assertions here, only an exit status.
    close(go[1]);
    Result<std::shared_ptr<SqliteDatabase>> db = SqliteDatabase::Open(path_);
    if (!db.ok()) _exit(10);
    Result<std::unique_ptr<TaskStorage>> store = NewSqliteTaskStorage(*db);
    if (!store.ok()) _exit(11);
    pollfd pfd{go[0], POLLIN, 0};
    char byte;
    // Waits up to 30000 ms for the parent's byte.
    if (poll(&pfd, 1, 30000) != 1 || read(go[0], &byte, 1) != 1) _exit(12);
    // The child is worker 1 and works on the copy of tasks it got from the fork.
    std::string failure = Work(**store, tasks, 1);
    if (!failure.empty()) {
      std::fprintf(stderr, "child: %s\n", failure.c_str());
      _exit(13);
    }
    _exit(0);
  }
  close(go[0]);
  // The parent opens its own database only after the fork.
  ASSERT_OK_AND_ASSIGN(auto db, SqliteDatabase::Open(path_));
  ASSERT_OK_AND_ASSIGN(auto store, NewSqliteTaskStorage(db));
  // Sent once the parent's store is open, so both processes are ready.
  ASSERT_EQ(write(go[1], "g", 1), 1);
  close(go[1]);
  // The parent is worker 0.
  std::string failure = Work(*store, tasks, 0);
  // Up to 60 seconds; a child killed on the timeout gives -2, which fails here.
  EXPECT_EQ(WaitForChild(pid, std::chrono::seconds(60)), 0);
  EXPECT_EQ(failure, "");

  // A new raw connection, since CloseAll closed the fixture's.
  RawSqlite raw(path_);
  ExpectAllCompletedOnce(*store, raw, tasks);
}

}  // namespace
}  // namespace qc::testing
