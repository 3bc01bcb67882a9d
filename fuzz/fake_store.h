#pragma once

// An in-memory task board and knowledge base for the tools fuzz target:
// plain maps, no threads, no database, so each input starts from the same
// small board and runs at full speed. It answers as the real stores do where
// the tools care (the "not found" messages, absent versus empty lists,
// automatic completion); what it does not model, the tools cannot see.

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "knowledge_storage.h"
#include "task_storage.h"
#include "time.h"

namespace qc::fuzz {

class FakeTaskStorage : public TaskStorage {
 public:
  // A board with one human task "h" and one agent task "a" for agent "bot"
  // with TODO items "t1" and "t2", so inputs can name them.
  FakeTaskStorage() {
    // Clock runs once per argument, left to right, so CreatedAt and UpdatedAt differ by one
    // second.
    HumanTask h{"h", "ship it", Clock(), Clock(), task_status::kPending, ""};
    humans_.push_back(h);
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
      t.CreatedAt = Clock();
      a.Todos->push_back(t);
    }
    a.CreatedAt = a.UpdatedAt = Clock();
    a.Status = task_status::kPending;
    agents_.push_back(a);
  }

  // Every notes text the tools handed to the store, in order.
  const std::vector<std::string>& notesWritten() const { return notes_; }

  // Add and Update behave the same here and Clear stores an empty string; all three go through
  // SetTaskNotes, so each success is also logged in notes_.
  Status AddTaskPromptNotes(const std::string& id, const std::string& notes) override {
    return SetTaskNotes(id, notes);
  }
  Status UpdateTaskPromptNotes(const std::string& id, const std::string& notes) override {
    return SetTaskNotes(id, notes);
  }
  Status ClearTaskPromptNotes(const std::string& id) override { return SetTaskNotes(id, ""); }
  Status AddTodoPromptNotes(const std::string& id, const std::string& todo, const std::string& notes) override {
    return SetTodoNotes(id, todo, notes);
  }
  Status UpdateTodoPromptNotes(const std::string& id, const std::string& todo, const std::string& notes) override {
    return SetTodoNotes(id, todo, notes);
  }
  Status ClearTodoPromptNotes(const std::string& id, const std::string& todo) override {
    return SetTodoNotes(id, todo, "");
  }

  // Counts are taken before clearing; afterwards both List calls report an absent list rather than
  // an empty one.
  Result<ClearResult> ClearAllTasks() override {
    ClearResult r;
    r.HumanTasksDeleted = static_cast<int64_t>(humans_.size());
    r.AgentTasksDeleted = static_cast<int64_t>(agents_.size());
    r.ClearedAt = Clock();
    r.ClearedAtOffsetSeconds = 3600;
    humans_.clear();
    agents_.clear();
    return r;
  }

  Result<AgentTask> CreateAgentTask(const NewAgentTask& input) override {
    // An unknown human task fails before serial_ moves, so a failed create consumes no ID.
    if (FindHuman(input.HumanTaskID) == nullptr) return Error("human task with ID " + input.HumanTaskID + " not found");
    AgentTask a;
    a.ID = "a" + std::to_string(++serial_);
    a.HumanTaskID = input.HumanTaskID;
    a.AgentName = input.AgentName;
    a.Role = input.Role;
    a.Todos.emplace();
    for (const TodoItemInput& in : input.Todos) {
      TodoItem t;
      t.ID = a.ID + "-t" + std::to_string(a.Todos->size() + 1);
      t.Description = in.Description;
      t.Status = task_status::kPending;
      t.CreatedAt = Clock();
      t.Notes = in.Notes;
      t.FilePath = in.FilePath;
      t.FunctionName = in.FunctionName;
      t.ContextHint = in.ContextHint;
      a.Todos->push_back(std::move(t));
    }
    a.CreatedAt = a.UpdatedAt = Clock();
    a.Status = task_status::kPending;
    a.ContextSummary = input.ContextSummary;
    a.FilesModified = input.FilesModified;
    a.QdrantCollections = input.QdrantCollections;
    a.PriorWorkSummary = input.PriorWorkSummary;
    agents_.push_back(a);
    return a;
  }

