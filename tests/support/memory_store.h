/*
 * Keeps a task board and knowledge entries in plain vectors on a shared MemoryBoard, which every
 * store opened on it reads and writes under the board's one mutex. Task stores build records
 * through task_rules, store copies with times cut to milliseconds, and append a history event for
 * each change, stamped with the store's origin. WithOrigin gives another store on the same board
 * and source, differing only in origin. Prompt-notes compare-and-set goes through the interface's
 * default under a second lock. Knowledge entries are only appended, counted per collection, and
 * matched by substring.
 */
#pragma once

// An in-memory task board and knowledge base: plain containers behind one
// lock, no database. It is a backend of the store suites (tests/storage), so
// it answers as the real stores do, and it builds tasks, completes them and
// words its failures through the same task rules. The tools fuzz target runs
// it with counted ids and a ticking clock, so that each input starts from the
// same small board, can name its tasks and runs at full speed.
//
// What it does not model: a real text search (a query is a plain substring,
// every hit scoring 0.7, with no fallback), and failures of a database.

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "storage/knowledge/knowledge_records.h"
#include "storage/knowledge/knowledge_storage.h"
#include "storage/tasks/task_rules.h"
#include "storage/tasks/task_storage.h"
#include "common/time.h"

namespace qc::testing {

// Where a memory store takes its ids and times from.
struct MemoryStoreSource {
  task_rules::IdSource NewId = task_rules::RandomId;
  std::function<Instant()> Now = NowUtc;

  // Ids "n1", "n2", ... and a clock one second further at every reading,
  // from a fixed start: the same calls give the same records.
  static MemoryStoreSource Counted() {
    // Lambdas capture these counters by shared_ptr, so every copy of the source (WithOrigin copies
    // it) advances the same sequence; a second store on the board goes on from "n3", not from
    // "n1".
    auto serial = std::make_shared<int>(0);
    auto ticks = std::make_shared<int>(0);
    // Each reading adds one second before returning, so the first reading is the start plus one
    // second and the next is the start plus two.
    return {[serial]() -> Result<std::string> { return "n" + std::to_string(++*serial); },
            [ticks] { return Instant(std::chrono::seconds(1741356309 + ++*ticks)); }};
  }
};

// The records of one memory board, shared by every store opened on it.
struct MemoryBoard {
  // Guards every container below and EventsEver; each store method takes it for the whole
  // operation, so no operation sees another's partial change.
  std::mutex Mu;
  std::vector<HumanTask> Humans;
  std::vector<AgentTask> Agents;
  std::vector<KnowledgeEntry> Entries;
  // Only adds and updates append here, repeated texts included; clearing appends nothing, and
  // ClearAllTasks leaves the list as it is.
  std::vector<std::string> NotesWritten;  // every prompt-notes text stored, in order
  std::vector<TaskEvent> Events;          // the history, oldest first
  // Never reset, not even by ClearAllTasks, so event ids such as "e4" are not reused after the
  // history is cleared.
  int64_t EventsEver = 0;                 // events recorded, for their ids
  // Held across a compare-and-set of notes (the interface's look, compare
  // and write, each under Mu), so that two of them never interleave.
  std::mutex CompareAndSetMu;
};

// Answers the task interface from the shared board, with source_ for ids and times and origin_
// written into every history event it records.
class MemoryTaskStorage : public TaskStorage {
 public:
  explicit MemoryTaskStorage(std::shared_ptr<MemoryBoard> board, MemoryStoreSource source = {},
                             ChangeOrigin origin = ChangeOrigin::kTool)
      : board_(std::move(board)), source_(std::move(source)), origin_(origin) {}

  std::unique_ptr<TaskStorage> WithOrigin(ChangeOrigin origin) override {
    // Shares board_ and a copy of source_, so records and counted ids carry on across views; only
    // the origin stamped on new events differs.
    return std::make_unique<MemoryTaskStorage>(board_, source_, origin);
  }

