// The task store suite, run on every registered backend (store_backends.h).

#include <algorithm>
#include <atomic>
#include <chrono>
#include <latch>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "store_backends.h"
#include "store_test_util.h"
#include "storage/tasks/board_query.h"
#include "storage/tasks/task_history.h"
#include "storage/tasks/task_storage.h"
#include "common/time.h"

namespace qc::testing {
namespace {

using std::chrono::milliseconds;

// Notes the store writes on an agent task when it completes the task itself because every item is
// completed. Tests compare against it to tell automatic completion from a status set by hand.
constexpr const char* kAllCompleted = "All TODO items completed";

// Times as the store keeps them.
Instant Ms(Instant t) { return TruncateToMillis(t); }
// Keeps an absent time absent, so optional stamps such as CompletedAt compare equal to what the
// store reads back whether they were set or not.
std::optional<Instant> Ms(std::optional<Instant> t) {
  if (!t) return t;
  return Ms(*t);
}

// Brackets a stamp written between two clock readings: the store cuts it to
// milliseconds, so the lower bound is cut the same way.
struct Clock {
  // Truncated lower bound. Worked example: Before read at 10.7 ms and the store stamps 10.9 ms,
  // which it keeps as 10 ms; 10 is below 10.7 but not below the cut bound of 10.
  Instant Before;
  // Upper bound, left as read, since a truncated stamp is never later than the raw time it came
  // from.
  Instant After;
};
// Runs op between the two readings. op may hold ASSERT_ macros; these only return from the lambda,
// so the Clock still comes back and the caller's later checks still run and fail on whatever op
// left unset.
Clock Around(const std::function<void()>& op) {
  Clock c;
  c.Before = Ms(NowUtc());
  op();
  c.After = NowUtc();
  return c;
}
// Both bounds are inclusive, so a stamp equal to the cut start or to the end reading passes. t is
// evaluated twice, so it must have no side effects.
#define EXPECT_WITHIN(t, clock)        \
  do {                                 \
    EXPECT_GE((t), (clock).Before);    \
    EXPECT_LE((t), (clock).After);     \
  } while (0)

// Lets the millisecond clock move on, so two stamps in a row differ.
void NextMillisecond() { std::this_thread::sleep_for(milliseconds(2)); }

// Compares field by field with EXPECT_EQ instead of one operator==, so a failure names the field
// that differs and the remaining fields are still checked.
void ExpectHumanTaskEq(const HumanTask& got, const HumanTask& want) {
  EXPECT_EQ(got.ID, want.ID);
  EXPECT_EQ(got.Prompt, want.Prompt);
  EXPECT_EQ(got.CreatedAt, want.CreatedAt);
  EXPECT_EQ(got.UpdatedAt, want.UpdatedAt);
  EXPECT_EQ(got.Status, want.Status);
  EXPECT_EQ(got.Notes, want.Notes);
}

// The optional stamps (CompletedAt and the prompt-note times) compare as optionals: an absent
// stamp equals only an absent one, never a set one.
void ExpectTodoItemEq(const TodoItem& got, const TodoItem& want) {
  EXPECT_EQ(got.ID, want.ID);
  EXPECT_EQ(got.Description, want.Description);
  EXPECT_EQ(got.Status, want.Status);
  EXPECT_EQ(got.CreatedAt, want.CreatedAt);
  EXPECT_EQ(got.CompletedAt, want.CompletedAt);
  EXPECT_EQ(got.Notes, want.Notes);
  EXPECT_EQ(got.FilePath, want.FilePath);
  EXPECT_EQ(got.FunctionName, want.FunctionName);
  EXPECT_EQ(got.ContextHint, want.ContextHint);
  EXPECT_EQ(got.HumanPromptNotes, want.HumanPromptNotes);
  EXPECT_EQ(got.HumanPromptNotesAddedAt, want.HumanPromptNotesAddedAt);
  EXPECT_EQ(got.HumanPromptNotesUpdatedAt, want.HumanPromptNotesUpdatedAt);
}

void ExpectAgentTaskEq(const AgentTask& got, const AgentTask& want) {
  EXPECT_EQ(got.ID, want.ID);
  EXPECT_EQ(got.HumanTaskID, want.HumanTaskID);
  EXPECT_EQ(got.AgentName, want.AgentName);
  EXPECT_EQ(got.Role, want.Role);
  ASSERT_EQ(got.Todos.has_value(), want.Todos.has_value());
  if (got.Todos) {
    ASSERT_EQ(got.Todos->size(), want.Todos->size());
    for (size_t i = 0; i < got.Todos->size(); ++i) {
      // Tags each failing item comparison with its index, since ExpectTodoItemEq's own messages do
      // not say which item differed.
      SCOPED_TRACE("todo " + std::to_string(i));
      ExpectTodoItemEq((*got.Todos)[i], (*want.Todos)[i]);
    }
  }
  EXPECT_EQ(got.CreatedAt, want.CreatedAt);
  EXPECT_EQ(got.UpdatedAt, want.UpdatedAt);
  EXPECT_EQ(got.Status, want.Status);
  EXPECT_EQ(got.Notes, want.Notes);
  EXPECT_EQ(got.ContextSummary, want.ContextSummary);
  EXPECT_EQ(got.FilesModified, want.FilesModified);
  EXPECT_EQ(got.QdrantCollections, want.QdrantCollections);
  EXPECT_EQ(got.PriorWorkSummary, want.PriorWorkSummary);
  EXPECT_EQ(got.HumanPromptNotes, want.HumanPromptNotes);
  EXPECT_EQ(got.HumanPromptNotesAddedAt, want.HumanPromptNotesAddedAt);
  EXPECT_EQ(got.HumanPromptNotesUpdatedAt, want.HumanPromptNotesUpdatedAt);
}

// A record as it reads back from the store: every time cut to milliseconds.
HumanTask Stored(HumanTask t) {
  // Only the times change; ID, Prompt, Status and Notes are expected back exactly as they went in.
  // The record arrives by value, so the caller's copy keeps its full precision.
  t.CreatedAt = Ms(t.CreatedAt);
  t.UpdatedAt = Ms(t.UpdatedAt);
  return t;
}
// Every time the store keeps is cut, including each item's optional stamps. The optional overload
// of Ms leaves absent ones absent.
AgentTask Stored(AgentTask t) {
  t.CreatedAt = Ms(t.CreatedAt);
  t.UpdatedAt = Ms(t.UpdatedAt);
  t.HumanPromptNotesAddedAt = Ms(t.HumanPromptNotesAddedAt);
  t.HumanPromptNotesUpdatedAt = Ms(t.HumanPromptNotesUpdatedAt);
  if (t.Todos) {
    for (TodoItem& item : *t.Todos) {
      item.CreatedAt = Ms(item.CreatedAt);
      item.CompletedAt = Ms(item.CompletedAt);
      item.HumanPromptNotesAddedAt = Ms(item.HumanPromptNotesAddedAt);
      item.HumanPromptNotesUpdatedAt = Ms(item.HumanPromptNotesUpdatedAt);
    }
  }
  return t;
}

// Items named "step 1" to "step n" with empty file, function, hint and notes. An n of zero gives
// an empty list, which the store keeps as a present, empty list.
std::vector<TodoItemInput> Todos(int n) {
  std::vector<TodoItemInput> todos;
  for (int i = 1; i <= n; ++i) todos.push_back(TodoItemInput{"step " + std::to_string(i), "", "", "", ""});
  return todos;
}

// Parameterised by backend: each case runs once per registered StoreBackend, on a fresh, empty
// instance made in SetUp.
class TaskStoreTest : public ::testing::TestWithParam<StoreBackend> {
 protected:
  void SetUp() override {
    // Skips before Create, so a backend that cannot run on this machine never tries to reach its
    // server. A GTEST_SKIP in SetUp also skips the test body.
    QC_SKIP_UNAVAILABLE_BACKEND(GetParam());
    // A failed ASSERT returns from SetUp, and GoogleTest then skips the body, so every test can
    // rely on instance_ and store_ being set.
    ASSERT_OK_AND_ASSIGN(instance_, GetParam().Create());
    ASSERT_OK_AND_ASSIGN(store_, instance_->OpenTaskStorage());
  }

  // Dereferences store_ unchecked. This is valid only after SetUp succeeded, which the test body
  // can assume.
  TaskStorage& store() { return *store_; }

  // Helpers for arranging a test; a failure here is reported and the record
  // comes back empty, which the test's own checks then trip over.
  HumanTask Human(const std::string& prompt = "Build the login page") {
    Result<HumanTask> t = store().CreateHumanTask(prompt);
    if (!t.ok()) {
      ADD_FAILURE() << t.error().message();
      // Returning a default record keeps the helper non-void. ADD_FAILURE marks the test failed
      // without ending it, so the caller's checks go on and trip over the empty record.
      return {};
    }
    return *t;
  }
  AgentTask Agent(const std::string& humanID, std::vector<TodoItemInput> todos, const std::string& name = "coder") {
    // Brace order, as the creation test below confirms: human task id, agent name, role "backend",
    // items, empty context summary, no files, no collections, empty prior-work summary.
    Result<AgentTask> t = store().CreateAgentTask({humanID, name, "backend", todos, "", {}, {}, ""});
    if (!t.ok()) {
      ADD_FAILURE() << t.error().message();
      return {};
    }
    return *t;
  }
  // Reads through GetAgentTask, so comparisons see the stored millisecond form and not the record
  // that CreateAgentTask returned.
  AgentTask Read(const std::string& agentID) {
    Result<AgentTask> t = store().GetAgentTask(agentID);
    if (!t.ok()) {
      ADD_FAILURE() << t.error().message();
      return {};
    }
    return *t;
  }
  HumanTask ReadHuman(const std::string& humanID) {
    Result<HumanTask> t = store().GetHumanTask(humanID);
    if (!t.ok()) {
      ADD_FAILURE() << t.error().message();
      return {};
    }
    return *t;
  }

