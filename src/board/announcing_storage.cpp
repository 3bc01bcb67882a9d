/*
 * Wraps a task store and a knowledge store so that each write that succeeds calls the change
 * watcher's Announce once, after the inner store has returned, while reads and queries pass
 * straight through. The shared helper Announced checks a result and announces only when it is ok.
 * ReplacePromptNotes also needs its outcome to report Written. WithOrigin gives a new wrapper
 * around the inner store's view, owning that view and sharing the same watcher. The two
 * AnnounceWrites overloads at the end build the wrappers.
 */
#include "board/announcing_storage.h"

namespace qc::board {

namespace {

// Gives back the inner call's result unchanged. A failed write announces nothing, and since the
// call has already returned, a listener that reads the store on hearing the news finds the write
// there.
template <typename T>
T Announced(ChangeWatcher& watcher, T result) {
  if (result.ok()) watcher.Announce();
  return result;
}

// Forwards every call to inner_; only the writing calls go through Announced.
class AnnouncingTaskStorage : public TaskStorage {
 public:
  // Borrows the inner store, and owned_ stays null; the inner store and the watcher must outlive
  // this wrapper.
  AnnouncingTaskStorage(TaskStorage& inner, ChangeWatcher& watcher) : inner_(inner), watcher_(watcher) {}
  // Over a view of its own (WithOrigin).
  AnnouncingTaskStorage(std::unique_ptr<TaskStorage> owned, ChangeWatcher& watcher)
      : owned_(std::move(owned)), inner_(*owned_), watcher_(watcher) {}

  // The view that inner_.WithOrigin returns is owned by the new wrapper, which keeps the same
  // watcher, so writes recorded under another origin are still announced.
  std::unique_ptr<TaskStorage> WithOrigin(ChangeOrigin origin) override {
    return std::make_unique<AnnouncingTaskStorage>(inner_.WithOrigin(origin), watcher_);
  }

  Status AddTaskPromptNotes(const std::string& agentTaskID, const std::string& notes) override {
    return Announced(watcher_, inner_.AddTaskPromptNotes(agentTaskID, notes));
  }
  Status AddTodoPromptNotes(const std::string& agentTaskID, const std::string& todoID,
                            const std::string& notes) override {
    return Announced(watcher_, inner_.AddTodoPromptNotes(agentTaskID, todoID, notes));
  }
  // Clearing the whole board is announced like any single write.
  Result<ClearResult> ClearAllTasks() override { return Announced(watcher_, inner_.ClearAllTasks()); }
  Status ClearTaskPromptNotes(const std::string& agentTaskID) override {
    return Announced(watcher_, inner_.ClearTaskPromptNotes(agentTaskID));
  }
  Status ClearTodoPromptNotes(const std::string& agentTaskID, const std::string& todoID) override {
    return Announced(watcher_, inner_.ClearTodoPromptNotes(agentTaskID, todoID));
  }
  Result<AgentTask> CreateAgentTask(const NewAgentTask& input) override {
    return Announced(watcher_, inner_.CreateAgentTask(input));
  }
  Result<HumanTask> CreateHumanTask(const std::string& prompt) override {
    return Announced(watcher_, inner_.CreateHumanTask(prompt));
  }
  // Reads from here on pass through with no announcement.
  Result<AgentTask> GetAgentTask(const std::string& taskID) override { return inner_.GetAgentTask(taskID); }
  Result<HumanTask> GetHumanTask(const std::string& taskID) override { return inner_.GetHumanTask(taskID); }
  Result<std::optional<std::vector<AgentTask>>> ListAllAgentTasks() override { return inner_.ListAllAgentTasks(); }
  Result<std::optional<std::vector<HumanTask>>> ListAllHumanTasks() override { return inner_.ListAllHumanTasks(); }
  Result<AgentTask> SavePromptNotes(const std::string& agentTaskID, const std::string& todoID,
                                    const std::string& notes,
                                    std::optional<task_rules::NotesChange>& chosen) override {
    // Announced on any ok result. `chosen` is passed on by reference for the inner store to fill,
    // and the wrapper does not look at it.
    return Announced(watcher_, inner_.SavePromptNotes(agentTaskID, todoID, notes, chosen));
  }
  Status UpdateTaskPromptNotes(const std::string& agentTaskID, const std::string& notes) override {
    return Announced(watcher_, inner_.UpdateTaskPromptNotes(agentTaskID, notes));
  }
  Status UpdateTaskStatus(const std::string& taskID, const TaskStatus& status, const std::string& notes) override {
    return Announced(watcher_, inner_.UpdateTaskStatus(taskID, status, notes));
  }
  Status UpdateTodoPromptNotes(const std::string& agentTaskID, const std::string& todoID,
                               const std::string& notes) override {
    return Announced(watcher_, inner_.UpdateTodoPromptNotes(agentTaskID, todoID, notes));
  }
  Status UpdateTodoStatus(const std::string& agentTaskID, const std::string& todoID, const TodoStatus& status,
                          const std::string& notes) override {
    return Announced(watcher_, inner_.UpdateTodoStatus(agentTaskID, todoID, status, notes));
  }
  Result<HumanTaskPage> ListHumanTaskPage(int64_t limit, const std::string& beforeID) override {
    return inner_.ListHumanTaskPage(limit, beforeID);
  }
  Result<BoardQueryResult> QueryBoard(const BoardQuery& query) override { return inner_.QueryBoard(query); }
  Result<TaskHistoryPage> ListTaskHistory(const std::string& taskID, int64_t limit,
                                          const std::string& beforeID) override {
    return inner_.ListTaskHistory(taskID, limit, beforeID);
  }
  Result<std::vector<AgentLastChange>> ListLastToolChanges() override { return inner_.ListLastToolChanges(); }
  Result<NotesWriteOutcome> ReplacePromptNotes(const std::string& agentTaskID, const NotesWrite& write,
                                               const std::optional<Instant>& replaces,
                                               std::optional<task_rules::NotesChange>& chosen) override {
    // A conditional replace can succeed without writing when the notes changed since they were
    // read.
    Result<NotesWriteOutcome> outcome = inner_.ReplacePromptNotes(agentTaskID, write, replaces, chosen);
    // Only an actual write is news; an ok outcome with Written false stored nothing, so open
    // boards are not told to reload.
    if (outcome.ok() && outcome->Written) watcher_.Announce();
    return outcome;
  }
  Result<HumanTaskPage> GetHumanTaskItem(const std::string& humanTaskID) override {
    return inner_.GetHumanTaskItem(humanTaskID);
  }
  Result<BoardRoster> ReadRoster(const std::vector<std::string>& requestsFor) override {
    return inner_.ReadRoster(requestsFor);
  }
  Result<std::string> HistoryPosition() override { return inner_.HistoryPosition(); }
  Result<HistoryChanges> HumanTasksChangedSince(const std::string& position) override {
    return inner_.HumanTasksChangedSince(position);
  }