  // A board with one human task "h" and one agent task "a" for agent "bot"
  // with TODO items "t1" and "t2", so that fuzz inputs can name them.
  void AddSampleBoard() {
    std::lock_guard<std::mutex> lock(board_->Mu);
    // One clock reading for every record and item, and no ids are drawn, so a counted source still
    // hands out "n1" next. No history events are recorded for these tasks.
    const Instant now = Now();
    board_->Humans.push_back(HumanTask{"h", "ship it", now, now, task_status::kPending, ""});
    AgentTask a;
    a.ID = "a";
    a.HumanTaskID = "h";
    a.AgentName = "bot";
    a.Role = "builder";
    a.Todos.emplace();
    for (const char* id : {"t1", "t2"}) {
      TodoItem t;
      t.ID = id;
      t.Description = std::string("do ") + id;
      t.Status = task_status::kPending;
      t.CreatedAt = now;
      a.Todos->push_back(t);
    }
    a.CreatedAt = a.UpdatedAt = now;
    a.Status = task_status::kPending;
    board_->Agents.push_back(a);
  }

  Result<HumanTask> CreateHumanTask(const std::string& prompt) override {
    std::lock_guard<std::mutex> lock(board_->Mu);
    // The builder gets the raw time; only the stored copy is cut to milliseconds, so the returned
    // task may carry finer times than a later Get shows.
    Result<HumanTask> task = task_rules::BuildHumanTask(prompt, source_.Now(), source_.NewId);
    if (task.ok()) {
      board_->Humans.push_back(Stored(*task));
      // A creation event has an empty old value and the initial status as new value, stamped with
      // the stored creation time.
      Record(board_->Humans.back().CreatedAt, task->ID, "", "", task_event::kCreated, "", task->Status);
    }
    return task;
  }

  Result<AgentTask> CreateAgentTask(const NewAgentTask& input) override {
    std::lock_guard<std::mutex> lock(board_->Mu);
    // Checked before building, so a missing human task uses no id and no clock reading.
    if (FindHuman(input.HumanTaskID) == nullptr) return task_rules::HumanTaskNotFound(input.HumanTaskID);
    Result<AgentTask> task = task_rules::BuildAgentTask(input, source_.Now(), source_.NewId);
    if (task.ok()) {
      board_->Agents.push_back(Stored(*task));
      Record(board_->Agents.back().CreatedAt, task->ID, "", task->AgentName, task_event::kCreated, "",
             task->Status);
    }
    return task;
  }

  Result<HumanTask> GetHumanTask(const std::string& id) override {
    std::lock_guard<std::mutex> lock(board_->Mu);
    if (HumanTask* h = FindHuman(id)) return *h;
    return task_rules::HumanTaskNotFound(id);
  }
  Result<AgentTask> GetAgentTask(const std::string& id) override {
    std::lock_guard<std::mutex> lock(board_->Mu);
    if (AgentTask* a = FindAgent(id)) return *a;
    return task_rules::AgentTaskNotFound(id);
  }
  Result<std::optional<std::vector<HumanTask>>> ListAllHumanTasks() override {
    std::lock_guard<std::mutex> lock(board_->Mu);
    // An empty board answers an empty optional, not an empty vector.
    if (board_->Humans.empty()) return std::optional<std::vector<HumanTask>>();
    return std::optional<std::vector<HumanTask>>(board_->Humans);
  }
  Result<std::optional<std::vector<AgentTask>>> ListAllAgentTasks() override {
    std::lock_guard<std::mutex> lock(board_->Mu);
    if (board_->Agents.empty()) return std::optional<std::vector<AgentTask>>();
    return std::optional<std::vector<AgentTask>>(board_->Agents);
  }

  Status UpdateTaskStatus(const std::string& id, const TaskStatus& status, const std::string& notes) override {
    std::lock_guard<std::mutex> lock(board_->Mu);
    return SetStatus(id, status, notes);
  }