  // Declared before store_, so it is destroyed after it. That keeps the rule in store_backends.h
  // that stores go before their instance.
  std::unique_ptr<StoreBackendInstance> instance_;
  std::unique_ptr<TaskStorage> store_;
};

// --- creation and reading back ------------------------------------------------

TEST_P(TaskStoreTest, NewHumanTaskIsPendingWithOneCreationTimeAndReadsBackAtMilliseconds) {
  HumanTask created;
  // The prompt holds an escaped quote, a non-ASCII character and a newline. All of them must come
  // back byte for byte.
  Clock clock = Around([&] { created = Human("Ship the \"search\" feature ✓\nnow"); });
  EXPECT_TRUE(IsUuidV4(created.ID)) << created.ID;
  EXPECT_EQ(created.Prompt, "Ship the \"search\" feature ✓\nnow");
  EXPECT_EQ(created.Status, "pending");
  // CreatedAt and UpdatedAt come from one clock reading, so they are equal even before truncation.
  EXPECT_EQ(created.CreatedAt, created.UpdatedAt);
  EXPECT_EQ(created.Notes, "");
  EXPECT_GE(created.CreatedAt, clock.Before);
  EXPECT_LE(created.CreatedAt, clock.After);

  // created holds full-precision times; Stored cuts them so they can equal what ReadHuman returns.
  ExpectHumanTaskEq(ReadHuman(created.ID), Stored(created));
}

// Cut, not rounded: with twenty records, rounding would show on about half.
TEST_P(TaskStoreTest, StoredTimesAreTruncatedToMilliseconds) {
  for (int i = 0; i < 20; ++i) {
    HumanTask created = Human("task " + std::to_string(i));
    HumanTask read = ReadHuman(created.ID);
    // ASSERT stops at the first mismatch, so twenty failures do not flood the output; the streamed
    // i names the record.
    ASSERT_EQ(read.CreatedAt, TruncateToMillis(created.CreatedAt)) << i;
    // The part below one millisecond must be zero. For example, a stamp taken at 5.7 ms must read
    // back as exactly 5 ms.
    ASSERT_EQ(read.CreatedAt.time_since_epoch() % milliseconds(1), Instant::duration::zero());
  }
}

TEST_P(TaskStoreTest, TaskIdsAreFreshForEveryTask) {
  std::set<std::string> ids;
  for (int i = 0; i < 10; ++i) ids.insert(Human().ID);
  HumanTask parent = Human();
  for (int i = 0; i < 10; ++i) ids.insert(Agent(parent.ID, Todos(1)).ID);
  // Ten human and ten agent task ids go into one set, so the size is 20 only if no id repeats,
  // within a kind or across both. The parent's own id is not added.
  EXPECT_EQ(ids.size(), 20u);
}

// Both refused creations must leave nothing behind: afterwards the agent list holds the sibling
// alone.
TEST_P(TaskStoreTest, AgentTaskNeedsAnExistingHumanTaskAndOtherwiseStoresNothing) {
  HumanTask parent = Human();
  AgentTask sibling = Agent(parent.ID, Todos(1));

  EXPECT_ERROR(store().CreateAgentTask({"no-such-task", "coder", "backend", Todos(2), "", {}, {}, ""}),
               "human task with ID no-such-task not found");
  // An agent task's id does not name a human task.
  EXPECT_ERROR(store().CreateAgentTask({sibling.ID, "coder", "backend", Todos(2), "", {}, {}, ""}),
               "human task with ID " + sibling.ID + " not found");

  // ListAllAgentTasks gives an optional list; it is present here because the sibling exists.
  ASSERT_OK_AND_ASSIGN(auto all, store().ListAllAgentTasks());
  ASSERT_TRUE(all.has_value());
  ASSERT_EQ(all->size(), 1u);
  EXPECT_EQ((*all)[0].ID, sibling.ID);
}

TEST_P(TaskStoreTest, NewAgentTaskHasFreshIdsKeepsItemOrderAndSharesOneCreationTime) {
  HumanTask parent = Human();
  std::vector<TodoItemInput> inputs = {
      {"Write the handler", "src/login.cpp", "HandleLogin", "see the session code", "first draft exists"},
      {"Add tests", "", "", "", ""},
      {"Update the docs", "README.md", "", "", ""},
  };
  AgentTask created;
  Clock clock = Around([&] {
    // On failure the ASSERT only leaves the lambda; created then stays empty and the checks below
    // fail on it.
    ASSERT_OK_AND_ASSIGN(created, store().CreateAgentTask({parent.ID, "coder-1", "backend developer", inputs,
                                                           "login flow", {"src/login.cpp", "src/session.cpp"},
                                                           {"adr", "data-contracts"}, "session code exists"}));
  });

  std::set<std::string> ids = {created.ID};
  ASSERT_TRUE(created.Todos.has_value());
  ASSERT_EQ(created.Todos->size(), 3u);
  for (const TodoItem& item : *created.Todos) {
    EXPECT_TRUE(IsUuidV4(item.ID)) << item.ID;
    ids.insert(item.ID);
  }
  EXPECT_TRUE(IsUuidV4(created.ID)) << created.ID;
  // Four distinct ids, none shared: the task's own and its three items'.
  EXPECT_EQ(ids.size(), 4u);

  EXPECT_EQ(created.HumanTaskID, parent.ID);
  EXPECT_EQ(created.AgentName, "coder-1");
  EXPECT_EQ(created.Role, "backend developer");
  EXPECT_EQ(created.Status, "pending");
  EXPECT_EQ(created.Notes, "");
  EXPECT_EQ(created.ContextSummary, "login flow");
  EXPECT_EQ(created.FilesModified, (std::vector<std::string>{"src/login.cpp", "src/session.cpp"}));
  EXPECT_EQ(created.QdrantCollections, (std::vector<std::string>{"adr", "data-contracts"}));
  EXPECT_EQ(created.PriorWorkSummary, "session code exists");
  EXPECT_EQ(created.HumanPromptNotes, "");
  EXPECT_FALSE(created.HumanPromptNotesAddedAt.has_value());
  EXPECT_FALSE(created.HumanPromptNotesUpdatedAt.has_value());
  // The items take the task's creation time too, as checked below, so one instant covers the task
  // and all its items.
  EXPECT_EQ(created.UpdatedAt, created.CreatedAt);
  EXPECT_WITHIN(created.CreatedAt, clock);

  // Inputs and items are matched by index, so this loop also checks that the store keeps the items
  // in input order.
  for (size_t i = 0; i < inputs.size(); ++i) {
    const TodoItem& item = (*created.Todos)[i];
    SCOPED_TRACE(item.Description);
    EXPECT_EQ(item.Description, inputs[i].Description);
    EXPECT_EQ(item.FilePath, inputs[i].FilePath);
    EXPECT_EQ(item.FunctionName, inputs[i].FunctionName);
    EXPECT_EQ(item.ContextHint, inputs[i].ContextHint);
    EXPECT_EQ(item.Notes, inputs[i].Notes);
    EXPECT_EQ(item.Status, "pending");
    EXPECT_EQ(item.CreatedAt, created.CreatedAt);
    EXPECT_FALSE(item.CompletedAt.has_value());
    EXPECT_EQ(item.HumanPromptNotes, "");
    EXPECT_FALSE(item.HumanPromptNotesAddedAt.has_value());
  }

  // The returned record and a fresh read agree once the times are cut, so nothing is filled in
  // only in what the creation call returns.
  ExpectAgentTaskEq(Read(created.ID), Stored(created));
}

TEST_P(TaskStoreTest, EmptyInputsGiveAnEmptyTodoListAndNoLists) {
  HumanTask parent = Human();
  // An empty role and an empty item list are both accepted.
  ASSERT_OK_AND_ASSIGN(AgentTask created, store().CreateAgentTask({parent.ID, "coder", "", {}, "", {}, {}, ""}));
  ASSERT_TRUE(created.Todos.has_value());
  EXPECT_TRUE(created.Todos->empty());

  AgentTask read = Read(created.ID);
  ASSERT_TRUE(read.Todos.has_value()) << "an empty list must not read back as absent";
  EXPECT_TRUE(read.Todos->empty());
  EXPECT_TRUE(read.FilesModified.empty());
  EXPECT_TRUE(read.QdrantCollections.empty());
  EXPECT_EQ(read.Role, "");
}

TEST_P(TaskStoreTest, ListsOfTextsRoundTripExactly) {
  HumanTask parent = Human();
  // The list holds an empty string, a colon, non-ASCII text and an inner space. Each must come
  // back as its own entry, in order, with none dropped, merged or split.
  std::vector<std::string> files = {"src/a.cpp", "", "12:tricky", "ü/ß.txt", "a b"};
  ASSERT_OK_AND_ASSIGN(AgentTask created,
                       store().CreateAgentTask({parent.ID, "coder", "r", Todos(1), "", files, {"only"}, ""}));
  AgentTask read = Read(created.ID);
  EXPECT_EQ(read.FilesModified, files);
  EXPECT_EQ(read.QdrantCollections, std::vector<std::string>{"only"});
}

TEST_P(TaskStoreTest, LookupsOfMissingTasksNameTheId) {
  HumanTask human = Human();
  AgentTask agent = Agent(human.ID, Todos(1));

  EXPECT_ERROR(store().GetHumanTask("missing-id"), "human task with ID missing-id not found");
  // An agent task's id does not find a human task, nor the reverse: lookups stay within their kind
  // though both kinds use UUIDs.
  EXPECT_ERROR(store().GetHumanTask(agent.ID), "human task with ID " + agent.ID + " not found");
  EXPECT_ERROR(store().GetAgentTask("missing-id"), "agent task with ID missing-id not found");
  EXPECT_ERROR(store().GetAgentTask(human.ID), "agent task with ID " + human.ID + " not found");
  // Ids compare exactly: no case folding or trimming.
  std::string upper = human.ID;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_ERROR(store().GetHumanTask(upper), "human task with ID " + upper + " not found");
  // The trailing space is kept in the message too, which gives two spaces before "not found".
  EXPECT_ERROR(store().GetHumanTask(human.ID + " "), "human task with ID " + human.ID + "  not found");
}

// --- task status --------------------------------------------------------------

TEST_P(TaskStoreTest, TaskStatusChangesEitherKindAndKeepsOrReplacesNotes) {
  HumanTask human = Human();
  AgentTask agent = Agent(human.ID, Todos(1));

  struct Step {
    std::string Status;
    std::string Notes;
    std::string WantNotes;
  };
  // Run in order on each kind. Each WantNotes is what the notes read after that step, given the
  // steps before it. Worked example: the third step passes empty notes, so "waiting for review"
  // from the second step stays.
  const std::vector<Step> steps = {
      {"in_progress", "", ""},
      {"blocked", "waiting for review", "waiting for review"},
      {"in_progress", "", "waiting for review"},  // empty notes keep stored notes
      {"completed", "merged", "merged"},          // new notes replace them
      {"Not A Status", "", "merged"},             // the store writes any text
  };
  // The human task runs through all steps before the agent task, and the last check relies on that
  // order.
  for (const std::string& id : {human.ID, agent.ID}) {
    for (const Step& step : steps) {
      SCOPED_TRACE((id == human.ID ? "human task, " : "agent task, ") + step.Status + " / " + step.Notes);
      // Sleeps before each step so a stale UpdatedAt, still at the previous step's millisecond,
      // falls below the cut lower bound and fails EXPECT_WITHIN.
      NextMillisecond();
      Clock clock = Around([&] { EXPECT_OK(store().UpdateTaskStatus(id, step.Status, step.Notes)); });
      if (id == human.ID) {
        HumanTask read = ReadHuman(id);
        EXPECT_EQ(read.Status, step.Status);
        EXPECT_EQ(read.Notes, step.WantNotes);
        EXPECT_WITHIN(read.UpdatedAt, clock);
        // A status change never moves CreatedAt; it reads as the creation time cut to
        // milliseconds.
        EXPECT_EQ(read.CreatedAt, Ms(human.CreatedAt));
      } else {
        AgentTask read = Read(id);
        EXPECT_EQ(read.Status, step.Status);
        EXPECT_EQ(read.Notes, step.WantNotes);
        EXPECT_WITHIN(read.UpdatedAt, clock);
        EXPECT_EQ(read.CreatedAt, Ms(agent.CreatedAt));
      }
    }
  }
  // Changing the agent task left the human task as its own steps left it.
  EXPECT_EQ(ReadHuman(human.ID).Status, "Not A Status");
}

TEST_P(TaskStoreTest, TaskStatusOfUnknownIdIsNotFound) {
  // A task exists, so the miss is about the id and not an empty board.
  Human();
  // The not-found message is worded for either kind ("task with ID"). An empty id is looked up
  // like any other and gives two spaces in the message.
  EXPECT_ERROR(store().UpdateTaskStatus("nope", "completed", "x"), "task with ID nope not found");
  EXPECT_ERROR(store().UpdateTaskStatus("", "completed", ""), "task with ID  not found");
}

// --- TODO status and automatic completion -------------------------------------

TEST_P(TaskStoreTest, TodoStatusOfMissingTaskOrItemIsNotFoundAndChangesNothing) {
  HumanTask human = Human();
  AgentTask a = Agent(human.ID, Todos(2));
  AgentTask b = Agent(human.ID, Todos(1));
  const std::string otherItem = (*b.Todos)[0].ID;

  // The task is checked before the item: an unknown task id gives the agent-task message whatever
  // item id comes with it.
  EXPECT_ERROR(store().UpdateTodoStatus("nope", otherItem, "completed", ""), "agent task with ID nope not found");
  EXPECT_ERROR(store().UpdateTodoStatus(human.ID, otherItem, "completed", ""),
               "agent task with ID " + human.ID + " not found");
  // otherItem exists in the store but belongs to b. Items are looked up only within the named
  // task, so asking a for it fails.
  EXPECT_ERROR(store().UpdateTodoStatus(a.ID, otherItem, "completed", ""),
               "todo item with ID " + otherItem + " not found in agent task " + a.ID);
  EXPECT_ERROR(store().UpdateTodoStatus(a.ID, "", "completed", ""),
               "todo item with ID  not found in agent task " + a.ID);

  // Both tasks, UpdatedAt included, read exactly as created: none of the four failed calls wrote
  // anything.
  ExpectAgentTaskEq(Read(a.ID), Stored(a));
  ExpectAgentTaskEq(Read(b.ID), Stored(b));
}

TEST_P(TaskStoreTest, TodoStatusStampsCompletionAndKeepsOrReplacesNotes) {
  HumanTask human = Human();
  std::vector<TodoItemInput> inputs = {{"first", "", "", "", "from input"}, {"second", "", "", "", ""}};
  AgentTask task = Agent(human.ID, inputs);
  const std::string item = (*task.Todos)[0].ID;

  // Empty notes keep the notes the item was created with, "from input".
  Clock c1 = Around([&] { EXPECT_OK(store().UpdateTodoStatus(task.ID, item, "in_progress", "")); });
  AgentTask read = Read(task.ID);
  EXPECT_EQ((*read.Todos)[0].Status, "in_progress");
  EXPECT_EQ((*read.Todos)[0].Notes, "from input");
  EXPECT_FALSE((*read.Todos)[0].CompletedAt.has_value());
  EXPECT_WITHIN(read.UpdatedAt, c1);
  // Moving an item to in_progress changes only that item and UpdatedAt; the task's own status
  // stays pending.
  EXPECT_EQ(read.Status, "pending");

  NextMillisecond();
  Clock c2 = Around([&] { EXPECT_OK(store().UpdateTodoStatus(task.ID, item, "completed", "done")); });
  read = Read(task.ID);
  ASSERT_TRUE((*read.Todos)[0].CompletedAt.has_value());
  const Instant firstCompletion = *(*read.Todos)[0].CompletedAt;
  EXPECT_WITHIN(firstCompletion, c2);
  // The task's UpdatedAt equals the item's completion stamp, so both come from one clock reading
  // in one write.
  EXPECT_EQ(read.UpdatedAt, firstCompletion);
  EXPECT_EQ((*read.Todos)[0].Notes, "done");

  // Leaving "completed" keeps the stamp.
  NextMillisecond();
  EXPECT_OK(store().UpdateTodoStatus(task.ID, item, "in_progress", ""));
  read = Read(task.ID);
  EXPECT_EQ((*read.Todos)[0].Status, "in_progress");
  EXPECT_EQ((*read.Todos)[0].CompletedAt, firstCompletion);
  EXPECT_EQ((*read.Todos)[0].Notes, "done");

  // Completing again moves it to the later time.
  NextMillisecond();
  // Completing again restamps the item. The earlier NextMillisecond puts at least a millisecond
  // between the two completions, so the strict comparison below can tell a moved stamp from a kept
  // one.
  Clock c3 = Around([&] { EXPECT_OK(store().UpdateTodoStatus(task.ID, item, "completed", "")); });
  read = Read(task.ID);
  ASSERT_TRUE((*read.Todos)[0].CompletedAt.has_value());
  EXPECT_WITHIN(*(*read.Todos)[0].CompletedAt, c3);
  EXPECT_GT(*(*read.Todos)[0].CompletedAt, firstCompletion);

  // The other item was never touched.
  ExpectTodoItemEq((*read.Todos)[1], (*Stored(task).Todos)[1]);
}

TEST_P(TaskStoreTest, CompletingTheLastOpenItemCompletesTheTaskButNotItsHumanTask) {
  HumanTask human = Human();
  AgentTask task = Agent(human.ID, Todos(2));

  EXPECT_OK(store().UpdateTodoStatus(task.ID, (*task.Todos)[0].ID, "completed", ""));
  AgentTask read = Read(task.ID);
  // One of two items is completed, so there is no automatic completion yet, and no notes are
  // written.
  EXPECT_EQ(read.Status, "pending");
  EXPECT_EQ(read.Notes, "");

  NextMillisecond();
  Clock clock = Around([&] { EXPECT_OK(store().UpdateTodoStatus(task.ID, (*task.Todos)[1].ID, "completed", "")); });
  read = Read(task.ID);
  EXPECT_EQ(read.Status, "completed");
  EXPECT_EQ(read.Notes, kAllCompleted);
  EXPECT_WITHIN(read.UpdatedAt, clock);
  // The task's stamp is not earlier than the last item's completion; equal or later both pass.
  EXPECT_GE(read.UpdatedAt, *(*read.Todos)[1].CompletedAt);

  // Completing an agent task leaves its human task exactly as created.
  ExpectHumanTaskEq(ReadHuman(human.ID), Stored(human));
}

TEST_P(TaskStoreTest, AutomaticCompletionDependsOnExactStatuses) {
  struct Case {
    const char* Name;
    std::string TaskStatus;  // set before the items change ("" = leave pending)
    std::vector<std::string> ItemStatuses;
    std::string WantStatus;
    std::string WantNotes;
  };
  // Each case gets a new agent task under one shared human task. Worked example for "capitalised
  // status": the items end as "completed" and "Completed". Only the exact lowercase text counts as
  // complete, so one item is still open and the task stays pending with empty notes.
  const std::vector<Case> cases = {
      {"all completed", "", {"completed", "completed"}, "completed", kAllCompleted},
      {"blocked task completes", "blocked", {"completed", "completed"}, "completed", kAllCompleted},
      {"in-progress task completes", "in_progress", {"completed"}, "completed", kAllCompleted},
      {"one item open", "", {"completed", "in_progress"}, "pending", ""},
      {"capitalised status is not completed", "", {"completed", "Completed"}, "pending", ""},
      {"already completed keeps its notes", "completed", {"completed"}, "completed", "closed by hand"},
  };
  HumanTask human = Human();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    AgentTask task = Agent(human.ID, Todos(static_cast<int>(c.ItemStatuses.size())));
    if (!c.TaskStatus.empty()) {
      // A hand-set completed status carries the notes "closed by hand". The last case shows that
      // automatic completion leaves those notes alone when the task is already completed.
      EXPECT_OK(store().UpdateTaskStatus(task.ID, c.TaskStatus, c.TaskStatus == "completed" ? "closed by hand" : ""));
    }
    for (size_t i = 0; i < c.ItemStatuses.size(); ++i) {
      EXPECT_OK(store().UpdateTodoStatus(task.ID, (*task.Todos)[i].ID, c.ItemStatuses[i], ""));
    }
    AgentTask read = Read(task.ID);
    EXPECT_EQ(read.Status, c.WantStatus);
    EXPECT_EQ(read.Notes, c.WantNotes);
  }
}

TEST_P(TaskStoreTest, SettingAnItemBackLeavesTheTaskCompleted) {
  HumanTask human = Human();
  AgentTask task = Agent(human.ID, Todos(1));
  const std::string item = (*task.Todos)[0].ID;
  EXPECT_OK(store().UpdateTodoStatus(task.ID, item, "completed", ""));
  AgentTask completed = Read(task.ID);
  ASSERT_EQ(completed.Status, "completed");

  // Reopening the only item does not reopen the task: the task keeps its status and automatic
  // notes, and the item keeps its old completion stamp.
  EXPECT_OK(store().UpdateTodoStatus(task.ID, item, "pending", ""));
  AgentTask read = Read(task.ID);
  EXPECT_EQ(read.Status, "completed");
  EXPECT_EQ(read.Notes, kAllCompleted);
  EXPECT_EQ((*read.Todos)[0].Status, "pending");
  EXPECT_EQ((*read.Todos)[0].CompletedAt, (*completed.Todos)[0].CompletedAt);
}

// Twenty requests completing the twenty items of one task at the same moment,
// over several rounds: each write lands on its own item (none lost to
// another's write of the same document), and at least one of them sees the
// task complete and completes it.
TEST_P(TaskStoreTest, ConcurrentCompletionsOfEveryItemCompleteItemsAndTask) {
  constexpr int kItems = 20;
  constexpr int kRounds = 5;
  HumanTask human = Human();
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    AgentTask task = Agent(human.ID, Todos(kItems));
    ASSERT_EQ(task.Todos->size(), static_cast<size_t>(kItems));
    // A latch of kItems: each worker waits until all twenty have arrived, so the updates start as
    // close together as the threads allow.
    std::latch start(kItems);
    // One slot per worker, written only by that worker, so no lock is needed; the join below
    // orders those writes before the reads.
    std::vector<std::string> failures(kItems);
    std::vector<std::thread> workers;
    for (int i = 0; i < kItems; ++i) {
      workers.emplace_back([&, i] {
        start.arrive_and_wait();
        Status st = store().UpdateTodoStatus(task.ID, (*task.Todos)[i].ID, "completed", "item " + std::to_string(i));
        if (!st.ok()) failures[i] = st.error().message();
      });
    }
    for (std::thread& w : workers) w.join();
    // An empty string means success; otherwise the backend's message for that item is shown.
    for (int i = 0; i < kItems; ++i) EXPECT_EQ(failures[i], "") << "item " << i;

    AgentTask read = Read(task.ID);
    // Some write must have seen all twenty items completed and finished the task; the notes show
    // it was the automatic path and not a status set by hand.
    EXPECT_EQ(read.Status, "completed");
    EXPECT_EQ(read.Notes, kAllCompleted);
    ASSERT_EQ(read.Todos->size(), static_cast<size_t>(kItems));
    for (int i = 0; i < kItems; ++i) {
      const TodoItem& item = (*read.Todos)[i];
      EXPECT_EQ(item.Status, "completed") << "item " << i;
      EXPECT_EQ(item.Notes, "item " + std::to_string(i));
      EXPECT_TRUE(item.CompletedAt.has_value()) << "item " << i;
      // Item ids and order survive twenty concurrent rewrites of the same task.
      EXPECT_EQ(item.ID, (*task.Todos)[i].ID);
    }
  }
}