  Result<HumanTask> CreateHumanTask(const std::string& prompt) override {
    HumanTask h{"h" + std::to_string(++serial_), prompt, Clock(), Clock(), task_status::kPending, ""};
    humans_.push_back(h);
    return h;
  }

  Result<AgentTask> GetAgentTask(const std::string& id) override {
    if (AgentTask* a = FindAgent(id)) return *a;
    return Error("agent task with ID " + id + " not found");
  }
  Result<HumanTask> GetHumanTask(const std::string& id) override {
    if (HumanTask* h = FindHuman(id)) return *h;
    return Error("human task with ID " + id + " not found");
  }
  // An empty board gives an absent optional, not an empty vector; otherwise callers get copies, so
  // editing them leaves the board unchanged.
  Result<std::optional<std::vector<AgentTask>>> ListAllAgentTasks() override {
    if (agents_.empty()) return std::optional<std::vector<AgentTask>>();
    return std::optional<std::vector<AgentTask>>(agents_);
  }
  Result<std::optional<std::vector<HumanTask>>> ListAllHumanTasks() override {
    if (humans_.empty()) return std::optional<std::vector<HumanTask>>();
    return std::optional<std::vector<HumanTask>>(humans_);
  }

  // Human tasks are searched first, so if an agent task ever shared an ID with a human task only
  // the human one would change.
  Status UpdateTaskStatus(const std::string& id, const TaskStatus& status, const std::string& notes) override {
    if (HumanTask* h = FindHuman(id)) {
      h->Status = status;
      h->Notes = notes;
      h->UpdatedAt = Clock();
      return Status::Ok();
    }
    if (AgentTask* a = FindAgent(id)) {
      a->Status = status;
      a->Notes = notes;
      a->UpdatedAt = Clock();
      return Status::Ok();
    }
    return Error("task with ID " + id + " not found");
  }

  Status UpdateTodoStatus(const std::string& id, const std::string& todo, const TodoStatus& status,
                          const std::string& notes) override {
    AgentTask* a = FindAgent(id);
    if (a == nullptr) return Error("agent task with ID " + id + " not found");
    TodoItem* t = FindTodo(*a, todo);
    if (t == nullptr) return Error("todo item with ID " + todo + " not found in agent task " + id);
    t->Status = status;
    t->Notes = notes;
    if (status == task_status::kCompleted) t->CompletedAt = Clock();
    const bool all = std::all_of(a->Todos->begin(), a->Todos->end(),
                                 [](const TodoItem& i) { return i.Status == task_status::kCompleted; });
    if (all) a->Status = task_status::kCompleted;
    return Status::Ok();
  }

 private:
  // Each call advances ticks_, so every timestamp is one second after the previous one from a
  // fixed base.
  Instant Clock() { return Instant(std::chrono::seconds(1741356309 + ++ticks_)); }

  // Returned pointers point into humans_; a later push_back may reallocate and invalidate them, so
  // they are used only within one call.
  HumanTask* FindHuman(const std::string& id) {
    for (HumanTask& h : humans_) {
      if (h.ID == id) return &h;
    }
    return nullptr;
  }
  AgentTask* FindAgent(const std::string& id) {
    for (AgentTask& a : agents_) {
      if (a.ID == id) return &a;
    }
    return nullptr;
  }
  static TodoItem* FindTodo(AgentTask& a, const std::string& id) {
    if (!a.Todos) return nullptr;
    for (TodoItem& t : *a.Todos) {
      if (t.ID == id) return &t;
    }
    return nullptr;
  }