  Status UpdateTodoStatus(const std::string& id, const std::string& todo, const TodoStatus& status,
                          const std::string& notes) override {
    std::lock_guard<std::mutex> lock(board_->Mu);
    Result<std::pair<AgentTask*, TodoItem*>> found = FindItem(id, todo);
    if (!found.ok()) return found.error();
    auto [a, t] = *found;
    const Instant now = Now();
    // Recorded before the change so the event keeps the item's previous status as its old value.
    Record(now, a->ID, t->ID, a->AgentName, task_event::kTodoStatus, t->Status, status);
    t->Status = status;
    if (!notes.empty()) t->Notes = notes;
    // Set only on completion; moving the item back to another status leaves an earlier CompletedAt
    // in place.
    if (status == task_status::kCompleted) t->CompletedAt = now;
    a->UpdatedAt = now;
    // After every item change the task rules decide whether the whole task now completes; if so a
    // second event is recorded with a fresh clock reading, one second after the item's event under
    // a counted source.
    if (task_rules::CompletesAutomatically(*a)) {
      Record(Now(), a->ID, "", a->AgentName, task_event::kAutoCompleted, a->Status, task_status::kCompleted);
      SetStatusOf(*a, task_status::kCompleted, task_rules::kAutoCompletionNotes);
    }
    return Status::Ok();
  }

  Result<ClearResult> ClearAllTasks() override {
    std::lock_guard<std::mutex> lock(board_->Mu);
    ClearResult r;
    // Counts are taken before the vectors are emptied. Knowledge entries survive, and the events
    // go with the tasks.
    r.HumanTasksDeleted = static_cast<int64_t>(board_->Humans.size());
    r.AgentTasksDeleted = static_cast<int64_t>(board_->Agents.size());
    r.ClearedAt = source_.Now();
    r.ClearedAtOffsetSeconds = LocalOffsetSeconds(r.ClearedAt);
    board_->Humans.clear();
    board_->Agents.clear();
    board_->Events.clear();
    return r;
  }

  Status AddTaskPromptNotes(const std::string& id, const std::string& notes) override {
    return ChangeTaskNotes(task_rules::NotesChange::kAdd, id, notes);
  }
  Status UpdateTaskPromptNotes(const std::string& id, const std::string& notes) override {
    return ChangeTaskNotes(task_rules::NotesChange::kUpdate, id, notes);
  }
  Status ClearTaskPromptNotes(const std::string& id) override {
    return ChangeTaskNotes(task_rules::NotesChange::kClear, id, "");
  }
  Status AddTodoPromptNotes(const std::string& id, const std::string& todo, const std::string& notes) override {
    return ChangeTodoNotes(task_rules::NotesChange::kAdd, id, todo, notes);
  }
  Status UpdateTodoPromptNotes(const std::string& id, const std::string& todo, const std::string& notes) override {
    return ChangeTodoNotes(task_rules::NotesChange::kUpdate, id, todo, notes);
  }
  Status ClearTodoPromptNotes(const std::string& id, const std::string& todo) override {
    return ChangeTodoNotes(task_rules::NotesChange::kClear, id, todo, "");
  }

  Result<NotesWriteOutcome> ReplacePromptNotes(const std::string& id, const NotesWrite& write,
                                               const std::optional<Instant>& replaces,
                                               std::optional<task_rules::NotesChange>& chosen) override {
    // Holds only CompareAndSetMu here: the default implementation calls this store's own methods,
    // which each lock Mu, and std::mutex is not recursive, so taking Mu here would deadlock.
    std::lock_guard<std::mutex> lock(board_->CompareAndSetMu);
    return TaskStorage::ReplacePromptNotes(id, write, replaces, chosen);
  }

  Result<BoardQueryResult> QueryBoard(const BoardQuery& query) override {
    std::lock_guard<std::mutex> lock(board_->Mu);
    return CutBoardQuery(board_->Humans, board_->Agents, query);
  }