// Agent tasks created under one human task while the board is cleared: each
// creation either succeeds or finds the human task gone, and once all is
// done no agent task is left, since its human task is gone.
TEST_P(TaskStoreTest, AgentTasksCreatedDuringAClearNeverOutliveTheirHumanTask) {
  constexpr int kCreators = 4;
  constexpr int kPerCreator = 10;
  constexpr int kRounds = 3;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    HumanTask human = Human();
    // The one error a creator may meet, because its human task was cleared. Any other message is
    // recorded as a failure.
    const std::string gone = "human task with ID " + human.ID + " not found";
    std::atomic<int> created{0};
    std::vector<std::string> failures(kCreators);
    std::vector<std::thread> threads;
    for (int c = 0; c < kCreators; ++c) {
      threads.emplace_back([&, c] {
        for (int i = 0; i < kPerCreator; ++i) {
          Result<AgentTask> t = store().CreateAgentTask({human.ID, "racer", "r", Todos(1), "", {}, {}, ""});
          if (t.ok()) {
            ++created;
          } else if (t.error().message() != gone) {
            failures[c] = t.error().message();
            // A creator stops at its first unexpected error, so its slot keeps that first message.
            return;
          }
        }
      });
    }
    threads.emplace_back([&] {
      // Clears once some creations have landed (or after a while regardless).
      for (int i = 0; i < 500 && created.load() < kCreators; ++i) std::this_thread::sleep_for(milliseconds(2));
      Result<ClearResult> cleared = store().ClearAllTasks();
      // A failed clear is reported through slot 0, which the check below reads together with
      // creator 0's slot.
      if (!cleared.ok()) failures[0] = cleared.error().message();
    });
    for (std::thread& t : threads) t.join();
    for (int c = 0; c < kCreators; ++c) EXPECT_EQ(failures[c], "") << "creator " << c;

    // Those created before the clear went with it; later ones were refused.
    ASSERT_OK_AND_ASSIGN(auto agents, store().ListAllAgentTasks());
    // value_or turns an absent list into an empty one. Each surviving agent task then adds one
    // failure, and an absent or empty list passes.
    for (const AgentTask& agent : agents.value_or(std::vector<AgentTask>{})) {
      ADD_FAILURE() << "agent task " << agent.ID << " outlived human task " << agent.HumanTaskID;
    }
  }
}

// --- prompt notes -------------------------------------------------------------

TEST_P(TaskStoreTest, TaskPromptNotesFollowTheirStateTable) {
  HumanTask human = Human();
  AgentTask task = Agent(human.ID, Todos(2));

  // none -> updated without adding
  Clock c1 = Around([&] { EXPECT_OK(store().UpdateTaskPromptNotes(task.ID, "focus on errors")); });
  AgentTask read = Read(task.ID);
  EXPECT_EQ(read.HumanPromptNotes, "focus on errors");
  EXPECT_FALSE(read.HumanPromptNotesAddedAt.has_value());
  ASSERT_TRUE(read.HumanPromptNotesUpdatedAt.has_value());
  EXPECT_WITHIN(*read.HumanPromptNotesUpdatedAt, c1);
  // With no earlier add, an update sets the text and UpdatedAt only; AddedAt stays absent, and the
  // task's UpdatedAt equals the notes stamp.
  EXPECT_EQ(read.UpdatedAt, *read.HumanPromptNotesUpdatedAt);

  // -> added: one instant for all three stamps
  NextMillisecond();
  Clock c2 = Around([&] { EXPECT_OK(store().AddTaskPromptNotes(task.ID, "use the new API")); });
  read = Read(task.ID);
  EXPECT_EQ(read.HumanPromptNotes, "use the new API");
  ASSERT_TRUE(read.HumanPromptNotesAddedAt.has_value());
  EXPECT_WITHIN(*read.HumanPromptNotesAddedAt, c2);
  // An add sets AddedAt and the notes' UpdatedAt from one reading, and the task's UpdatedAt from
  // the same one.
  EXPECT_EQ(read.HumanPromptNotesUpdatedAt, read.HumanPromptNotesAddedAt);
  EXPECT_EQ(read.UpdatedAt, *read.HumanPromptNotesAddedAt);
  const Instant added = *read.HumanPromptNotesAddedAt;

  // added -> updated: the added time stays
  NextMillisecond();
  Clock c3 = Around([&] { EXPECT_OK(store().UpdateTaskPromptNotes(task.ID, "and log them")); });
  read = Read(task.ID);
  EXPECT_EQ(read.HumanPromptNotes, "and log them");
  EXPECT_EQ(read.HumanPromptNotesAddedAt, added);
  EXPECT_WITHIN(*read.HumanPromptNotesUpdatedAt, c3);
  // Strictly later, because NextMillisecond separated this update from the add.
  EXPECT_GT(*read.HumanPromptNotesUpdatedAt, added);

  // updated -> added: both times move
  NextMillisecond();
  Clock c4 = Around([&] { EXPECT_OK(store().AddTaskPromptNotes(task.ID, "start over")); });
  read = Read(task.ID);
  EXPECT_EQ(read.HumanPromptNotes, "start over");
  EXPECT_WITHIN(*read.HumanPromptNotesAddedAt, c4);
  EXPECT_EQ(read.HumanPromptNotesUpdatedAt, read.HumanPromptNotesAddedAt);

  // -> none, twice: the second clear only moves updatedAt
  for (int i = 0; i < 2; ++i) {
    NextMillisecond();
    Clock c5 = Around([&] { EXPECT_OK(store().ClearTaskPromptNotes(task.ID)); });
    read = Read(task.ID);
    EXPECT_EQ(read.HumanPromptNotes, "");
    EXPECT_FALSE(read.HumanPromptNotesAddedAt.has_value());
    EXPECT_FALSE(read.HumanPromptNotesUpdatedAt.has_value());
    EXPECT_WITHIN(read.UpdatedAt, c5);
  }

  // Task-level notes never touch the items.
  for (size_t i = 0; i < 2; ++i) ExpectTodoItemEq((*read.Todos)[i], (*Stored(task).Todos)[i]);
  // Notes changes never touch the task's status.
  EXPECT_EQ(read.Status, "pending");
}