  // Notes are logged only after the agent task is found. AddedAt is set on the first write and
  // kept after that, while UpdatedAt moves on each write: add then clear leaves AddedAt at tick n,
  // UpdatedAt at tick n+1 and empty notes.
  Status SetTaskNotes(const std::string& id, const std::string& notes) {
    AgentTask* a = FindAgent(id);
    if (a == nullptr) return Error("agent task with ID " + id + " not found");
    notes_.push_back(notes);
    a->HumanPromptNotes = notes;
    a->HumanPromptNotesUpdatedAt = Clock();
    if (!a->HumanPromptNotesAddedAt) a->HumanPromptNotesAddedAt = a->HumanPromptNotesUpdatedAt;
    return Status::Ok();
  }
  Status SetTodoNotes(const std::string& id, const std::string& todo, const std::string& notes) {
    AgentTask* a = FindAgent(id);
    if (a == nullptr) return Error("agent task with ID " + id + " not found");
    TodoItem* t = FindTodo(*a, todo);
    if (t == nullptr) return Error("todo item with ID " + todo + " not found in agent task " + id);
    notes_.push_back(notes);
    t->HumanPromptNotes = notes;
    t->HumanPromptNotesUpdatedAt = Clock();
    if (!t->HumanPromptNotesAddedAt) t->HumanPromptNotesAddedAt = t->HumanPromptNotesUpdatedAt;
    return Status::Ok();
  }

  std::vector<HumanTask> humans_;
  std::vector<AgentTask> agents_;
  std::vector<std::string> notes_;
  // Shared by both create methods, so human and agent numbers interleave.
  int serial_ = 0;
  int ticks_ = 0;
};

class FakeKnowledgeStorage : public KnowledgeStorage {
 public:
  // One entry in collection "c", with metadata, so queries can find it.
  FakeKnowledgeStorage() {
    entries_.push_back({"k0", "c", "retry with backoff", nlohmann::json{{"agent", "bot"}, {"weight", 0.5}},
                        Instant(std::chrono::milliseconds(1741356309123))});
  }

  // std::map orders collections by name, and stable_sort by count keeps that order among ties.
  // With collections c, c, b the result is [c:2, b:1], and a limit of 1 leaves [c]; a limit of
  // zero or less keeps all.
  Result<std::optional<std::vector<CollectionStats>>> GetPopularCollections(int64_t limit) override {
    if (entries_.empty()) return std::optional<std::vector<CollectionStats>>();
    std::map<std::string, int64_t> counts;
    for (const KnowledgeEntry& e : entries_) ++counts[e.Collection];
    std::vector<CollectionStats> out;
    for (const auto& [name, count] : counts) out.push_back({name, count});
    std::stable_sort(out.begin(), out.end(), [](const auto& x, const auto& y) { return x.Count > y.Count; });
    if (limit > 0 && out.size() > static_cast<uint64_t>(limit)) out.resize(static_cast<size_t>(limit));
    return std::optional<std::vector<CollectionStats>>(std::move(out));
  }
  // Matching is a plain substring search, so an empty query matches every entry in the collection;
  // every hit gets the same score, and no match gives an empty vector rather than an error.
  Result<std::vector<QueryResult>> Query(const std::string& collection, const std::string& query,
                                         int64_t limit) override {
    std::vector<QueryResult> out;
    for (const KnowledgeEntry& e : entries_) {
      if (e.Collection == collection && e.Text.find(query) != std::string::npos) out.push_back({e, 0.7});
    }
    if (limit > 0 && out.size() > static_cast<uint64_t>(limit)) out.resize(static_cast<size_t>(limit));
    return out;
  }
  Result<KnowledgeEntry> Upsert(const std::string& collection, const std::string& text,
                                const std::optional<nlohmann::json>& metadata) override {
    // Upsert always appends, even for text already stored. With the seeded "k0" present, the first
    // call yields "k1", stamped one millisecond after the seed entry.
    KnowledgeEntry e{"k" + std::to_string(entries_.size()), collection, text, metadata,
                     Instant(std::chrono::milliseconds(1741356309123 + static_cast<int64_t>(entries_.size())))};
    entries_.push_back(e);
    return e;
  }

 private:
  std::vector<KnowledgeEntry> entries_;
};

}  // namespace qc::fuzz