  Result<TaskHistoryPage> ListTaskHistory(const std::string& taskID, int64_t limit,
                                          const std::string& beforeID) override {
    std::lock_guard<std::mutex> lock(board_->Mu);
    // A task of either kind must exist, even when it has no events.
    if (FindHuman(taskID) == nullptr && FindAgent(taskID) == nullptr) return task_rules::TaskNotFound(taskID);
    size_t end = board_->Events.size();
    // The cursor is looked up among all events, not only this task's; the page then holds only
    // events strictly before it.
    if (!beforeID.empty()) {
      auto it = std::find_if(board_->Events.begin(), board_->Events.end(),
                             [&](const TaskEvent& e) { return e.ID == beforeID; });
      if (it == board_->Events.end()) {
        return Error(ErrorCode::kInvalidArgument, "unknown history cursor: " + beforeID);
      }
      end = static_cast<size_t>(it - board_->Events.begin());
    }
    TaskHistoryPage page;
    // Walks from newest to oldest. A limit below 1 counts as 1. Example: limit 2 and three events
    // of the task give the two newest and More true, since a third match was reached.
    for (size_t i = end; i-- > 0;) {
      const TaskEvent& e = board_->Events[i];
      if (e.TaskID != taskID) continue;
      if (static_cast<int64_t>(page.Events.size()) == std::max<int64_t>(limit, 1)) {
        page.More = true;
        break;
      }
      page.Events.push_back(e);
    }
    return page;
  }

  Result<std::vector<AgentLastChange>> ListLastToolChanges() override {
    std::lock_guard<std::mutex> lock(board_->Mu);
    std::map<std::string, AgentLastChange> latest;
    for (const TaskEvent& e : board_->Events) {
      // Only events naming an agent and made with the tool origin count; since events are oldest
      // first, each later event overwrites, leaving each agent's latest change.
      if (e.AgentName.empty() || e.Origin != ChangeOriginName(ChangeOrigin::kTool)) continue;
      latest[e.AgentName] = AgentLastChange{e.AgentName, e.At, e.TaskID};
    }
    std::vector<AgentLastChange> out;
    // The map orders the answer by agent name.
    for (auto& [name, change] : latest) out.push_back(std::move(change));
    return out;
  }

 private:
  // Records keep what a database keeps: times to the millisecond.
  Instant Now() { return TruncateToMillis(source_.Now()); }
  static HumanTask Stored(HumanTask t) {
    t.CreatedAt = TruncateToMillis(t.CreatedAt);
    t.UpdatedAt = TruncateToMillis(t.UpdatedAt);
    return t;
  }
  static AgentTask Stored(AgentTask t) {
    t.CreatedAt = TruncateToMillis(t.CreatedAt);
    t.UpdatedAt = TruncateToMillis(t.UpdatedAt);
    for (TodoItem& item : *t.Todos) item.CreatedAt = TruncateToMillis(item.CreatedAt);
    return t;
  }

  // One event of the history, with this store's origin.
  void Record(Instant at, const std::string& taskID, const std::string& todoID, const std::string& agentName,
              const char* kind, const std::string& oldValue, const std::string& newValue) {
    TaskEvent e;
    // The shared counter makes ids unique across every store on the board, whatever their origin.
    e.ID = "e" + std::to_string(++board_->EventsEver);
    e.At = TruncateToMillis(at);
    e.TaskID = taskID;
    e.TodoID = todoID;
    e.AgentName = agentName;
    e.Kind = kind;
    e.OldValue = oldValue;
    e.NewValue = newValue;
    e.Origin = ChangeOriginName(origin_);
    board_->Events.push_back(std::move(e));
  }
  static const char* NotesEvent(task_rules::NotesChange change) {
    // Any change other than add or update is named as cleared.
    return change == task_rules::NotesChange::kAdd      ? task_event::kNotesAdded
           : change == task_rules::NotesChange::kUpdate ? task_event::kNotesUpdated
                                                        : task_event::kNotesCleared;
  }