TEST_P(TaskStoreTest, EmptyPromptNotesStillStampTheTimes) {
  HumanTask human = Human();
  AgentTask task = Agent(human.ID, Todos(1));
  // An empty text still counts as added: whether notes exist is kept in the stamps, not in whether
  // the text is empty.
  EXPECT_OK(store().AddTaskPromptNotes(task.ID, ""));
  AgentTask read = Read(task.ID);
  EXPECT_EQ(read.HumanPromptNotes, "");
  EXPECT_TRUE(read.HumanPromptNotesAddedAt.has_value());
  EXPECT_TRUE(read.HumanPromptNotesUpdatedAt.has_value());
}

TEST_P(TaskStoreTest, TodoPromptNotesFollowTheirStateTableAndTouchOnlyTheirItem) {
  HumanTask human = Human();
  AgentTask task = Agent(human.ID, Todos(3));
  const std::string item = (*task.Todos)[1].ID;
  // Task-level notes are set first, so the end of the test can show that the item-level calls left
  // them alone.
  EXPECT_OK(store().AddTaskPromptNotes(task.ID, "task level"));
  AgentTask before = Read(task.ID);

  // Always item 1, the middle of three, so the neighbours on both sides can be checked as
  // unchanged.
  auto itemOf = [](const AgentTask& t) { return (*t.Todos)[1]; };

  Clock c1 = Around([&] { EXPECT_OK(store().UpdateTodoPromptNotes(task.ID, item, "check the limits")); });
  AgentTask read = Read(task.ID);
  EXPECT_EQ(itemOf(read).HumanPromptNotes, "check the limits");
  EXPECT_FALSE(itemOf(read).HumanPromptNotesAddedAt.has_value());
  ASSERT_TRUE(itemOf(read).HumanPromptNotesUpdatedAt.has_value());
  EXPECT_WITHIN(*itemOf(read).HumanPromptNotesUpdatedAt, c1);
  // As on the task: an update without an add stamps only UpdatedAt, and the task's UpdatedAt moves
  // with it.
  EXPECT_EQ(read.UpdatedAt, *itemOf(read).HumanPromptNotesUpdatedAt);

  NextMillisecond();
  Clock c2 = Around([&] { EXPECT_OK(store().AddTodoPromptNotes(task.ID, item, "use a table")); });
  read = Read(task.ID);
  EXPECT_EQ(itemOf(read).HumanPromptNotes, "use a table");
  ASSERT_TRUE(itemOf(read).HumanPromptNotesAddedAt.has_value());
  EXPECT_WITHIN(*itemOf(read).HumanPromptNotesAddedAt, c2);
  EXPECT_EQ(itemOf(read).HumanPromptNotesUpdatedAt, itemOf(read).HumanPromptNotesAddedAt);
  EXPECT_EQ(read.UpdatedAt, *itemOf(read).HumanPromptNotesAddedAt);
  const Instant added = *itemOf(read).HumanPromptNotesAddedAt;

  NextMillisecond();
  Clock c3 = Around([&] { EXPECT_OK(store().UpdateTodoPromptNotes(task.ID, item, "a short table")); });
  read = Read(task.ID);
  EXPECT_EQ(itemOf(read).HumanPromptNotes, "a short table");
  // The item's AddedAt stays at its add while UpdatedAt moves on.
  EXPECT_EQ(itemOf(read).HumanPromptNotesAddedAt, added);
  EXPECT_WITHIN(*itemOf(read).HumanPromptNotesUpdatedAt, c3);

  NextMillisecond();
  Clock c4 = Around([&] { EXPECT_OK(store().ClearTodoPromptNotes(task.ID, item)); });
  read = Read(task.ID);
  EXPECT_EQ(itemOf(read).HumanPromptNotes, "");
  EXPECT_FALSE(itemOf(read).HumanPromptNotesAddedAt.has_value());
  EXPECT_FALSE(itemOf(read).HumanPromptNotesUpdatedAt.has_value());
  EXPECT_WITHIN(read.UpdatedAt, c4);

  // Clearing an item without notes succeeds and moves only updatedAt.
  NextMillisecond();
  EXPECT_OK(store().ClearTodoPromptNotes(task.ID, (*task.Todos)[0].ID));

  // The task's own notes and the other items are as they were.
  read = Read(task.ID);
  EXPECT_EQ(read.HumanPromptNotes, before.HumanPromptNotes);
  EXPECT_EQ(read.HumanPromptNotesAddedAt, before.HumanPromptNotesAddedAt);
  EXPECT_EQ(read.HumanPromptNotesUpdatedAt, before.HumanPromptNotesUpdatedAt);
  ExpectTodoItemEq((*read.Todos)[0], (*before.Todos)[0]);
  ExpectTodoItemEq((*read.Todos)[2], (*before.Todos)[2]);
  // Item notes never change the item's status.
  EXPECT_EQ((*read.Todos)[1].Status, "pending");
}

TEST_P(TaskStoreTest, PromptNotesOnMissingTasksOrItemsAreNotFoundAndChangeNothing) {
  HumanTask human = Human();
  AgentTask task = Agent(human.ID, Todos(1));
  AgentTask other = Agent(human.ID, Todos(1));
  const std::string foreignItem = (*other.Todos)[0].ID;
  const std::string ownItem = (*task.Todos)[0].ID;
  // Every task-level and item-level call checks the agent task first, so with a human task's id
  // all six fail with this same message, with or without an item id.
  const std::string agentMissing = "agent task with ID " + human.ID + " not found";
  const std::string itemMissing = "todo item with ID " + foreignItem + " not found in agent task " + task.ID;

  // A human task's id names no agent task.
  EXPECT_ERROR(store().AddTaskPromptNotes(human.ID, "n"), agentMissing);
  EXPECT_ERROR(store().UpdateTaskPromptNotes(human.ID, "n"), agentMissing);
  EXPECT_ERROR(store().ClearTaskPromptNotes(human.ID), agentMissing);
  EXPECT_ERROR(store().AddTodoPromptNotes(human.ID, ownItem, "n"), agentMissing);
  EXPECT_ERROR(store().UpdateTodoPromptNotes(human.ID, ownItem, "n"), agentMissing);
  EXPECT_ERROR(store().ClearTodoPromptNotes(human.ID, ownItem), agentMissing);

  // Sleeps first so that any UpdatedAt these calls wrote would land on a new millisecond and be
  // caught by the comparisons below.
  NextMillisecond();
  EXPECT_ERROR(store().AddTodoPromptNotes(task.ID, foreignItem, "n"), itemMissing);
  EXPECT_ERROR(store().UpdateTodoPromptNotes(task.ID, foreignItem, "n"), itemMissing);
  EXPECT_ERROR(store().ClearTodoPromptNotes(task.ID, foreignItem), itemMissing);

  // Not even updatedAt moved.
  ExpectAgentTaskEq(Read(task.ID), Stored(task));
  ExpectAgentTaskEq(Read(other.ID), Stored(other));
}

// --- listing and clearing -----------------------------------------------------

TEST_P(TaskStoreTest, ListsAreAbsentWhenEmptyAndOtherwiseInInsertionOrder) {
  ASSERT_OK_AND_ASSIGN(auto humans, store().ListAllHumanTasks());
  // An empty board gives an absent list, not an empty one, and callers must tell the two apart.
  EXPECT_FALSE(humans.has_value());
  ASSERT_OK_AND_ASSIGN(auto agents, store().ListAllAgentTasks());
  EXPECT_FALSE(agents.has_value());

  HumanTask h1 = Human("one"), h2 = Human("two"), h3 = Human("three");
  // Agent tasks are created under h2, h1 and h2 in turn. Their list order is insertion order, a1
  // a2 a3, and not grouped by human task.
  AgentTask a1 = Agent(h2.ID, Todos(2), "x");
  AgentTask a2 = Agent(h1.ID, Todos(0), "y");
  AgentTask a3 = Agent(h2.ID, Todos(3), "x");
  EXPECT_OK(store().UpdateTodoStatus(a3.ID, (*a3.Todos)[2].ID, "in_progress", ""));
  // a3 is re-read because its item status and UpdatedAt changed after creation; it is then
  // compared as read, without Stored.
  a3 = Read(a3.ID);

  ASSERT_OK_AND_ASSIGN(humans, store().ListAllHumanTasks());
  ASSERT_TRUE(humans.has_value());
  ASSERT_EQ(humans->size(), 3u);
  ExpectHumanTaskEq((*humans)[0], Stored(h1));
  ExpectHumanTaskEq((*humans)[1], Stored(h2));
  ExpectHumanTaskEq((*humans)[2], Stored(h3));

  ASSERT_OK_AND_ASSIGN(agents, store().ListAllAgentTasks());
  ASSERT_TRUE(agents.has_value());
  ASSERT_EQ(agents->size(), 3u);
  ExpectAgentTaskEq((*agents)[0], Stored(a1));
  ExpectAgentTaskEq((*agents)[1], Stored(a2));
  ExpectAgentTaskEq((*agents)[2], a3);

}

// The board's pages: walked with `before`, they give every human task once,
// newest first, each with exactly its own agent tasks, as a cut of the whole
// lists would.
TEST_P(TaskStoreTest, HumanTaskPagesWalkTheBoardNewestFirst) {
  // With no tasks at all, even the first page is empty and has nothing more after it.
  ASSERT_OK_AND_ASSIGN(HumanTaskPage empty, store().ListHumanTaskPage(3, ""));
  EXPECT_TRUE(empty.HumanTasks.empty());
  EXPECT_TRUE(empty.AgentTasks.empty());
  EXPECT_FALSE(empty.More);

  std::vector<HumanTask> humans;
  for (int i = 0; i < 5; ++i) humans.push_back(Human("prompt " + std::to_string(i)));
  // Agent tasks go to humans 4, 0, 4 and 2, so pages differ in how many agent tasks they carry,
  // and human 4 has two.
  Agent(humans[4].ID, Todos(2), "a");
  Agent(humans[0].ID, Todos(1), "b");
  Agent(humans[4].ID, Todos(0), "c");
  Agent(humans[2].ID, Todos(3), "d");
  ASSERT_OK_AND_ASSIGN(auto allHumans, store().ListAllHumanTasks());
  ASSERT_OK_AND_ASSIGN(auto allAgents, store().ListAllAgentTasks());

  std::string before;
  std::vector<std::string> seen;
  // The walk is bounded: five tasks at two per page take three pages, so a fourth round runs only
  // if More never turns false.
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE("page " + std::to_string(round));
    ASSERT_OK_AND_ASSIGN(HumanTaskPage page, store().ListHumanTaskPage(2, before));
    // CutHumanTaskPage cuts the expected page from the full lists; the store's own query must give
    // the same tasks, agent tasks and More.
    ASSERT_OK_AND_ASSIGN(HumanTaskPage want, CutHumanTaskPage(*allHumans, *allAgents, 2, before));
    ASSERT_EQ(page.HumanTasks.size(), want.HumanTasks.size());
    for (size_t i = 0; i < page.HumanTasks.size(); ++i) {
      ExpectHumanTaskEq(page.HumanTasks[i], want.HumanTasks[i]);
      seen.push_back(page.HumanTasks[i].ID);
    }
    ASSERT_EQ(page.AgentTasks.size(), want.AgentTasks.size());
    for (size_t i = 0; i < page.AgentTasks.size(); ++i) ExpectAgentTaskEq(page.AgentTasks[i], want.AgentTasks[i]);
    EXPECT_EQ(page.More, want.More);
    if (!page.More) break;
    // The cursor is the last human task's id on the page, and the next page starts after it. With
    // five tasks and pages of two: 4 and 3, then 2 and 1, then 0 with More false.
    before = page.HumanTasks.back().ID;
  }
  EXPECT_EQ(seen, (std::vector<std::string>{humans[4].ID, humans[3].ID, humans[2].ID, humans[1].ID, humans[0].ID}));

  ASSERT_OK_AND_ASSIGN(HumanTaskPage newest, store().ListHumanTaskPage(1, ""));
  ASSERT_EQ(newest.HumanTasks.size(), 1u);
  EXPECT_EQ(newest.HumanTasks[0].ID, humans[4].ID);
  // The newest human task's agent tasks a and c, in creation order; b and d belong to other
  // requests.
  ASSERT_EQ(newest.AgentTasks.size(), 2u);
  EXPECT_EQ(newest.AgentTasks[0].AgentName, "a");
  EXPECT_EQ(newest.AgentTasks[1].AgentName, "c");
  ASSERT_TRUE(newest.AgentTasks[0].Todos.has_value());
  EXPECT_EQ(newest.AgentTasks[0].Todos->size(), 2u);

  // An unknown cursor is an error, not an empty page.
  Result<HumanTaskPage> unknown = store().ListHumanTaskPage(2, "no-such-task");
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().message(), "human task with ID no-such-task not found");
}