 private:
  // Declared before inner_ so that it is initialised first, because the view constructor binds
  // inner_ to *owned_; reordering these members would bind a reference through a null pointer.
  std::unique_ptr<TaskStorage> owned_;  // set for a view only
  TaskStorage& inner_;
  ChangeWatcher& watcher_;
};

// Only Upsert is announced here; Query and QueryForWriting both pass through silently.
class AnnouncingKnowledgeStorage : public KnowledgeStorage {
 public:
  // Borrows both references, and there is no owning form because this wrapper has no WithOrigin.
  AnnouncingKnowledgeStorage(KnowledgeStorage& inner, ChangeWatcher& watcher) : inner_(inner), watcher_(watcher) {}

  Result<std::optional<std::vector<CollectionStats>>> GetPopularCollections(int64_t limit) override {
    return inner_.GetPopularCollections(limit);
  }
  Result<std::vector<QueryResult>> Query(const std::string& collection, const std::string& query,
                                         int64_t limit) override {
    return inner_.Query(collection, query, limit);
  }
  Result<std::vector<QueryResult>> QueryForWriting(const std::string& collection, const std::string& query,
                                                   int64_t limit) override {
    return inner_.QueryForWriting(collection, query, limit);
  }
  Result<KnowledgeEntry> Upsert(const std::string& collection, const std::string& text,
                                const std::optional<nlohmann::json>& metadata) override {
    return Announced(watcher_, inner_.Upsert(collection, text, metadata));
  }

 private:
  KnowledgeStorage& inner_;
  ChangeWatcher& watcher_;
};

}  // namespace

// The returned wrapper holds references only, so `inner` and `watcher` must stay alive for as long
// as it is used.
std::unique_ptr<TaskStorage> AnnounceWrites(TaskStorage& inner, ChangeWatcher& watcher) {
  return std::make_unique<AnnouncingTaskStorage>(inner, watcher);
}

std::unique_ptr<KnowledgeStorage> AnnounceWrites(KnowledgeStorage& inner, ChangeWatcher& watcher) {
  return std::make_unique<AnnouncingKnowledgeStorage>(inner, watcher);
}

}  // namespace qc::board