  // Linear scan; the first task with the id wins.
  HumanTask* FindHuman(const std::string& id) {
    for (HumanTask& h : board_->Humans) {
      if (h.ID == id) return &h;
    }
    return nullptr;
  }
  AgentTask* FindAgent(const std::string& id) {
    for (AgentTask& a : board_->Agents) {
      if (a.ID == id) return &a;
    }
    return nullptr;
  }
  // The agent task and its first item of that id, or the missing one's text.
  Result<std::pair<AgentTask*, TodoItem*>> FindItem(const std::string& id, const std::string& todo) {
    AgentTask* a = FindAgent(id);
    // Distinguishes a missing task from a missing item, so callers get the same error text the
    // real stores give.
    if (a == nullptr) return task_rules::AgentTaskNotFound(id);
    if (a->Todos) {
      for (TodoItem& t : *a->Todos) {
        if (t.ID == todo) return std::make_pair(a, &t);
      }
    }
    return task_rules::TodoNotFound(todo, id);
  }

  // Task ids are unique across both kinds; empty notes keep the stored ones.
  template <typename Task>
  void SetStatusOf(Task& task, const TaskStatus& status, const std::string& notes) {
    task.Status = status;
    task.UpdatedAt = Now();
    if (!notes.empty()) task.Notes = notes;
  }
  Status SetStatus(const std::string& id, const TaskStatus& status, const std::string& notes) {
    // Human tasks are searched first, and the event is recorded before the status changes so it
    // keeps the old one.
    if (HumanTask* h = FindHuman(id)) {
      Record(Now(), h->ID, "", "", task_event::kStatus, h->Status, status);
      SetStatusOf(*h, status, notes);
      return Status::Ok();
    }
    if (AgentTask* a = FindAgent(id)) {
      Record(Now(), a->ID, "", a->AgentName, task_event::kStatus, a->Status, status);
      SetStatusOf(*a, status, notes);
      return Status::Ok();
    }
    return task_rules::TaskNotFound(id);
  }

  // The prompt notes of a task or of one item: adding stamps both times,
  // updating only the later one, clearing removes the notes and both times.
  template <typename Record>
  void ChangeNotesOf(Record& r, task_rules::NotesChange change, const std::string& notes, Instant now) {
    if (change == task_rules::NotesChange::kClear) {
      r.HumanPromptNotes.clear();
      r.HumanPromptNotesAddedAt.reset();
      r.HumanPromptNotesUpdatedAt.reset();
      return;
    }
    // The later stamp moves on every add or update; the added stamp only on an add. Example: add
    // at t1 then update at t2 leave AddedAt t1 and UpdatedAt t2.
    board_->NotesWritten.push_back(notes);
    r.HumanPromptNotes = notes;
    r.HumanPromptNotesUpdatedAt = now;
    if (change == task_rules::NotesChange::kAdd) r.HumanPromptNotesAddedAt = now;
  }
  Status ChangeTaskNotes(task_rules::NotesChange change, const std::string& id, const std::string& notes) {
    std::lock_guard<std::mutex> lock(board_->Mu);
    // Task-level notes exist only on agent tasks; a human task's id answers as agent task not
    // found.
    AgentTask* a = FindAgent(id);
    if (a == nullptr) return task_rules::AgentTaskNotFound(id);
    const Instant now = Now();
    ChangeNotesOf(*a, change, notes, now);
    a->UpdatedAt = now;
    // Notes events carry empty old and new values; the text itself is not in the history.
    Record(now, a->ID, "", a->AgentName, NotesEvent(change), "", "");
    return Status::Ok();
  }
  Status ChangeTodoNotes(task_rules::NotesChange change, const std::string& id, const std::string& todo,
                         const std::string& notes) {
    std::lock_guard<std::mutex> lock(board_->Mu);
    Result<std::pair<AgentTask*, TodoItem*>> found = FindItem(id, todo);
    if (!found.ok()) return found.error();
    auto [a, t] = *found;
    const Instant now = Now();
    ChangeNotesOf(*t, change, notes, now);
    a->UpdatedAt = now;
    Record(now, a->ID, t->ID, a->AgentName, NotesEvent(change), "", "");
    return Status::Ok();
  }