TEST_P(TaskStoreTest, ClearingRemovesBothKindsAndCountsThem) {
  // Clearing an empty board succeeds with zero counts, and does so again a second time.
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE("empty board, round " + std::to_string(i));
    ASSERT_OK_AND_ASSIGN(ClearResult r, store().ClearAllTasks());
    EXPECT_EQ(r.HumanTasksDeleted, 0);
    EXPECT_EQ(r.AgentTasksDeleted, 0);
  }

  HumanTask h1 = Human(), h2 = Human();
  Agent(h1.ID, Todos(2));
  Agent(h1.ID, Todos(1));
  Agent(h2.ID, Todos(0));
  ClearResult r;
  Clock clock = Around([&] { ASSERT_OK_AND_ASSIGN(r, store().ClearAllTasks()); });
  EXPECT_EQ(r.HumanTasksDeleted, 2);
  EXPECT_EQ(r.AgentTasksDeleted, 3);
  EXPECT_WITHIN(r.ClearedAt, clock);
  // The offset is the local offset at the clearing instant, worked out the same way
  // LocalOffsetSeconds does it.
  EXPECT_EQ(r.ClearedAtOffsetSeconds, LocalOffsetSeconds(r.ClearedAt));

  ASSERT_OK_AND_ASSIGN(auto humans, store().ListAllHumanTasks());
  EXPECT_FALSE(humans.has_value());
  ASSERT_OK_AND_ASSIGN(auto agents, store().ListAllAgentTasks());
  EXPECT_FALSE(agents.has_value());
  EXPECT_ERROR(store().GetHumanTask(h1.ID), "human task with ID " + h1.ID + " not found");

  // A second clear finds nothing left to count.
  ASSERT_OK_AND_ASSIGN(r, store().ClearAllTasks());
  EXPECT_EQ(r.HumanTasksDeleted, 0);
  EXPECT_EQ(r.AgentTasksDeleted, 0);

  // The board works as before afterwards, in insertion order.
  HumanTask n1 = Human("after 1"), n2 = Human("after 2");
  ASSERT_OK_AND_ASSIGN(humans, store().ListAllHumanTasks());
  ASSERT_TRUE(humans.has_value());
  ASSERT_EQ(humans->size(), 2u);
  // Insertion order holds among the new tasks only; nothing of the cleared board shows.
  EXPECT_EQ((*humans)[0].ID, n1.ID);
  EXPECT_EQ((*humans)[1].ID, n2.ID);
}

TEST_P(TaskStoreTest, ARepeatedStartUpOnTheSameDataSeesAndSharesIt) {
  HumanTask human = Human();
  AgentTask task = Agent(human.ID, Todos(2));
  EXPECT_OK(store().UpdateTodoStatus(task.ID, (*task.Todos)[0].ID, "completed", "half"));
  AgentTask before = Read(task.ID);

  // A second store on the same instance, opened as a fresh start-up would open it; both stay open
  // on the shared data.
  ASSERT_OK_AND_ASSIGN(std::unique_ptr<TaskStorage> second, instance_->OpenTaskStorage());
  ASSERT_OK_AND_ASSIGN(AgentTask seen, second->GetAgentTask(task.ID));
  // before was already read back from the first store, so it is compared as it is, without Stored.
  ExpectAgentTaskEq(seen, before);
  ASSERT_OK_AND_ASSIGN(HumanTask seenHuman, second->GetHumanTask(human.ID));
  ExpectHumanTaskEq(seenHuman, Stored(human));

  // Writes through either store are visible to the other.
  EXPECT_OK(second->UpdateTodoStatus(task.ID, (*task.Todos)[1].ID, "completed", ""));
  // The second store's write completed the last item, and the first store sees the automatic
  // completion.
  EXPECT_EQ(Read(task.ID).Status, "completed");
  ASSERT_OK_AND_ASSIGN(std::unique_ptr<TaskStorage> third, instance_->OpenTaskStorage());
  ASSERT_OK_AND_ASSIGN(auto all, third->ListAllAgentTasks());
  ASSERT_TRUE(all.has_value());
  ASSERT_EQ(all->size(), 1u);
  // A third store, opened after those writes, lists the one agent task in its completed state.
  EXPECT_EQ((*all)[0].Status, "completed");
}

// --- the board's save of prompt notes ------------------------------------------

// The save chooses between adding and updating by what is stored, in the
// same call that writes: where nothing was saved yet it adds (both times),
// after that it updates (the added time stays), on the task and on an item
// alike; a save of an empty text still counts as notes saved. What it gives
// back is the task as a fresh read sees it.
TEST_P(TaskStoreTest, SavedPromptNotesAreAddedFirstAndUpdatedAfter) {
  using task_rules::NotesChange;
  HumanTask human = Human();
  AgentTask task = Agent(human.ID, Todos(2));
  const std::string item = (*task.Todos)[1].ID;
  struct Save {
    std::string TodoID;
    std::string Notes;
    NotesChange Chosen;
  };
  // Worked through: the first save on the task finds no stamps, so it adds, and the empty text
  // still stamps AddedAt, so "first" updates. The item has never had notes, so its first save adds
  // although the task's notes exist. The task's last save still updates.
  const Save saves[] = {
      {"", "", NotesChange::kAdd},                   // an empty text stamps the times ...
      {"", "first", NotesChange::kUpdate},           // ... so the next save updates
      {item, "on the item", NotesChange::kAdd},      // the item's notes are its own
      {item, "again", NotesChange::kUpdate},
      {"", "second", NotesChange::kUpdate},
  };
  std::optional<Instant> taskAdded;
  std::optional<Instant> itemAdded;
  for (const Save& save : saves) {
    NextMillisecond();
    std::optional<NotesChange> chosen;
    // chosen is an out-parameter: the store sets it to the change it picked.
    ASSERT_OK_AND_ASSIGN(AgentTask saved, store().SavePromptNotes(task.ID, save.TodoID, save.Notes, chosen));
    ASSERT_TRUE(chosen.has_value()) << save.Notes;
    EXPECT_EQ(*chosen, save.Chosen) << save.Notes;
    // What the save returns must equal a fresh read of the task.
    ExpectAgentTaskEq(saved, Read(task.ID));
    const bool onItem = !save.TodoID.empty();
    const std::string& notes = onItem ? (*saved.Todos)[1].HumanPromptNotes : saved.HumanPromptNotes;
    const std::optional<Instant>& added =
        onItem ? (*saved.Todos)[1].HumanPromptNotesAddedAt : saved.HumanPromptNotesAddedAt;
    const std::optional<Instant>& updated =
        onItem ? (*saved.Todos)[1].HumanPromptNotesUpdatedAt : saved.HumanPromptNotesUpdatedAt;
    EXPECT_EQ(notes, save.Notes);
    ASSERT_TRUE(added.has_value() && updated.has_value()) << save.Notes;
    // A reference to the first-added stamp of whichever target this save concerns: an add records
    // it, and later updates of the same target compare against it.
    std::optional<Instant>& firstAdded = onItem ? itemAdded : taskAdded;
    if (save.Chosen == NotesChange::kAdd) {
      EXPECT_EQ(added, updated) << save.Notes;
      firstAdded = added;
    } else {
      EXPECT_EQ(added, firstAdded) << save.Notes;
      // Strictly later because NextMillisecond ran between the add and this update.
      EXPECT_GT(*updated, *added) << save.Notes;
    }
  }
  // Item 0 never had notes saved, so it still has no stamps.
  EXPECT_FALSE((*Read(task.ID).Todos)[0].HumanPromptNotesUpdatedAt.has_value());
}

// A save where the task or the item is missing changes nothing, fails as not
// found and is worded as the add it would have been.
TEST_P(TaskStoreTest, SavedPromptNotesOnAMissingTaskOrItemAreNotFound) {
  using task_rules::NotesChange;
  HumanTask human = Human();
  AgentTask task = Agent(human.ID, Todos(1));
  AgentTask before = Read(task.ID);
  struct Missing {
    std::string TaskID;
    std::string TodoID;
    std::string Message;
  };
  // A missing task wins over any item id, so "t1" is never looked up. A human task's id names no
  // agent task.
  const Missing cases[] = {
      {"missing-id", "", "agent task with ID missing-id not found"},
      {"missing-id", "t1", "agent task with ID missing-id not found"},
      {task.ID, "missing-item", "todo item with ID missing-item not found in agent task " + task.ID},
      {human.ID, "", "agent task with ID " + human.ID + " not found"},
  };
  for (const Missing& m : cases) {
    std::optional<NotesChange> chosen;
    Result<AgentTask> saved = store().SavePromptNotes(m.TaskID, m.TodoID, "x", chosen);
    ASSERT_FALSE(saved.ok()) << m.Message;
    EXPECT_EQ(saved.error().message(), m.Message);
    EXPECT_EQ(saved.error().code(), ErrorCode::kNotFound) << m.Message;
    // Even when the save fails, chosen is set to kAdd, matching the add wording of the message.
    EXPECT_EQ(chosen, std::optional<NotesChange>(NotesChange::kAdd)) << m.Message;
  }
  ExpectAgentTaskEq(Read(task.ID), before);
}

// StoreBackendName puts the backend's name into each test name.
INSTANTIATE_TEST_SUITE_P(Backends, TaskStoreTest, ::testing::ValuesIn(StoreBackends()), StoreBackendName);

// --- the board query -------------------------------------------------------------

// A small board whose texts hold the characters a LIKE pattern or a regular
// expression would take for their own: each search below must find exactly
// the texts that hold it, nothing that merely fits a wildcard.
struct SearchBoard {
  // The Ticket request has two agent tasks, Storage and Docs have one each, and Bare has none.
  HumanTask Ticket, Storage, Bare, Docs;
  AgentTask AliceTicket, BobTicket, AliceStorage, CarolDocs;
};

// Ids only, so two task lists compare by order and membership and a mismatch prints readably.
std::vector<std::string> HumanIds(const std::vector<HumanTask>& tasks) {
  std::vector<std::string> ids;
  for (const HumanTask& t : tasks) ids.push_back(t.ID);
  return ids;
}
std::vector<std::string> AgentIds(const std::vector<AgentTask>& tasks) {
  std::vector<std::string> ids;
  for (const AgentTask& t : tasks) ids.push_back(t.ID);
  return ids;
}
// Name and agent task count of each BoardCount, in the order the store gives them.
std::vector<std::pair<std::string, int64_t>> Pairs(const std::vector<BoardCount>& counts) {
  std::vector<std::pair<std::string, int64_t>> out;
  for (const BoardCount& c : counts) out.emplace_back(c.Name, c.AgentTasks);
  return out;
}

