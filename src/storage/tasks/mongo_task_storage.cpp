#include "storage/tasks/mongo_task_storage.h"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <utility>

#include "storage/mongo/bson_util.h"
#include "storage/mongo/mongo_error.h"
#include "storage/mongo/mongo_ops.h"
#include "storage/mongo/mongo_pre_image.h"
#include "storage/mongo/task_bson.h"
#include "storage/tasks/mongo_task_history.h"
#include "storage/tasks/task_rules.h"

namespace qc {

namespace {

constexpr const char* kHumanTasks = "human_tasks";
constexpr const char* kAgentTasks = "agent_tasks";

using namespace task_rules;

BsonPtr TaskIdFilter(const std::string& taskID) {
  BsonPtr filter = NewBson();
  AppendString(filter.get(), "taskId", taskID);
  return filter;
}

// The first document of a find, decoded, or nothing when none matched.
template <typename T>
Result<std::optional<T>> FindOne(const PooledClient& client, const char* collection, const bson_t& filter,
                                 Result<T> (*decode)(const bson_t*)) {
  BsonPtr command = NewBson();
  BSON_APPEND_UTF8(command.get(), "find", collection);
  BSON_APPEND_DOCUMENT(command.get(), "filter", &filter);
  BSON_APPEND_INT64(command.get(), "limit", 1);
  BSON_APPEND_BOOL(command.get(), "singleBatch", true);
  std::optional<T> found;
  Status st = ForEachInSingleBatch(client, *command, [&](const bson_t* doc) -> Status {
    if (found) return Status::Ok();
    Result<T> record = decode(doc);
    if (!record) return record.error();
    found = std::move(record).value();
    return Status::Ok();
  });
  if (!st) return st.error();
  return found;
}

Result<std::optional<AgentTask>> FindAgentTask(const PooledClient& client, const std::string& taskID) {
  return FindOne<AgentTask>(client, kAgentTasks, *TaskIdFilter(taskID), &DecodeAgentTask);
}

// Every document that `filter` selects, in the order the server returns them.
template <typename T>
Result<std::vector<T>> FindAll(const PooledClient& client, const char* collection, const bson_t& filter,
                               Result<T> (*decode)(const bson_t*)) {
  BsonPtr command = NewBson();
  BSON_APPEND_UTF8(command.get(), "find", collection);
  BSON_APPEND_DOCUMENT(command.get(), "filter", &filter);
  return ReadAll<T>(client, *command, decode);
}

// What a status change found before it changed the task, for its event.
struct StatusChangeSeen {
  Instant At{};
  std::string OldStatus;
  std::string AgentName;  // empty for a human task
};

// The find-one-and-update of a task status, on one collection after the
// other: human tasks first, then agent tasks.
Status SetTaskStatus(const PooledClient& client, const std::string& taskID, const TaskStatus& status,
                     const std::string& notes, StatusChangeSeen* seen = nullptr) {
  const Instant now = NowUtc();
  if (seen != nullptr) seen->At = now;
  BsonPtr update = NewBson();
  bson_t set;
  BSON_APPEND_DOCUMENT_BEGIN(update.get(), "$set", &set);
  AppendString(&set, "status", status);
  AppendTime(&set, "updatedAt", now);
  // Empty notes keep the notes stored earlier.
  if (!notes.empty()) AppendString(&set, "notes", notes);
  bson_append_document_end(update.get(), &set);
  BsonPtr filter = TaskIdFilter(taskID);

  Result<std::optional<BsonPtr>> human = FindOneAndUpdateBefore(client, kHumanTasks, *filter, *update);
  if (!human) return human.error().Wrap(kUpdateTaskStatusFailed);
  if (*human) {
    if (seen != nullptr) seen->OldStatus = mongo_history::TextField((*human)->get(), "status");
    return Status::Ok();
  }

  Result<std::optional<BsonPtr>> agent = FindOneAndUpdateBefore(client, kAgentTasks, *filter, *update);
  if (!agent) return agent.error().Wrap(kUpdateTaskStatusFailed);
  if (!*agent) return TaskNotFound(taskID);
  if (seen != nullptr) {
    seen->OldStatus = mongo_history::TextField((*agent)->get(), "status");
    seen->AgentName = mongo_history::TextField((*agent)->get(), "agentName");
  }
  return Status::Ok();
}

// A whole collection in the order the server returns it; absent when it
// holds nothing.
template <typename T>
Result<std::optional<std::vector<T>>> ListWhole(const MongoConnection& connection, const char* collection,
                                                Result<T> (*decode)(const bson_t*), const char* failurePrefix) {
  Result<PooledClient> client = connection.Acquire();
  if (!client) return client.error().Wrap(failurePrefix);
  Result<std::vector<T>> records = FindAll<T>(*client, collection, *NewBson(), decode);
  if (!records) return records.error().Wrap(failurePrefix);
  if (records->empty()) return std::optional<std::vector<T>>();
  return std::optional<std::vector<T>>(std::move(records).value());
}

// The update of one prompt-notes operation, on the task's own fields (an
// empty `owner`) or on the item the array filter names (kTodoItem). Adding
// stamps both times, updating only the later one; clearing unsets the notes
// and both times. The task's updatedAt moves in every case.
constexpr const char* kTodoItem = "todos.$[elem].";
BsonPtr PromptNotesUpdate(NotesChange change, const std::string& owner, const std::string& notes) {
  const Instant now = NowUtc();
  BsonPtr update = NewBson();
  bson_t set;
  BSON_APPEND_DOCUMENT_BEGIN(update.get(), "$set", &set);
  if (change != NotesChange::kClear) {
    AppendString(&set, owner + "humanPromptNotes", notes);
    if (change == NotesChange::kAdd) AppendTime(&set, owner + "humanPromptNotesAddedAt", now);
    AppendTime(&set, owner + "humanPromptNotesUpdatedAt", now);
  }
  AppendTime(&set, "updatedAt", now);
  bson_append_document_end(update.get(), &set);
  if (change == NotesChange::kClear) {
    bson_t unset;
    BSON_APPEND_DOCUMENT_BEGIN(update.get(), "$unset", &unset);
    AppendString(&unset, owner + "humanPromptNotes", "");
    AppendString(&unset, owner + "humanPromptNotesAddedAt", "");
    AppendString(&unset, owner + "humanPromptNotesUpdatedAt", "");
    bson_append_document_end(update.get(), &unset);
  }
  return update;
}

const char* NotesEvent(NotesChange change) {
  return change == NotesChange::kAdd      ? task_event::kNotesAdded
         : change == NotesChange::kUpdate ? task_event::kNotesUpdated
                                          : task_event::kNotesCleared;
}

// A task-level prompt-notes write: one find-one-and-update on the agent task,
// then its event.
Status TaskNotesWrite(const MongoConnection& connection, const std::string& agentTaskID, const bson_t& update,
                      const char* failurePrefix, NotesChange change, ChangeOrigin origin) {
  Result<PooledClient> client = connection.Acquire();
  if (!client) return client.error().Wrap(failurePrefix);
  Result<std::optional<BsonPtr>> before =
      FindOneAndUpdateBefore(*client, kAgentTasks, *TaskIdFilter(agentTaskID), update);
  if (!before) return before.error().Wrap(failurePrefix);
  if (!*before) return AgentTaskNotFound(agentTaskID);
  mongo_history::Record(*client, mongo_history::NewEvent(origin, NowUtc(), agentTaskID, "",
                                                         mongo_history::TextField((*before)->get(), "agentName"),
                                                         NotesEvent(change), "", ""));
  return Status::Ok();
}

// A TODO-level prompt-notes write. The filter names the item as well as the
// task, so a TODO id the task does not hold matches nothing and leaves the
// task untouched (an array filter alone would still match the task and move
// its updatedAt). A miss is then told apart by looking the task up.
Status TodoNotesWrite(const MongoConnection& connection, const std::string& agentTaskID, const std::string& todoID,
                      const bson_t& update, const char* failurePrefix, NotesChange change,
                      ChangeOrigin origin) {
  Result<PooledClient> client = connection.Acquire();
  if (!client) return client.error().Wrap(failurePrefix);
  BsonPtr filter = TaskIdFilter(agentTaskID);
  AppendString(filter.get(), "todos.id", todoID);
  BsonPtr opts = NewBson();
  bson_t filters;
  bson_t elem;
  BSON_APPEND_ARRAY_BEGIN(opts.get(), "arrayFilters", &filters);
  BSON_APPEND_DOCUMENT_BEGIN(&filters, "0", &elem);
  AppendString(&elem, "elem.id", todoID);
  bson_append_document_end(&filters, &elem);
  bson_append_array_end(opts.get(), &filters);

  Result<int64_t> matched = UpdateOne(*client, kAgentTasks, *filter, update, opts.get());
  if (!matched) return matched.error().Wrap(failurePrefix);
  if (*matched > 0) {
    // The update names no agent; the event does, so the task is read for it
    // (a failed read leaves the event without the name).
    const Instant now = NowUtc();
    Result<std::optional<AgentTask>> task = FindAgentTask(*client, agentTaskID);
    const std::string agentName = task && *task ? (*task)->AgentName : std::string();
    mongo_history::Record(*client,
                          mongo_history::NewEvent(origin, now, agentTaskID, todoID, agentName, NotesEvent(change),
                                                  "", ""));
    return Status::Ok();
  }

  Result<std::optional<AgentTask>> task = FindAgentTask(*client, agentTaskID);
  if (!task) return task.error().Wrap(failurePrefix);
  if (!*task) return AgentTaskNotFound(agentTaskID);
  return TodoNotFound(todoID, agentTaskID);
}

}  // namespace

MongoTaskStorage::MongoTaskStorage(std::shared_ptr<MongoConnection> connection, ChangeOrigin origin)
    : connection_(std::move(connection)),
      humanTasksCollection_(kHumanTasks),
      agentTasksCollection_(kAgentTasks),
      origin_(origin) {}

std::unique_ptr<TaskStorage> MongoTaskStorage::WithOrigin(ChangeOrigin origin) {
  return std::make_unique<MongoTaskStorage>(connection_, origin);
}

Status MongoTaskStorage::CreateIndexes() {
  struct IndexSpec {
    const char* Collection;
    const char* Field;
    bool Unique;
    const char* FailurePrefix;
  };
  static constexpr IndexSpec kIndexes[] = {
      {kHumanTasks, "taskId", true, "failed to create human tasks index"},
      {kAgentTasks, "taskId", true, "failed to create agent tasks index"},
      {kAgentTasks, "agentName", false, "failed to create agent name index"},
      {kAgentTasks, "humanTaskId", false, "failed to create human task ID index"},
  };
  Result<PooledClient> client = connection_->Acquire();
  if (!client) return client.error().Wrap(kIndexes[0].FailurePrefix);
  for (const IndexSpec& spec : kIndexes) {
    BsonPtr keys = NewBson();
    BSON_APPEND_INT32(keys.get(), spec.Field, 1);
    Status st = CreateIndex(*client, spec.Collection, *keys, spec.Unique);
    if (!st) return st.error().Wrap(spec.FailurePrefix);
  }
  return Status::Ok();
}

Result<HumanTask> MongoTaskStorage::CreateHumanTask(const std::string& prompt) {
  Result<HumanTask> task = BuildHumanTask(prompt, NowUtc());
  if (!task) return task.error();

  Result<PooledClient> client = connection_->Acquire();
  if (!client) return client.error().Wrap(kInsertHumanTaskFailed);
  BsonPtr doc = NewBson();
  AppendHumanTask(doc.get(), *task);
  Status st = InsertOne(*client, kHumanTasks, *doc);
  if (!st) return st.error().Wrap(kInsertHumanTaskFailed);
  mongo_history::Record(*client, mongo_history::NewEvent(origin_, task->CreatedAt, task->ID, "", "",
                                                         task_event::kCreated, "",
                                                         task->Status));
  return task;
}

Result<AgentTask> MongoTaskStorage::CreateAgentTask(const NewAgentTask& input) {
  Result<PooledClient> client = connection_->Acquire();
  if (!client) return client.error().Wrap(kValidateHumanTaskFailed);
  Result<std::optional<HumanTask>> parent =
      FindOne<HumanTask>(*client, kHumanTasks, *TaskIdFilter(input.HumanTaskID), &DecodeHumanTask);
  if (!parent) return parent.error().Wrap(kValidateHumanTaskFailed);
  if (!*parent) return HumanTaskNotFound(input.HumanTaskID);

  Result<AgentTask> built = BuildAgentTask(input, NowUtc());
  if (!built) return built.error();
  const AgentTask& task = *built;

  BsonPtr doc = NewBson();
  AppendAgentTask(doc.get(), task);
  Status st = InsertOne(*client, kAgentTasks, *doc);
  if (!st) return st.error().Wrap(kInsertAgentTaskFailed);

  // A clear-all may have removed the parent since the lookup, and its
  // deletion of agent tasks may have run before this insertion: the task
  // would then outlive its board. The clear deletes human tasks before agent
  // tasks, so if the parent is still there now, the clear (if any) has not
  // reached agent tasks yet and will take this one too. If it is gone, the
  // task is taken back and the call ends as if the clear had come first. A
  // failed second look leaves the task stored, as before this check.
  Result<std::optional<HumanTask>> parentNow =
      FindOne<HumanTask>(*client, kHumanTasks, *TaskIdFilter(input.HumanTaskID), &DecodeHumanTask);
  if (parentNow && !*parentNow) {
    Result<int64_t> removed = DeleteMany(*client, kAgentTasks, *TaskIdFilter(task.ID));
    if (!removed) return removed.error().Wrap(kInsertAgentTaskFailed);
    return HumanTaskNotFound(input.HumanTaskID);
  }
  mongo_history::Record(*client, mongo_history::NewEvent(origin_, task.CreatedAt, task.ID, "", task.AgentName,
                                                         task_event::kCreated, "", task.Status));
  return built;
}

Result<HumanTask> MongoTaskStorage::GetHumanTask(const std::string& taskID) {
  Result<PooledClient> client = connection_->Acquire();
  if (!client) return client.error().Wrap(kRetrieveHumanTaskFailed);
  Result<std::optional<HumanTask>> task =
      FindOne<HumanTask>(*client, kHumanTasks, *TaskIdFilter(taskID), &DecodeHumanTask);
  if (!task) return task.error().Wrap(kRetrieveHumanTaskFailed);
  if (!*task) return HumanTaskNotFound(taskID);
  return std::move(**task);
}

Result<AgentTask> MongoTaskStorage::GetAgentTask(const std::string& taskID) {
  Result<PooledClient> client = connection_->Acquire();
  if (!client) return client.error().Wrap(kRetrieveAgentTaskFailed);
  Result<std::optional<AgentTask>> task = FindAgentTask(*client, taskID);
  if (!task) return task.error().Wrap(kRetrieveAgentTaskFailed);
  if (!*task) return AgentTaskNotFound(taskID);
  return std::move(**task);
}

Result<std::optional<std::vector<HumanTask>>> MongoTaskStorage::ListAllHumanTasks() {
  return ListWhole<HumanTask>(*connection_, kHumanTasks, &DecodeHumanTask, kListHumanTasksFailed);
}

Result<std::optional<std::vector<AgentTask>>> MongoTaskStorage::ListAllAgentTasks() {
  return ListWhole<AgentTask>(*connection_, kAgentTasks, &DecodeAgentTask, kListAgentTasksFailed);
}

Status MongoTaskStorage::UpdateTaskStatus(const std::string& taskID, const TaskStatus& status,
                                          const std::string& notes) {
  Result<PooledClient> client = connection_->Acquire();
  if (!client) return client.error().Wrap(kUpdateTaskStatusFailed);
  StatusChangeSeen seen;
  Status st = SetTaskStatus(*client, taskID, status, notes, &seen);
  if (!st) return st;
  mongo_history::Record(*client, mongo_history::NewEvent(origin_, seen.At, taskID, "", seen.AgentName,
                                                         task_event::kStatus,
                                                         seen.OldStatus, status));
  return Status::Ok();
}

Status MongoTaskStorage::UpdateTodoStatus(const std::string& agentTaskID, const std::string& todoID,
                                          const TodoStatus& status, const std::string& notes) {
  Result<PooledClient> client = connection_->Acquire();
  if (!client) return client.error().Wrap(kRetrieveAgentTaskFailed);
  Result<std::optional<AgentTask>> task = FindAgentTask(*client, agentTaskID);
  if (!task) return task.error().Wrap(kRetrieveAgentTaskFailed);
  if (!*task) return AgentTaskNotFound(agentTaskID);

  // Items are never added, removed or reordered, so the position found in
  // this copy still names the item when the update lands.
  std::optional<size_t> position;
  if ((*task)->Todos) {
    const std::vector<TodoItem>& items = *(*task)->Todos;
    for (size_t i = 0; i < items.size(); ++i) {
      if (items[i].ID == todoID) {
        position = i;
        break;
      }
    }
  }
  if (!position) return TodoNotFound(todoID, agentTaskID);

  const Instant now = NowUtc();
  const std::string prefix = "todos." + std::to_string(*position) + ".";
  BsonPtr update = NewBson();
  bson_t set;
  BSON_APPEND_DOCUMENT_BEGIN(update.get(), "$set", &set);
  AppendString(&set, prefix + "status", status);
  AppendTime(&set, "updatedAt", now);
  if (status == task_status::kCompleted) AppendTime(&set, prefix + "completedAt", now);
  if (!notes.empty()) AppendString(&set, prefix + "notes", notes);
  bson_append_document_end(update.get(), &set);

  Result<bool> matched = FindOneAndUpdate(*client, kAgentTasks, *TaskIdFilter(agentTaskID), *update);
  if (!matched) return matched.error().Wrap(kUpdateTodoStatusFailed);
  if (!*matched) return NoDocumentError().Wrap(kUpdateTodoStatusFailed);
  mongo_history::Record(*client, mongo_history::NewEvent(origin_, now, agentTaskID, todoID, (*task)->AgentName,
                                                         task_event::kTodoStatus,
                                                         (*(*task)->Todos)[*position].Status, status));

  // Automatic completion. The TODO change stands whatever happens from here.
  Result<std::optional<AgentTask>> reread = FindAgentTask(*client, agentTaskID);
  if (!reread || !*reread) return Status::Ok();
  if (CompletesAutomatically(**reread)) {
    StatusChangeSeen seen;
    if (SetTaskStatus(*client, agentTaskID, task_status::kCompleted, kAutoCompletionNotes, &seen).ok()) {
      mongo_history::Record(*client, mongo_history::NewEvent(origin_, seen.At, agentTaskID, "", (*reread)->AgentName,
                                                             task_event::kAutoCompleted, seen.OldStatus,
                                                             task_status::kCompleted));
    }
  }
  return Status::Ok();
}

Result<ClearResult> MongoTaskStorage::ClearAllTasks() {
  ClearResult result;
  result.ClearedAt = NowUtc();
  result.ClearedAtOffsetSeconds = LocalOffsetSeconds(result.ClearedAt);

  Result<PooledClient> client = connection_->Acquire();
  if (!client) return client.error().Wrap(kDeleteHumanTasksFailed);

  // Where the deployment runs transactions, the two deletions are one: a
  // failure deletes nothing, and no human task is deleted without the agent
  // tasks of the same moment. Elsewhere (a standalone server) they stay two.
  if (SupportsTransactions(*client)) {
    size_t failedStep = 0;
    Result<std::vector<int64_t>> counts = DeleteAllInOneTransaction(*client, {kHumanTasks, kAgentTasks}, failedStep);
    if (!counts) {
      return counts.error().Wrap(failedStep == 0 ? kDeleteHumanTasksFailed : kDeleteAgentTasksFailed);
    }
    result.HumanTasksDeleted = (*counts)[0];
    result.AgentTasksDeleted = (*counts)[1];
    mongo_history::DeleteAll(*client);
    return result;
  }

  BsonPtr everything = NewBson();
  Result<int64_t> humans = DeleteMany(*client, kHumanTasks, *everything);
  if (!humans) return humans.error().Wrap(kDeleteHumanTasksFailed);
  result.HumanTasksDeleted = *humans;
  Result<int64_t> agents = DeleteMany(*client, kAgentTasks, *everything);
  if (!agents) return agents.error().Wrap(kDeleteAgentTasksFailed);
  result.AgentTasksDeleted = *agents;
  mongo_history::DeleteAll(*client);
  return result;
}

Status MongoTaskStorage::AddTaskPromptNotes(const std::string& agentTaskID, const std::string& notes) {
  return TaskNotesWrite(*connection_, agentTaskID, *PromptNotesUpdate(NotesChange::kAdd, "", notes),
                        TaskNotesFailed(NotesChange::kAdd), NotesChange::kAdd, origin_);
}

Status MongoTaskStorage::UpdateTaskPromptNotes(const std::string& agentTaskID, const std::string& notes) {
  return TaskNotesWrite(*connection_, agentTaskID, *PromptNotesUpdate(NotesChange::kUpdate, "", notes),
                        TaskNotesFailed(NotesChange::kUpdate), NotesChange::kUpdate, origin_);
}

Status MongoTaskStorage::ClearTaskPromptNotes(const std::string& agentTaskID) {
  return TaskNotesWrite(*connection_, agentTaskID, *PromptNotesUpdate(NotesChange::kClear, "", ""),
                        TaskNotesFailed(NotesChange::kClear), NotesChange::kClear, origin_);
}

Status MongoTaskStorage::AddTodoPromptNotes(const std::string& agentTaskID, const std::string& todoID,
                                            const std::string& notes) {
  return TodoNotesWrite(*connection_, agentTaskID, todoID, *PromptNotesUpdate(NotesChange::kAdd, kTodoItem, notes),
                        TodoNotesFailed(NotesChange::kAdd), NotesChange::kAdd, origin_);
}

Status MongoTaskStorage::UpdateTodoPromptNotes(const std::string& agentTaskID, const std::string& todoID,
                                               const std::string& notes) {
  return TodoNotesWrite(*connection_, agentTaskID, todoID,
                        *PromptNotesUpdate(NotesChange::kUpdate, kTodoItem, notes),
                        TodoNotesFailed(NotesChange::kUpdate), NotesChange::kUpdate, origin_);
}

Status MongoTaskStorage::ClearTodoPromptNotes(const std::string& agentTaskID, const std::string& todoID) {
  return TodoNotesWrite(*connection_, agentTaskID, todoID, *PromptNotesUpdate(NotesChange::kClear, kTodoItem, ""),
                        TodoNotesFailed(NotesChange::kClear), NotesChange::kClear, origin_);
}

namespace {

// The filter's condition that the notes' version is `replaces`, on the
// task's own fields (an empty `owner`) or on an item's (`owner` "", the
// condition then goes inside $elemMatch). The notes' version is their
// update time: every save here stamps it (an add stamps both times), so
// absent stamps mean no notes.
void AppendVersionCondition(bson_t* filter, const std::string& owner, const std::optional<Instant>& replaces) {
  if (replaces) {
    AppendTime(filter, owner + "humanPromptNotesUpdatedAt", *replaces);
    return;
  }
  BSON_APPEND_NULL(filter, (owner + "humanPromptNotesUpdatedAt").c_str());
  BSON_APPEND_NULL(filter, (owner + "humanPromptNotesAddedAt").c_str());
}

}  // namespace

// The compare-and-set of notes: a first look chooses add or update (and
// answers at once when the version already differs); then one write whose
// filter holds the version, so a change between the look and the write
// makes it match nothing. Only after such a miss is the task read again, to
// tell a task or item that went away from notes that changed.
Result<NotesWriteOutcome> MongoTaskStorage::ReplacePromptNotes(const std::string& agentTaskID,
                                                               const NotesWrite& write,
                                                               const std::optional<Instant>& replaces,
                                                               std::optional<NotesChange>& chosen) {
  const bool onTodo = !write.TodoID.empty();
  const NotesChange missing = write.Notes ? NotesChange::kAdd : NotesChange::kClear;
  Result<PooledClient> client = connection_->Acquire();
  if (!client) return client.error().Wrap(kRetrieveAgentTaskFailed);
  // Looks the task up: the outcome when it or its item is gone, or when the
  // version differs; nothing when the write may go ahead.
  auto look = [&](bool afterMiss) -> Result<std::optional<NotesWriteOutcome>> {
    Result<std::optional<AgentTask>> task = FindAgentTask(*client, agentTaskID);
    if (!task) return task.error().Wrap(kRetrieveAgentTaskFailed);
    if (!*task) {
      chosen = missing;
      return AgentTaskNotFound(agentTaskID);
    }
    bool itemFound = false;
    const NotesChange change = SaveChangeFor(**task, write.TodoID, itemFound);
    chosen = write.Notes ? change : NotesChange::kClear;
    if (!itemFound) return TodoNotFound(write.TodoID, agentTaskID);
    if (afterMiss || NotesVersionOf(**task, write.TodoID) != replaces) {
      chosen.reset();
      return std::optional<NotesWriteOutcome>(NotesWriteOutcome{false, std::move(**task)});
    }
    return std::optional<NotesWriteOutcome>();
  };
  Result<std::optional<NotesWriteOutcome>> first = look(false);
  if (!first) return first.error();
  if (*first) return std::move(**first);

  const char* failed = onTodo ? TodoNotesFailed(*chosen) : TaskNotesFailed(*chosen);
  const std::string notes = write.Notes.value_or("");
  BsonPtr filter = TaskIdFilter(agentTaskID);
  int64_t matched = 0;
  std::string agentName;
  if (!onTodo) {
    AppendVersionCondition(filter.get(), "", replaces);
    Result<std::optional<BsonPtr>> before =
        FindOneAndUpdateBefore(*client, kAgentTasks, *filter, *PromptNotesUpdate(*chosen, "", notes));
    if (!before) return before.error().Wrap(failed);
    if (*before) {
      matched = 1;
      agentName = mongo_history::TextField((*before)->get(), "agentName");
    }
  } else {
    bson_t elemMatch;
    bson_t item;
    BSON_APPEND_DOCUMENT_BEGIN(filter.get(), "todos", &elemMatch);
    BSON_APPEND_DOCUMENT_BEGIN(&elemMatch, "$elemMatch", &item);
    AppendString(&item, "id", write.TodoID);
    AppendVersionCondition(&item, "", replaces);
    bson_append_document_end(&elemMatch, &item);
    bson_append_document_end(filter.get(), &elemMatch);
    BsonPtr opts = NewBson();
    bson_t filters;
    bson_t elem;
    BSON_APPEND_ARRAY_BEGIN(opts.get(), "arrayFilters", &filters);
    BSON_APPEND_DOCUMENT_BEGIN(&filters, "0", &elem);
    AppendString(&elem, "elem.id", write.TodoID);
    bson_append_document_end(&filters, &elem);
    bson_append_array_end(opts.get(), &filters);
    Result<int64_t> n =
        UpdateOne(*client, kAgentTasks, *filter, *PromptNotesUpdate(*chosen, kTodoItem, notes), opts.get());
    if (!n) return n.error().Wrap(failed);
    matched = *n;
  }
  if (matched == 0) {
    Result<std::optional<NotesWriteOutcome>> after = look(true);
    if (!after) return after.error();
    return std::move(**after);
  }
  const NotesChange change = *chosen;
  Result<std::optional<AgentTask>> task = FindAgentTask(*client, agentTaskID);
  if (task && *task) agentName = (*task)->AgentName;
  mongo_history::Record(*client, mongo_history::NewEvent(origin_, NowUtc(), agentTaskID, write.TodoID, agentName,
                                                         NotesEvent(change), "", ""));
  // A failure of the read back is the read's, not the write's.
  if (!task || !*task) chosen.reset();
  if (!task) return task.error().Wrap(kRetrieveAgentTaskFailed);
  if (!*task) return AgentTaskNotFound(agentTaskID);
  return NotesWriteOutcome{true, std::move(**task)};
}

Result<HumanTaskPage> MongoTaskStorage::GetHumanTaskItem(const std::string& humanTaskID) {
  Result<PooledClient> client = connection_->Acquire();
  if (!client) return client.error().Wrap(kRetrieveHumanTaskFailed);
  Result<std::optional<HumanTask>> human = FindOne<HumanTask>(*client, kHumanTasks, *TaskIdFilter(humanTaskID),
                                                             &DecodeHumanTask);
  if (!human) return human.error().Wrap(kRetrieveHumanTaskFailed);
  if (!*human) return HumanTaskNotFound(humanTaskID);
  BsonPtr filter = NewBson();
  AppendString(filter.get(), "humanTaskId", humanTaskID);
  // In stored order, as every listing gives them.
  BsonPtr command = NewBson();
  BSON_APPEND_UTF8(command.get(), "find", kAgentTasks);
  BSON_APPEND_DOCUMENT(command.get(), "filter", filter.get());
  bson_t sort;
  BSON_APPEND_DOCUMENT_BEGIN(command.get(), "sort", &sort);
  BSON_APPEND_INT32(&sort, "_id", 1);
  bson_append_document_end(command.get(), &sort);
  Result<std::vector<AgentTask>> agents = ReadAll<AgentTask>(*client, *command, &DecodeAgentTask);
  if (!agents) return agents.error().Wrap(kRetrieveHumanTaskFailed);
  HumanTaskPage item;
  item.HumanTasks.push_back(std::move(**human));
  item.AgentTasks = std::move(*agents);
  return item;
}

Result<std::unique_ptr<TaskStorage>> NewMongoTaskStorage(std::shared_ptr<MongoConnection> connection) {
  if (!connection) return Error("no MongoDB connection");
  auto store = std::make_unique<MongoTaskStorage>(connection);
  Status st = store->CreateIndexes();
  if (!st) return st.error();
  if (Result<PooledClient> client = connection->Acquire(); client) mongo_history::CreateHistoryIndex(*client);
  return std::unique_ptr<TaskStorage>(std::move(store));
}

namespace {

// The documents of one find command, each handed to `onDocument`.
template <typename OnDocument>
Status FindEach(const PooledClient& client, const bson_t& command, OnDocument&& onDocument) {
  Result<CursorPtr> cursor = OpenCursor(client, command);
  if (!cursor) return cursor.error();
  return ForEachDocument(cursor->get(), onDocument);
}

std::optional<bson_oid_t> DocumentOid(const bson_t* doc) {
  bson_iter_t it;
  if (!bson_iter_init_find(&it, doc, "_id") || !BSON_ITER_HOLDS_OID(&it)) return std::nullopt;
  bson_oid_t oid;
  bson_oid_copy(bson_iter_oid(&it), &oid);
  return oid;
}

}  // namespace

// Newest first by the documents' own ids, which the client makes from the
// time of insertion: the one order the collection already has an index for.
Result<HumanTaskPage> MongoTaskStorage::ListHumanTaskPage(int64_t limit, const std::string& beforeID) {
  const char* kFailed = kListHumanTasksFailed;
  limit = std::max<int64_t>(limit, 1);
  Result<PooledClient> client = connection_->Acquire();
  if (!client) return client.error().Wrap(kFailed);

  std::optional<bson_oid_t> bound;
  if (!beforeID.empty()) {
    BsonPtr command = NewBson();
    BSON_APPEND_UTF8(command.get(), "find", kHumanTasks);
    BSON_APPEND_DOCUMENT(command.get(), "filter", TaskIdFilter(beforeID).get());
    BsonPtr projection = NewBson();
    BSON_APPEND_INT32(projection.get(), "_id", 1);
    BSON_APPEND_DOCUMENT(command.get(), "projection", projection.get());
    BSON_APPEND_INT64(command.get(), "limit", 1);
    BSON_APPEND_BOOL(command.get(), "singleBatch", true);
    Status st = ForEachInSingleBatch(*client, *command, [&](const bson_t* doc) -> Status {
      bound = DocumentOid(doc);
      return Status::Ok();
    });
    if (!st) return st.error().Wrap(kFailed);
    if (!bound) return HumanTaskNotFound(beforeID);
  }

  HumanTaskPage page;
  {
    BsonPtr command = NewBson();
    BSON_APPEND_UTF8(command.get(), "find", kHumanTasks);
    BsonPtr filter = NewBson();
    if (bound) {
      BsonPtr below = NewBson();
      BSON_APPEND_OID(below.get(), "$lt", &*bound);
      BSON_APPEND_DOCUMENT(filter.get(), "_id", below.get());
    }
    BSON_APPEND_DOCUMENT(command.get(), "filter", filter.get());
    BsonPtr sort = NewBson();
    BSON_APPEND_INT32(sort.get(), "_id", -1);
    BSON_APPEND_DOCUMENT(command.get(), "sort", sort.get());
    // One more than asked tells whether older tasks follow.
    BSON_APPEND_INT64(command.get(), "limit", limit == INT64_MAX ? limit : limit + 1);
    Status st = FindEach(*client, *command, [&](const bson_t* doc) -> Status {
      if (static_cast<int64_t>(page.HumanTasks.size()) == limit) {
        page.More = true;
        return Status::Ok();
      }
      Result<HumanTask> task = DecodeHumanTask(doc);
      if (!task) return task.error();
      page.HumanTasks.push_back(std::move(task).value());
      return Status::Ok();
    });
    if (!st) return st.error().Wrap(kFailed);
  }
  if (page.HumanTasks.empty()) return page;

  BsonPtr filter = NewBson();
  BsonPtr in = NewBson();
  BsonPtr ids = NewBson();
  for (size_t i = 0; i < page.HumanTasks.size(); ++i) {
    const std::string key = std::to_string(i);
    AppendString(ids.get(), key, page.HumanTasks[i].ID);
  }
  BSON_APPEND_ARRAY(in.get(), "$in", ids.get());
  BSON_APPEND_DOCUMENT(filter.get(), "humanTaskId", in.get());
  Result<std::vector<AgentTask>> agents = FindAll<AgentTask>(*client, kAgentTasks, *filter, &DecodeAgentTask);
  if (!agents) return agents.error().Wrap(kFailed);
  page.AgentTasks = std::move(agents).value();
  return page;
}

}  // namespace qc
