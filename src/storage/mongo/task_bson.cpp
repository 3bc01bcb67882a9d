#include "storage/mongo/task_bson.h"

#include <string_view>

#include "storage/mongo/bson_util.h"

namespace qc {

namespace {

void AppendIfNotEmpty(bson_t* doc, std::string_view key, const std::string& value) {
  // An omitted text decodes back to an empty string, so empty texts survive a round trip.
  if (!value.empty()) AppendString(doc, key, value);
}

void AppendIfPresent(bson_t* doc, std::string_view key, const std::optional<Instant>& t) {
  if (t) AppendTime(doc, key, *t);
}

// A BSON array is a document keyed "0", "1", "2" and so on. bson_uint32_to_string gives each key
// and its length; i = 12 gives "12". The key may point into indexBuf, so it is used before the
// next call.
void AppendStringList(bson_t* doc, std::string_view key, const std::vector<std::string>& values) {
  bson_t array;
  // The length is passed explicitly, so `key` need not be NUL-terminated.
  bson_append_array_begin(doc, key.data(), static_cast<int>(key.size()), &array);
  char indexBuf[16];
  for (size_t i = 0; i < values.size(); ++i) {
    const char* indexKey = nullptr;
    const size_t keyLen = bson_uint32_to_string(static_cast<uint32_t>(i), &indexKey, indexBuf, sizeof indexBuf);
    AppendString(&array, std::string_view(indexKey, keyLen), values[i]);
  }
  bson_append_array_end(doc, &array);
}

// An exact, case-sensitive byte comparison.
bool KeyIs(std::string_view key, std::string_view name) { return key == name; }

// The human's prompt notes of an agent task or a TODO item, stored alike:
// each member only when set.
template <typename Record>
void AppendPromptNotes(bson_t* doc, const Record& r) {
  AppendIfNotEmpty(doc, "humanPromptNotes", r.HumanPromptNotes);
  AppendIfPresent(doc, "humanPromptNotesAddedAt", r.HumanPromptNotesAddedAt);
  AppendIfPresent(doc, "humanPromptNotesUpdatedAt", r.HumanPromptNotesUpdatedAt);
}

// Reads the member under `it` (named `key`) into `r` when it is one of the
// prompt-notes members; any other member is passed over.
template <typename Record>
Status ReadPromptNotes(const bson_iter_t& it, std::string_view key, Record& r) {
  if (KeyIs(key, "humanPromptNotes")) return ReadString(it, r.HumanPromptNotes);
  if (KeyIs(key, "humanPromptNotesAddedAt")) return ReadOptionalTime(it, r.HumanPromptNotesAddedAt);
  if (KeyIs(key, "humanPromptNotesUpdatedAt")) return ReadOptionalTime(it, r.HumanPromptNotesUpdatedAt);
  // Returning Ok here is what lets the decoders skip unknown keys, which fall through to this
  // function.
  return Status::Ok();
}

Status ReadTodos(const bson_iter_t& it, std::optional<std::vector<TodoItem>>& out) {
  // A stored null makes the list absent, unlike an empty array.
  if (bson_iter_type(&it) == BSON_TYPE_NULL) {
    out.reset();
    return Status::Ok();
  }
  if (bson_iter_type(&it) != BSON_TYPE_ARRAY) return DecodeError(it, "an array of TODO items");
  bson_iter_t child;
  if (!bson_iter_recurse(&it, &child)) return DecodeError(it, "an array of TODO items");
  std::vector<TodoItem> items;
  while (bson_iter_next(&child)) {
    // A null element becomes a default item, so later items keep their positions.
    if (bson_iter_type(&child) == BSON_TYPE_NULL) {
      items.emplace_back();
      continue;
    }
    if (bson_iter_type(&child) != BSON_TYPE_DOCUMENT) {
      return Error(std::string("cannot decode field \"todos\": expected an array of TODO items, found an element "
                               "of type ") +
                   BsonTypeName(bson_iter_type(&child)));
    }
    uint32_t len = 0;
    const uint8_t* data = nullptr;
    bson_iter_document(&child, &len, &data);
    bson_t sub;
    // `sub` borrows the parent document's bytes; nothing is copied.
    if (!bson_init_static(&sub, data, len)) return Error("cannot decode field \"todos\": malformed TODO item");
    Result<TodoItem> item = DecodeTodoItem(&sub);
    if (!item) return item.error();
    items.push_back(std::move(item).value());
  }
  // Assigned only after the whole array has decoded, so a failure leaves `out` unchanged.
  out = std::move(items);
  return Status::Ok();
}

}  // namespace

void AppendHumanTask(bson_t* doc, const HumanTask& t) {
  // ID, prompt, both times and status are always written, even when empty.
  AppendString(doc, "taskId", t.ID);
  AppendString(doc, "prompt", t.Prompt);
  AppendTime(doc, "createdAt", t.CreatedAt);
  AppendTime(doc, "updatedAt", t.UpdatedAt);
  AppendString(doc, "status", t.Status);
  AppendIfNotEmpty(doc, "notes", t.Notes);
}

void AppendTodoItem(bson_t* doc, const TodoItem& t) {
  AppendString(doc, "id", t.ID);
  AppendString(doc, "description", t.Description);
  AppendString(doc, "status", t.Status);
  AppendTime(doc, "createdAt", t.CreatedAt);
  AppendIfPresent(doc, "completedAt", t.CompletedAt);
  AppendIfNotEmpty(doc, "notes", t.Notes);
  AppendIfNotEmpty(doc, "filePath", t.FilePath);
  AppendIfNotEmpty(doc, "functionName", t.FunctionName);
  AppendIfNotEmpty(doc, "contextHint", t.ContextHint);
  AppendPromptNotes(doc, t);
}

void AppendAgentTask(bson_t* doc, const AgentTask& t) {
  AppendString(doc, "taskId", t.ID);
  AppendString(doc, "humanTaskId", t.HumanTaskID);
  AppendString(doc, "agentName", t.AgentName);
  AppendString(doc, "role", t.Role);
  // The list is always stored, empty or not; an absent list is stored empty.
  bson_t todos;
  // The length -1 means `key` is a NUL-terminated string.
  bson_append_array_begin(doc, "todos", -1, &todos);
  // Because a missing list is stored as an empty array, it decodes as an empty list, not an absent
  // one.
  if (t.Todos) {
    char indexBuf[16];
    for (size_t i = 0; i < t.Todos->size(); ++i) {
      const char* indexKey = nullptr;
      // This uses the same index keys as AppendStringList.
      const size_t keyLen = bson_uint32_to_string(static_cast<uint32_t>(i), &indexKey, indexBuf, sizeof indexBuf);
      bson_t item;
      bson_append_document_begin(&todos, indexKey, static_cast<int>(keyLen), &item);
      AppendTodoItem(&item, (*t.Todos)[i]);
      bson_append_document_end(&todos, &item);
    }
  }
  bson_append_array_end(doc, &todos);
  AppendTime(doc, "createdAt", t.CreatedAt);
  AppendTime(doc, "updatedAt", t.UpdatedAt);
  AppendString(doc, "status", t.Status);
  AppendIfNotEmpty(doc, "notes", t.Notes);
  AppendIfNotEmpty(doc, "contextSummary", t.ContextSummary);
  if (!t.FilesModified.empty()) AppendStringList(doc, "filesModified", t.FilesModified);
  if (!t.QdrantCollections.empty()) AppendStringList(doc, "qdrantCollections", t.QdrantCollections);
  AppendIfNotEmpty(doc, "priorWorkSummary", t.PriorWorkSummary);
  AppendPromptNotes(doc, t);
}

Result<HumanTask> DecodeHumanTask(const bson_t* doc) {
  HumanTask t;
  bson_iter_t it;
  if (!bson_iter_init(&it, doc)) return Error("cannot decode human task: malformed document");
  while (bson_iter_next(&it)) {
    const std::string_view key = BsonKey(it);
    // A key that matches no branch leaves st as constructed and is passed over, as _id is.
    Status st;
    if (KeyIs(key, "taskId")) st = ReadString(it, t.ID);
    else if (KeyIs(key, "prompt")) st = ReadString(it, t.Prompt);
    else if (KeyIs(key, "createdAt")) st = ReadTime(it, t.CreatedAt);
    else if (KeyIs(key, "updatedAt")) st = ReadTime(it, t.UpdatedAt);
    else if (KeyIs(key, "status")) st = ReadString(it, t.Status);
    else if (KeyIs(key, "notes")) st = ReadString(it, t.Notes);
    // The first failing field ends decoding, and fields after it are not read.
    if (!st) return st.error();
  }
  return t;
}

Result<TodoItem> DecodeTodoItem(const bson_t* doc) {
  TodoItem t;
  bson_iter_t it;
  if (!bson_iter_init(&it, doc)) return Error("cannot decode TODO item: malformed document");
  while (bson_iter_next(&it)) {
    const std::string_view key = BsonKey(it);
    Status st;
    if (KeyIs(key, "id")) st = ReadString(it, t.ID);
    else if (KeyIs(key, "description")) st = ReadString(it, t.Description);
    else if (KeyIs(key, "status")) st = ReadString(it, t.Status);
    else if (KeyIs(key, "createdAt")) st = ReadTime(it, t.CreatedAt);
    else if (KeyIs(key, "completedAt")) st = ReadOptionalTime(it, t.CompletedAt);
    else if (KeyIs(key, "notes")) st = ReadString(it, t.Notes);
    else if (KeyIs(key, "filePath")) st = ReadString(it, t.FilePath);
    else if (KeyIs(key, "functionName")) st = ReadString(it, t.FunctionName);
    else if (KeyIs(key, "contextHint")) st = ReadString(it, t.ContextHint);
    else st = ReadPromptNotes(it, key, t);
    if (!st) return st.error();
  }
  return t;
}

Result<AgentTask> DecodeAgentTask(const bson_t* doc) {
  AgentTask t;
  bson_iter_t it;
  if (!bson_iter_init(&it, doc)) return Error("cannot decode agent task: malformed document");
  while (bson_iter_next(&it)) {
    const std::string_view key = BsonKey(it);
    Status st;
    if (KeyIs(key, "taskId")) st = ReadString(it, t.ID);
    else if (KeyIs(key, "humanTaskId")) st = ReadString(it, t.HumanTaskID);
    else if (KeyIs(key, "agentName")) st = ReadString(it, t.AgentName);
    else if (KeyIs(key, "role")) st = ReadString(it, t.Role);
    else if (KeyIs(key, "todos")) st = ReadTodos(it, t.Todos);
    else if (KeyIs(key, "createdAt")) st = ReadTime(it, t.CreatedAt);
    else if (KeyIs(key, "updatedAt")) st = ReadTime(it, t.UpdatedAt);
    else if (KeyIs(key, "status")) st = ReadString(it, t.Status);
    else if (KeyIs(key, "notes")) st = ReadString(it, t.Notes);
    else if (KeyIs(key, "contextSummary")) st = ReadString(it, t.ContextSummary);
    else if (KeyIs(key, "filesModified")) st = ReadStringList(it, t.FilesModified);
    else if (KeyIs(key, "qdrantCollections")) st = ReadStringList(it, t.QdrantCollections);
    else if (KeyIs(key, "priorWorkSummary")) st = ReadString(it, t.PriorWorkSummary);
    else st = ReadPromptNotes(it, key, t);
    if (!st) return st.error();
  }
  return t;
}

}  // namespace qc