// Reuses TaskStoreTest's SetUp and helpers, and adds a board built for searching and a checked
// query.
class BoardQueryStoreTest : public TaskStoreTest {
 protected:
  SearchBoard Arrange() {
    SearchBoard b;
    // Creation order sets the newest-first human order: Docs, Bare, Storage, Ticket.
    b.Ticket = Human("Fix ticket QC-101: login fails");
    b.AliceTicket = Make(b.Ticket.ID, "alice", "backend", {"write 50% of the tests", "plain step"});
    b.BobTicket = Make(b.Ticket.ID, "bob", "frontend", {"draw the form"});
    b.Storage = Human("Refactor the storage layer");
    b.AliceStorage = Make(b.Storage.ID, "alice", "backend", {"split file_a", "keep b"});
    b.Bare = Human("A request nobody took yet");
    b.Docs = Human("Write the docs");
    b.CarolDocs = Make(b.Docs.ID, "carol", "tech writer", {"outline"});
    // The C++ literal holds single backslashes, so the stored notes read C:\temp\build.
    EXPECT_OK(store().UpdateTaskStatus(b.AliceTicket.ID, "blocked", "waiting on C:\\temp\\build"));
    EXPECT_OK(store().UpdateTaskStatus(b.CarolDocs.ID, "blocked", ""));
    // Item notes with a dot, a star and markup, on AliceStorage's second item, "keep b".
    EXPECT_OK(store().AddTodoPromptNotes(b.AliceStorage.ID, (*b.AliceStorage.Todos)[1].ID, "<p>match a.*b only</p>"));
    EXPECT_OK(store().AddTaskPromptNotes(b.BobTicket.ID, "<p>Mind the CSRF token</p>"));
    return b;
  }
  AgentTask Make(const std::string& humanID, const std::string& name, const std::string& role,
                 const std::vector<std::string>& descriptions) {
    std::vector<TodoItemInput> todos;
    for (const std::string& d : descriptions) todos.push_back(TodoItemInput{d, "", "", "", ""});
    Result<AgentTask> t = store().CreateAgentTask({humanID, name, role, todos, "", {}, {}, ""});
    if (!t.ok()) {
      ADD_FAILURE() << t.error().message();
      return {};
    }
    return *t;
  }
  // The store's answer, checked against the reference cut from the whole lists.
  BoardQueryResult Query(const BoardQuery& q) {
    // On a store error it reports and returns an empty result, and the caller's own checks then
    // fail.
    Result<BoardQueryResult> got = store().QueryBoard(q);
    if (!got.ok()) {
      ADD_FAILURE() << got.error().message();
      return {};
    }
    Result<std::optional<std::vector<HumanTask>>> humans = store().ListAllHumanTasks();
    Result<std::optional<std::vector<AgentTask>>> agents = store().ListAllAgentTasks();
    if (!humans.ok() || !agents.ok()) {
      ADD_FAILURE() << "listing failed";
      return *got;
    }
    // CutBoardQuery works out the expected answer from the full lists in memory. Page, More and
    // every count from the store must agree with it.
    Result<BoardQueryResult> want = CutBoardQuery(humans->value_or(std::vector<HumanTask>{}),
                                                  agents->value_or(std::vector<AgentTask>{}), q);
    if (!want.ok()) {
      ADD_FAILURE() << want.error().message();
      return *got;
    }
    EXPECT_EQ(HumanIds(got->Page.HumanTasks), HumanIds(want->Page.HumanTasks));
    EXPECT_EQ(AgentIds(got->Page.AgentTasks), AgentIds(want->Page.AgentTasks));
    EXPECT_EQ(got->Page.More, want->Page.More);
    EXPECT_EQ(got->Totals.HumanTasks, want->Totals.HumanTasks);
    EXPECT_EQ(got->Totals.AgentTasks, want->Totals.AgentTasks);
    EXPECT_EQ(Pairs(got->Totals.Statuses), Pairs(want->Totals.Statuses));
    EXPECT_EQ(Pairs(got->Totals.Agents), Pairs(want->Totals.Agents));
    return *got;
  }
};

TEST_P(BoardQueryStoreTest, FiltersFindExactlyTheirTasksAndCountTheWholeBoard) {
  const SearchBoard b = Arrange();
  using Ids = std::vector<std::string>;
  struct Case {
    const char* Name;
    BoardQuery Query;
    Ids Humans;  // newest first
    Ids Agents;  // stored order
  };
  // Query fields in brace order: agent, status, search text, page size, cursor. The agent filter
  // is exact and case-sensitive ("Alice" finds nothing), while the search text ignores case
  // ("qc-101" finds QC-101). Worked example: "50%" finds only "write 50% of the tests", and
  // "draw_the" fails to match "draw the".
  const std::vector<Case> cases = {
      {"no filter", {}, {b.Docs.ID, b.Bare.ID, b.Storage.ID, b.Ticket.ID},
       {b.AliceTicket.ID, b.BobTicket.ID, b.AliceStorage.ID, b.CarolDocs.ID}},
      {"agent", {"alice", "", "", 20, ""}, {b.Storage.ID, b.Ticket.ID}, {b.AliceTicket.ID, b.AliceStorage.ID}},
      {"status", {"", "blocked", "", 20, ""}, {b.Docs.ID, b.Ticket.ID}, {b.AliceTicket.ID, b.CarolDocs.ID}},
      {"agent and status", {"alice", "pending", "", 20, ""}, {b.Storage.ID}, {b.AliceStorage.ID}},
      {"unknown agent", {"Alice", "", "", 20, ""}, {}, {}},
      {"prompt, any case, brings its agent tasks", {"", "", "qc-101", 20, ""}, {b.Ticket.ID},
       {b.AliceTicket.ID, b.BobTicket.ID}},
      {"prompt of a request without agent tasks", {"", "", "NOBODY", 20, ""}, {b.Bare.ID}, {}},
      {"prompt under a status filter", {"", "pending", "qc-101", 20, ""}, {b.Ticket.ID}, {b.BobTicket.ID}},
      {"agent name", {"", "", "CAROL", 20, ""}, {b.Docs.ID}, {b.CarolDocs.ID}},
      {"role", {"", "", "tech wr", 20, ""}, {b.Docs.ID}, {b.CarolDocs.ID}},
      {"TODO description", {"", "", "draw the", 20, ""}, {b.Ticket.ID}, {b.BobTicket.ID}},
      {"agent task notes", {"", "", "c:\\temp", 20, ""}, {b.Ticket.ID}, {b.AliceTicket.ID}},
      {"task prompt notes", {"", "", "csrf", 20, ""}, {b.Ticket.ID}, {b.BobTicket.ID}},
      {"TODO prompt notes", {"", "", "a.*b", 20, ""}, {b.Storage.ID}, {b.AliceStorage.ID}},
      {"percent is a character", {"", "", "50%", 20, ""}, {b.Ticket.ID}, {b.AliceTicket.ID}},
      {"lone percent", {"", "", "%", 20, ""}, {b.Ticket.ID}, {b.AliceTicket.ID}},
      {"underscore is a character", {"", "", "e_a", 20, ""}, {b.Storage.ID}, {b.AliceStorage.ID}},
      {"underscore matches no other character", {"", "", "draw_the", 20, ""}, {}, {}},
      {"dot star is no wildcard", {"", "", "t.*s", 20, ""}, {}, {}},
      {"backslash is a character", {"", "", "\\", 20, ""}, {b.Ticket.ID}, {b.AliceTicket.ID}},
      {"backslash escapes nothing", {"", "", "\\temp\\b", 20, ""}, {b.Ticket.ID}, {b.AliceTicket.ID}},
      {"brackets and anchors", {"", "", "^[a]$", 20, ""}, {}, {}},
      {"nothing matches", {"", "", "zzz", 20, ""}, {}, {}},
  };
  // With a page size of 20, every case fits on one page, so More is false and the totals equal the
  // page sizes.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    BoardQueryResult r = Query(c.Query);
    EXPECT_EQ(HumanIds(r.Page.HumanTasks), c.Humans);
    EXPECT_EQ(AgentIds(r.Page.AgentTasks), c.Agents);
    EXPECT_EQ(r.Totals.HumanTasks, static_cast<int64_t>(c.Humans.size()));
    EXPECT_EQ(r.Totals.AgentTasks, static_cast<int64_t>(c.Agents.size()));
    EXPECT_FALSE(r.Page.More);
  }

  // The counts leave their own filter out, so each choice shows what it
  // would find.
  BoardQueryResult r = Query({"alice", "blocked", "", 20, ""});
  // Worked example for agent alice with status blocked. The status counts drop the status filter:
  // alice has AliceTicket blocked and AliceStorage pending, so blocked 1 and pending 1. The agent
  // counts drop the agent filter: the blocked tasks are AliceTicket and CarolDocs, so alice 1 and
  // carol 1.
  EXPECT_EQ(Pairs(r.Totals.Statuses),
            (std::vector<std::pair<std::string, int64_t>>{{"blocked", 1}, {"pending", 1}}));
  EXPECT_EQ(Pairs(r.Totals.Agents), (std::vector<std::pair<std::string, int64_t>>{{"alice", 1}, {"carol", 1}}));
  r = Query({});
  // With no filter, alice has two agent tasks and bob and carol one each, listed in this order.
  EXPECT_EQ(Pairs(r.Totals.Agents),
            (std::vector<std::pair<std::string, int64_t>>{{"alice", 2}, {"bob", 1}, {"carol", 1}}));
}

TEST_P(BoardQueryStoreTest, PagesWalkTheMatchesNewestFirstAndBadQueriesAreRefused) {
  // A search on an empty board gives no tasks and no counts.
  BoardQueryResult empty = Query({"", "", "x", 2, ""});
  EXPECT_TRUE(empty.Page.HumanTasks.empty());
  EXPECT_EQ(empty.Totals.HumanTasks, 0);
  EXPECT_TRUE(empty.Totals.Agents.empty());

  std::vector<HumanTask> humans;
  for (int i = 0; i < 7; ++i) {
    humans.push_back(Human("request " + std::to_string(i)));
    // Even indexes get agent "even", so four of the seven requests match: 6, 4, 2 and 0.
    Make(humans.back().ID, i % 2 == 0 ? "even" : "odd", "r", {"step"});
  }
  std::vector<std::string> seen;
  std::string before;
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE("page " + std::to_string(round));
    // Pages of two over four matches give 6 and 4, then 2 and 0 with More false; Totals stays 4 on
    // every page.
    BoardQueryResult r = Query({"even", "", "", 2, before});
    EXPECT_EQ(r.Totals.HumanTasks, 4);
    for (const HumanTask& h : r.Page.HumanTasks) seen.push_back(h.ID);
    // Each matching request has exactly one agent task, its "even" one.
    ASSERT_EQ(r.Page.AgentTasks.size(), r.Page.HumanTasks.size());
    if (!r.Page.More) break;
    before = r.Page.HumanTasks.back().ID;
  }
  EXPECT_EQ(seen, (std::vector<std::string>{humans[6].ID, humans[4].ID, humans[2].ID, humans[0].ID}));

  // A cursor may name a human task the filters leave out.
  BoardQueryResult below = Query({"even", "", "", 20, humans[5].ID});
  // humans[5] is "odd" and filtered out, yet the page starts just after it: 4, 2, 0.
  EXPECT_EQ(HumanIds(below.Page.HumanTasks), (std::vector<std::string>{humans[4].ID, humans[2].ID, humans[0].ID}));

  Result<BoardQueryResult> unknown = store().QueryBoard({"", "", "", 2, "no-such-task"});
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().message(), "human task with ID no-such-task not found");
  // Each query is refused as an invalid argument: a text with an embedded NUL, a one-byte text, a
  // text one byte over kMaxBoardQueryTextBytes, and a page size of zero.
  for (const BoardQuery& bad : {BoardQuery{"", "", std::string("a\0b", 3), 2, ""}, BoardQuery{"", "", "\xff", 2, ""},
                                BoardQuery{"", "", std::string(kMaxBoardQueryTextBytes + 1, 'a'), 2, ""},
                                BoardQuery{"", "", "", 0, ""}}) {
    Result<BoardQueryResult> refused = store().QueryBoard(bad);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().code(), ErrorCode::kInvalidArgument) << refused.error().message();
  }
}

// --- history --------------------------------------------------------------------

struct EventView {
  // The fields the history checks compare; the event id and time are left out because they differ
  // from run to run.
  std::string Kind, TodoID, Old, New, Origin;
  bool operator==(const EventView&) const = default;
};
// GoogleTest finds this through the argument type and uses it to print EventView values when a
// vector comparison fails.
void PrintTo(const EventView& e, std::ostream* os) {
  *os << "{" << e.Kind << " todo=" << e.TodoID << " " << e.Old << "->" << e.New << " " << e.Origin << "}";
}