  // Shared with every other store on the board, so all of them see each other's records.
  std::shared_ptr<MemoryBoard> board_;
  MemoryStoreSource source_;
  ChangeOrigin origin_;
};

class MemoryKnowledgeStorage : public KnowledgeStorage {
 public:
  // Reads and writes the same board's Entries under the same Mu as the task stores.
  explicit MemoryKnowledgeStorage(std::shared_ptr<MemoryBoard> board, MemoryStoreSource source = {})
      : board_(std::move(board)), source_(std::move(source)) {}

  Result<std::optional<std::vector<CollectionStats>>> GetPopularCollections(int64_t limit) override {
    std::lock_guard<std::mutex> lock(board_->Mu);
    if (board_->Entries.empty()) return std::optional<std::vector<CollectionStats>>();
    // A collection's place is fixed when its first entry is met; counts grow in place.
    std::vector<CollectionStats> out;  // in order of first entry
    for (const KnowledgeEntry& e : board_->Entries) {
      auto it = std::find_if(out.begin(), out.end(),
                             [&](const CollectionStats& s) { return s.Collection == e.Collection; });
      if (it == out.end()) {
        out.push_back({e.Collection, 1});
      } else {
        ++it->Count;
      }
    }
    // Stable, so equal counts keep first-entry order. Example: entries in collections a, b, b, c
    // give b 2, a 1, c 1; limit 2 keeps b and a.
    std::stable_sort(out.begin(), out.end(), [](const auto& x, const auto& y) { return x.Count > y.Count; });
    // A limit of zero or less keeps every collection.
    if (limit > 0 && out.size() > static_cast<uint64_t>(limit)) out.resize(static_cast<size_t>(limit));
    return std::optional<std::vector<CollectionStats>>(std::move(out));
  }

  Result<std::vector<QueryResult>> Query(const std::string& collection, const std::string& query,
                                         int64_t limit) override {
    std::lock_guard<std::mutex> lock(board_->Mu);
    std::vector<QueryResult> out;
    for (const KnowledgeEntry& e : board_->Entries) {
      // Case-sensitive substring match in stored order; an empty query matches every entry of the
      // collection.
      if (e.Collection == collection && e.Text.find(query) != std::string::npos) out.push_back({e, 0.7});
    }
    if (limit > 0 && out.size() > static_cast<uint64_t>(limit)) out.resize(static_cast<size_t>(limit));
    return out;
  }

  // Every call appends a new entry with a fresh id; nothing already stored is replaced, so the
  // same text twice gives two entries.
  Result<KnowledgeEntry> Upsert(const std::string& collection, const std::string& text,
                                const std::optional<nlohmann::json>& metadata) override {
    std::lock_guard<std::mutex> lock(board_->Mu);
    Result<std::string> id = source_.NewId();
    // An id failure comes back wrapped in the insert-failure message, and nothing is stored.
    if (!id.ok()) return id.error().Wrap("failed to insert knowledge entry");
    // The caller gets back the metadata it passed and the untruncated time; only the stored copy
    // is reshaped by StoredMetadata and cut to milliseconds.
    KnowledgeEntry entry{*id, collection, text, metadata, source_.Now()};
    KnowledgeEntry stored = entry;
    stored.Metadata = StoredMetadata(metadata);
    stored.CreatedAt = TruncateToMillis(stored.CreatedAt);
    board_->Entries.push_back(std::move(stored));
    return entry;
  }

  // Every entry of one collection, in stored order.
  std::vector<KnowledgeEntry> Entries(const std::string& collection) {
    // Gives tests a view of what was stored, metadata and times included, without going through
    // Query.
    std::lock_guard<std::mutex> lock(board_->Mu);
    std::vector<KnowledgeEntry> out;
    for (const KnowledgeEntry& e : board_->Entries) {
      if (e.Collection == collection) out.push_back(e);
    }
    return out;
  }

 private:
  std::shared_ptr<MemoryBoard> board_;
  MemoryStoreSource source_;
};

}  // namespace qc::testing