class TaskHistoryStoreTest : public TaskStoreTest {
 protected:
  // Walks the history three events at a time, with the last event's id as cursor, so any longer
  // history crosses pages; at most 50 pages are read.
  std::vector<TaskEvent> History(const std::string& taskID) {
    std::vector<TaskEvent> all;
    std::string before;
    for (int round = 0; round < 50; ++round) {
      Result<TaskHistoryPage> page = store().ListTaskHistory(taskID, 3, before);
      if (!page.ok()) {
        ADD_FAILURE() << page.error().message();
        return all;
      }
      EXPECT_LE(page->Events.size(), 3u);
      all.insert(all.end(), page->Events.begin(), page->Events.end());
      if (!page->More) break;
      before = page->Events.back().ID;
    }
    return all;
  }
  static std::vector<EventView> Views(const std::vector<TaskEvent>& events) {
    std::vector<EventView> out;
    for (const TaskEvent& e : events) out.push_back({e.Kind, e.TodoID, e.OldValue, e.NewValue, e.Origin});
    return out;
  }
};

TEST_P(TaskHistoryStoreTest, EveryChangeIsRecordedNewestFirstWithItsOrigin) {
  HumanTask human;
  AgentTask task;
  // Both creations sit inside one Clock, so the oldest event, the agent task's creation, can be
  // bounded.
  Clock created = Around([&] {
    human = Human();
    task = Agent(human.ID, Todos(2), "alice");
  });
  const std::string t1 = (*task.Todos)[0].ID, t2 = (*task.Todos)[1].ID;
  EXPECT_OK(store().UpdateTaskStatus(task.ID, "in_progress", "started"));
  EXPECT_OK(store().UpdateTodoStatus(task.ID, t1, "completed", ""));
  // A view of the same store whose writes are recorded with origin "board"; the plain store
  // records "tool".
  std::unique_ptr<TaskStorage> board = store().WithOrigin(ChangeOrigin::kBoard);
  EXPECT_OK(board->AddTaskPromptNotes(task.ID, "<p>a</p>"));
  EXPECT_OK(board->AddTodoPromptNotes(task.ID, t2, "<p>b</p>"));
  EXPECT_OK(store().UpdateTaskPromptNotes(task.ID, "<p>c</p>"));
  EXPECT_OK(store().UpdateTodoPromptNotes(task.ID, t2, "<p>d</p>"));
  EXPECT_OK(store().ClearTodoPromptNotes(task.ID, t2));
  EXPECT_OK(store().ClearTaskPromptNotes(task.ID));
  EXPECT_OK(store().UpdateTodoStatus(task.ID, t2, "completed", ""));  // completes the task
  EXPECT_OK(store().UpdateTodoStatus(task.ID, t2, "in_progress", ""));
  EXPECT_OK(board->UpdateTaskStatus(human.ID, "completed", ""));
  // Calls that change nothing record nothing.
  EXPECT_FALSE(store().UpdateTodoStatus(task.ID, "no-such-item", "completed", "").ok());
  EXPECT_FALSE(store().AddTodoPromptNotes(task.ID, "no-such-item", "x").ok());
  EXPECT_FALSE(store().UpdateTaskStatus("no-such-task", "completed", "").ok());

  const std::vector<TaskEvent> events = History(task.ID);
  EXPECT_EQ(Views(events), (std::vector<EventView>{
                               {"todo_status", t2, "completed", "in_progress", "tool"},
                               {"auto_completed", "", "in_progress", "completed", "tool"},
                               {"todo_status", t2, "pending", "completed", "tool"},
                               {"prompt_notes_cleared", "", "", "", "tool"},
                               {"prompt_notes_cleared", t2, "", "", "tool"},
                               {"prompt_notes_updated", t2, "", "", "tool"},
                               {"prompt_notes_updated", "", "", "", "tool"},
                               {"prompt_notes_added", t2, "", "", "board"},
                               {"prompt_notes_added", "", "", "", "board"},
                               {"todo_status", t1, "pending", "completed", "tool"},
                               {"status", "", "pending", "in_progress", "tool"},
                               {"created", "", "", "pending", "tool"},
                           }));
  std::set<std::string> ids;
  for (const TaskEvent& e : events) {
    // Every event carries its task's id and the agent task's agent name.
    EXPECT_EQ(e.TaskID, task.ID);
    EXPECT_EQ(e.AgentName, "alice");
    ids.insert(e.ID);
  }
  // No two events share an id.
  EXPECT_EQ(ids.size(), events.size());
  ASSERT_FALSE(events.empty());
  EXPECT_WITHIN(events.back().At, created);
  // Each event is no later than the one listed before it.
  for (size_t i = 1; i < events.size(); ++i) EXPECT_LE(events[i].At, events[i - 1].At);

  // The human task's own history: its creation and the board's status change, with no agent name.
  EXPECT_EQ(Views(History(human.ID)), (std::vector<EventView>{
                                          {"status", "", "pending", "completed", "board"},
                                          {"created", "", "", "pending", "tool"},
                                      }));
  for (const TaskEvent& e : History(human.ID)) EXPECT_EQ(e.AgentName, "");
}

TEST_P(TaskHistoryStoreTest, UnknownTasksAndCursorsAreRefused) {
  EXPECT_ERROR(store().ListTaskHistory("no-such-task", 5, ""), "task with ID no-such-task not found");
  HumanTask human = Human();
  ASSERT_OK_AND_ASSIGN(TaskHistoryPage one, store().ListTaskHistory(human.ID, 5, ""));
  ASSERT_EQ(one.Events.size(), 1u);
  EXPECT_FALSE(one.More);
  // A cursor that is no event id is an invalid argument, while an unknown task is not found.
  Result<TaskHistoryPage> bad = store().ListTaskHistory(human.ID, 5, "not a cursor");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().code(), ErrorCode::kInvalidArgument);
}

TEST_P(TaskHistoryStoreTest, LastToolChangesNameEachAgentsLatestOwnWriteAndClearingForgetsAll) {
  ASSERT_OK_AND_ASSIGN(std::vector<AgentLastChange> none, store().ListLastToolChanges());
  EXPECT_TRUE(none.empty());
  HumanTask human = Human();
  AgentTask bob = Agent(human.ID, Todos(1), "bob");
  // bob is created a millisecond before alice's tasks, so the two creation stamps differ.
  NextMillisecond();
  AgentTask alice1 = Agent(human.ID, Todos(1), "alice");
  AgentTask alice2 = Agent(human.ID, Todos(1), "alice");
  NextMillisecond();
  // alice's latest tool write is this status change on alice1, later than both of her creations.
  Clock aliceWrite = Around([&] { EXPECT_OK(store().UpdateTaskStatus(alice1.ID, "in_progress", "")); });
  NextMillisecond();
  // The people's changes are not the agent's.
  std::unique_ptr<TaskStorage> board = store().WithOrigin(ChangeOrigin::kBoard);
  EXPECT_OK(board->AddTaskPromptNotes(alice2.ID, "<p>x</p>"));
  EXPECT_OK(board->UpdateTaskStatus(bob.ID, "blocked", ""));
  // A view of origin "tool" again writes as the tools do.
  std::unique_ptr<TaskStorage> tool = board->WithOrigin(ChangeOrigin::kTool);
  // Origin tool but on a human task, which has no agent, so it counts for no one.
  EXPECT_OK(tool->UpdateTaskStatus(human.ID, "in_progress", ""));  // no agent

  ASSERT_OK_AND_ASSIGN(std::vector<AgentLastChange> last, store().ListLastToolChanges());
  // Two entries. alice's is her status change. bob's is his creation, since his later status
  // change came from the board. alice's board notes on alice2 do not count.
  ASSERT_EQ(last.size(), 2u);
  EXPECT_EQ(last[0].AgentName, "alice");
  EXPECT_EQ(last[0].TaskID, alice1.ID);
  EXPECT_WITHIN(last[0].At, aliceWrite);
  EXPECT_EQ(last[1].AgentName, "bob");
  EXPECT_EQ(last[1].TaskID, bob.ID);
  // bob's last tool write is the creation itself, kept cut to milliseconds.
  EXPECT_EQ(last[1].At, Ms(bob.CreatedAt));

  // ClearAllTasks gives a Result<ClearResult>, not a Status, so it is turned into one for
  // ASSERT_OK.
  ASSERT_OK(store().ClearAllTasks().ok() ? Status::Ok() : Status(Error("clear failed")));
  ASSERT_OK_AND_ASSIGN(last, store().ListLastToolChanges());
  EXPECT_TRUE(last.empty());
  // Clearing removes the history too: the old task is unknown to ListTaskHistory.
  EXPECT_ERROR(store().ListTaskHistory(alice1.ID, 5, ""), "task with ID " + alice1.ID + " not found");
  // A new task starts with its own history only.
  HumanTask again = Human();
  ASSERT_OK_AND_ASSIGN(TaskHistoryPage page, store().ListTaskHistory(again.ID, 50, ""));
  // Only the new task's creation event.
  EXPECT_EQ(page.Events.size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Backends, BoardQueryStoreTest, ::testing::ValuesIn(StoreBackends()), StoreBackendName);

INSTANTIATE_TEST_SUITE_P(Backends, TaskHistoryStoreTest, ::testing::ValuesIn(StoreBackends()), StoreBackendName);



// --- the board's cockpit: compare-and-set notes, one request, the roster, the change feed ---

class CockpitStoreTest : public TaskHistoryStoreTest {
 protected:
  // The notes version as a reader sees it on the task or its item.
  std::optional<Instant> VersionOf(const std::string& taskID, const std::string& todoID) {
    return task_rules::NotesVersionOf(Read(taskID), todoID);
  }
  // Notes of nullopt clear; chosen is thrown away here.
  Result<NotesWriteOutcome> Replace(const std::string& taskID, const std::string& todoID,
                                    std::optional<std::string> notes, std::optional<Instant> replaces) {
    std::optional<task_rules::NotesChange> chosen;
    return store().ReplacePromptNotes(taskID, NotesWrite{todoID, std::move(notes)}, replaces, chosen);
  }
};

// A save or clear goes through only over the version it names (none: there
// were no notes); over any other it writes nothing and gives the task as it
// stands, on the task and on an item alike.
TEST_P(CockpitStoreTest, NotesAreReplacedOnlyOverTheVersionRead) {
  HumanTask human = Human();
  AgentTask task = Agent(human.ID, Todos(2));
  for (const std::string& todo : {std::string(), (*task.Todos)[1].ID}) {
    SCOPED_TRACE(todo.empty() ? "task" : "item");
    ASSERT_OK_AND_ASSIGN(NotesWriteOutcome first, Replace(task.ID, todo, "first", std::nullopt));
    EXPECT_TRUE(first.Written);
    ExpectAgentTaskEq(first.Task, Read(task.ID));
    const std::optional<Instant> v1 = VersionOf(task.ID, todo);
    ASSERT_TRUE(v1.has_value());

    AgentTask before = Read(task.ID);
    ASSERT_OK_AND_ASSIGN(NotesWriteOutcome again, Replace(task.ID, todo, "as if new", std::nullopt));
    EXPECT_FALSE(again.Written) << "none named, some stored";
    ExpectAgentTaskEq(again.Task, before);
    ExpectAgentTaskEq(Read(task.ID), before);

    NextMillisecond();
    ASSERT_OK_AND_ASSIGN(NotesWriteOutcome second, Replace(task.ID, todo, "second", v1));
    EXPECT_TRUE(second.Written);
    const std::optional<Instant> v2 = VersionOf(task.ID, todo);
    ASSERT_TRUE(v2.has_value());
    // Later because NextMillisecond ran between the two writes, which is what lets v1 be told from
    // v2.
    EXPECT_GT(*v2, *v1);

    before = Read(task.ID);
    // Both a save and a clear are tried over the stale v1, and neither writes.
    for (std::optional<std::string> notes : {std::optional<std::string>("late"), std::optional<std::string>()}) {
      ASSERT_OK_AND_ASSIGN(NotesWriteOutcome stale, Replace(task.ID, todo, notes, v1));
      EXPECT_FALSE(stale.Written) << (notes ? "save" : "clear") << " over a newer version";
      ExpectAgentTaskEq(stale.Task, before);
    }
    ExpectAgentTaskEq(Read(task.ID), before);

    ASSERT_OK_AND_ASSIGN(NotesWriteOutcome cleared, Replace(task.ID, todo, std::nullopt, v2));
    EXPECT_TRUE(cleared.Written);
    EXPECT_FALSE(VersionOf(task.ID, todo).has_value());
    // Clearing again over v2 is refused: after the clear there is no version, and v2 is not that.
    ASSERT_OK_AND_ASSIGN(NotesWriteOutcome clearedAgain, Replace(task.ID, todo, std::nullopt, v2));
    EXPECT_FALSE(clearedAgain.Written) << "cleared meanwhile";
  }
  // Each change is in the history once, as any notes change is.
  std::vector<TaskEvent> events = History(task.ID);
  // Two clears were written, one on the task and one on the item; refused calls record nothing.
  EXPECT_EQ(std::count_if(events.begin(), events.end(),
                          [](const TaskEvent& e) { return e.Kind == task_event::kNotesCleared; }),
            2);
}

TEST_P(CockpitStoreTest, NotesReplacedOnAMissingTaskOrItemAreNotFoundAndWordedByTheirChange) {
  using task_rules::NotesChange;
  HumanTask human = Human();
  AgentTask task = Agent(human.ID, Todos(1));
  struct Case {
    std::string TaskID, TodoID;
    std::optional<std::string> Notes;
    NotesChange Chosen;
  };
  // With the task or the item missing, a save is reported as an add and a clear as a clear.
  const Case cases[] = {
      {"missing-id", "", "x", NotesChange::kAdd},
      {"missing-id", "", std::nullopt, NotesChange::kClear},
      {task.ID, "missing-item", "x", NotesChange::kAdd},
      {task.ID, "missing-item", std::nullopt, NotesChange::kClear},
  };
  for (const Case& c : cases) {
    std::optional<NotesChange> chosen;
    Result<NotesWriteOutcome> out =
        store().ReplacePromptNotes(c.TaskID, NotesWrite{c.TodoID, c.Notes}, std::nullopt, chosen);
    ASSERT_FALSE(out.ok()) << c.TaskID << c.TodoID;
    EXPECT_EQ(out.error().code(), ErrorCode::kNotFound);
    EXPECT_EQ(chosen, std::optional<NotesChange>(c.Chosen));
  }
}

// Many writers naming the same version: exactly one of them writes.
TEST_P(CockpitStoreTest, ConcurrentReplacementsOfOneVersionWriteOnce) {
  HumanTask human = Human();
  AgentTask task = Agent(human.ID, Todos(1));
  const std::string todo = (*task.Todos)[0].ID;
  // Sets base notes, and so a version that every writer will name.
  ASSERT_OK(Replace(task.ID, todo, "base", std::nullopt));
  const std::optional<Instant> base = VersionOf(task.ID, todo);
  NextMillisecond();
  constexpr int kWriters = 6;
  std::atomic<int> written{0};
  std::latch start(kWriters);
  std::vector<std::thread> writers;
  for (int i = 0; i < kWriters; ++i) {
    writers.emplace_back([&, i] {
      start.arrive_and_wait();
      Result<NotesWriteOutcome> out = Replace(task.ID, todo, "writer " + std::to_string(i), base);
      // Only a written outcome counts; a refused writer comes back ok with Written false.
      if (out.ok() && out->Written) ++written;
    });
  }
  for (std::thread& t : writers) t.join();
  // Exactly one: zero would mean none got through, and two would mean two writers saw the same
  // version.
  EXPECT_EQ(written.load(), 1);
}

TEST_P(CockpitStoreTest, AHumanTaskItemHoldsItsOwnAgentTasksOnly) {
  HumanTask one = Human("one");
  HumanTask two = Human("two");
  AgentTask a = Agent(one.ID, Todos(2), "ada");
  Agent(two.ID, Todos(1), "bob");
  AgentTask c = Agent(one.ID, Todos(0), "cy");
  // An item holds one human task and its own agent tasks in creation order, with More false; bob's
  // task under two is left out.
  ASSERT_OK_AND_ASSIGN(HumanTaskPage item, store().GetHumanTaskItem(one.ID));
  ASSERT_EQ(item.HumanTasks.size(), 1u);
  ExpectHumanTaskEq(item.HumanTasks[0], ReadHuman(one.ID));
  EXPECT_FALSE(item.More);
  ASSERT_EQ(item.AgentTasks.size(), 2u);
  ExpectAgentTaskEq(item.AgentTasks[0], Read(a.ID));
  ExpectAgentTaskEq(item.AgentTasks[1], Read(c.ID));
  ASSERT_OK_AND_ASSIGN(HumanTaskPage empty, store().GetHumanTaskItem(Human("three").ID));
  EXPECT_TRUE(empty.AgentTasks.empty());
  // An agent task's id is not found as a human task.
  Result<HumanTaskPage> missing = store().GetHumanTaskItem(a.ID);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "human task with ID " + a.ID + " not found");
  EXPECT_EQ(missing.error().code(), ErrorCode::kNotFound);
}

// The roster of a small day's board, against the interface's reference
// (which reads the whole board and each task's history).
TEST_P(CockpitStoreTest, TheRosterTellsWhoIsWorkingStuckOrUntouched) {
  HumanTask h1 = Human("one");
  HumanTask h2 = Human("two");
  AgentTask working = Agent(h1.ID, Todos(2), "ada");
  AgentTask stuck = Agent(h1.ID, Todos(1), "bob");
  AgentTask idle = Agent(h2.ID, Todos(1), "cy");
  AgentTask done = Agent(h2.ID, Todos(1), "ada");
  AgentTask reopened = Agent(h2.ID, Todos(1), "dee");
  ASSERT_OK(store().UpdateTodoStatus(working.ID, (*working.Todos)[0].ID, "completed", ""));
  NextMillisecond();
  ASSERT_OK(store().UpdateTaskStatus(working.ID, "in_progress", ""));
  ASSERT_OK(store().UpdateTaskStatus(stuck.ID, "blocked", "Waiting for the key"));
  ASSERT_OK(store().UpdateTaskStatus(done.ID, "completed", ""));
  ASSERT_OK(store().UpdateTaskStatus(reopened.ID, "in_progress", ""));
  ASSERT_OK(store().UpdateTaskStatus(reopened.ID, "pending", ""));  // touched, though pending again
  std::unique_ptr<TaskStorage> board = store().WithOrigin(ChangeOrigin::kBoard);
  ASSERT_OK(board->AddTaskPromptNotes(idle.ID, "please start"));  // a person's note touches nothing

  // "missing" names no human task, yet the roster still comes back; Requests then holds h2 and h1
  // alone, in the order asked.
  ASSERT_OK_AND_ASSIGN(BoardRoster roster, store().ReadRoster({h2.ID, "missing", h1.ID}));
  // A qualified call: it runs TaskStorage's own ReadRoster and not the backend's override, so its
  // answer serves as the reference.
  ASSERT_OK_AND_ASSIGN(BoardRoster reference, store().TaskStorage::ReadRoster({h2.ID, "missing", h1.ID}));

  ASSERT_EQ(roster.Agents.size(), 4u);
  // Worked example for ada: working is in_progress and done is completed, so 0 pending, 1 in
  // progress, 1 completed and 0 blocked. Her current task is working, at item 1, the first item
  // not yet completed.
  const RosterAgent& ada = roster.Agents[0];
  EXPECT_EQ(ada.AgentName, "ada");
  ASSERT_TRUE(ada.CurrentTask.has_value());
  EXPECT_EQ(ada.CurrentTask->AgentTaskID, working.ID);
  EXPECT_EQ(ada.CurrentTask->HumanTaskID, h1.ID);
  EXPECT_EQ(ada.CurrentTask->Todo, std::optional<std::string>((*working.Todos)[1].Description));
  EXPECT_EQ(std::make_tuple(ada.Pending, ada.InProgress, ada.Completed, ada.Blocked), std::make_tuple(0, 1, 1, 0));
  EXPECT_TRUE(ada.LastAgentWrite.has_value());
  // Agents come as ada, bob, cy, dee here. cy's task has only a board note, so cy has no agent
  // write.
  EXPECT_EQ(roster.Agents[2].AgentName, "cy");
  EXPECT_FALSE(roster.Agents[2].LastAgentWrite.has_value()) << "created and noted by others only";
  // bob's only task is blocked, and he has no current task.
  EXPECT_FALSE(roster.Agents[1].CurrentTask.has_value());

  ASSERT_EQ(roster.Blocked.size(), 1u);
  EXPECT_EQ(roster.Blocked[0].AgentTaskID, stuck.ID);
  EXPECT_EQ(roster.Blocked[0].Reason, std::optional<std::string>("Waiting for the key"));
  // Since is the blocked task's UpdatedAt, the moment the blocked status was written.
  EXPECT_EQ(roster.Blocked[0].Since, Read(stuck.ID).UpdatedAt);
  ASSERT_EQ(roster.Untouched.size(), 1u);
  // Only cy's task is untouched; dee's went to in_progress and back to pending, which still counts
  // as touched.
  EXPECT_EQ(roster.Untouched[0].AgentTaskID, idle.ID);
  EXPECT_EQ(roster.Untouched[0].CreatedAt, Read(idle.ID).CreatedAt);
  ASSERT_EQ(roster.Requests.size(), 2u);
  EXPECT_EQ(roster.Requests[0].HumanTaskID, h2.ID);
  // Worked example: h2 holds cy's, done and dee's tasks, so 3 agent tasks, 1 completed and none
  // blocked. h1 holds working and stuck, so 2 agent tasks, none completed and 1 blocked.
  EXPECT_EQ(std::make_tuple(roster.Requests[0].AgentTasks, roster.Requests[0].Completed, roster.Requests[0].Blocked),
            std::make_tuple(3, 1, 0));
  EXPECT_EQ(std::make_tuple(roster.Requests[1].AgentTasks, roster.Requests[1].Completed, roster.Requests[1].Blocked),
            std::make_tuple(2, 0, 1));

  // Every backend agrees with the reference, member by member.
  auto agentView = [](const RosterAgent& a) {
    // Current task by id only, plus the write time and the four counts, so a backend and the
    // reference are compared member by member.
    return std::make_tuple(a.AgentName, a.CurrentTask ? a.CurrentTask->AgentTaskID : "", a.LastAgentWrite, a.Pending,
                           a.InProgress, a.Completed, a.Blocked);
  };
  ASSERT_EQ(roster.Agents.size(), reference.Agents.size());
  for (size_t i = 0; i < roster.Agents.size(); ++i) EXPECT_EQ(agentView(roster.Agents[i]), agentView(reference.Agents[i]));
  ASSERT_EQ(reference.Blocked.size(), 1u);
  EXPECT_EQ(roster.Blocked[0].Since, reference.Blocked[0].Since);
  ASSERT_EQ(reference.Untouched.size(), 1u);
  EXPECT_EQ(reference.Untouched[0].AgentTaskID, idle.ID);
  ASSERT_EQ(reference.Requests.size(), 2u);
}

// The change feed: which requests changed since a position, on a store that
// keeps an order of its history; nothing known after a clear.
TEST_P(CockpitStoreTest, TheChangeFeedNamesTheRequestsThatChanged) {
  // A position taken before any change; what happens after it is what the feed reports.
  ASSERT_OK_AND_ASSIGN(std::string start, store().HistoryPosition());
  HumanTask h1 = Human("one");
  HumanTask h2 = Human("two");
  AgentTask a1 = Agent(h1.ID, Todos(1));
  ASSERT_OK_AND_ASSIGN(HistoryChanges first, store().HumanTasksChangedSince(start));
  // A backend that answers with no id list keeps no order of its history, and the rest of the case
  // is skipped for it.
  if (!first.HumanTaskIDs) GTEST_SKIP() << "this store keeps no order of its history";
  EXPECT_EQ(std::set<std::string>(first.HumanTaskIDs->begin(), first.HumanTaskIDs->end()),
            (std::set<std::string>{h1.ID, h2.ID}));

  ASSERT_OK(store().UpdateTodoStatus(a1.ID, (*a1.Todos)[0].ID, "in_progress", ""));
  ASSERT_OK_AND_ASSIGN(HistoryChanges second, store().HumanTasksChangedSince(first.Position));
  ASSERT_TRUE(second.HumanTaskIDs.has_value());
  // Only h1: the item status change on a1 belongs to h1's request.
  EXPECT_EQ(*second.HumanTaskIDs, std::vector<std::string>{h1.ID});

  ASSERT_OK_AND_ASSIGN(HistoryChanges none, store().HumanTasksChangedSince(second.Position));
  ASSERT_TRUE(none.HumanTaskIDs.has_value());
  EXPECT_TRUE(none.HumanTaskIDs->empty());

  ASSERT_OK(store().ClearAllTasks());
  for (int i = 0; i < 5; ++i) Human("after the clear");
  ASSERT_OK_AND_ASSIGN(HistoryChanges cleared, store().HumanTasksChangedSince(second.Position));
  // After a clear, an old position gives no list at all, not an empty or partial one.
  EXPECT_FALSE(cleared.HumanTaskIDs.has_value()) << "a cleared history cannot tell";
  ASSERT_OK_AND_ASSIGN(HistoryChanges foreign, store().HumanTasksChangedSince("not a position"));
  // An unrecognised position also gives no list, not an error.
  EXPECT_FALSE(foreign.HumanTaskIDs.has_value());
}

INSTANTIATE_TEST_SUITE_P(Backends, CockpitStoreTest, ::testing::ValuesIn(StoreBackends()), StoreBackendName);

}  // namespace
}  // namespace qc::testing
