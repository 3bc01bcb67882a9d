#pragma once

#include <bson/bson.h>

#include "common/result.h"
#include "storage/tasks/task_records.h"

namespace qc {

// Stored forms of the task records: fields in record order under their
// stored names, empty texts, empty lists and absent times left out, TODO
// items embedded without an _id of their own. The driver puts _id first.
void AppendHumanTask(bson_t* doc, const HumanTask& task);
void AppendAgentTask(bson_t* doc, const AgentTask& task);
void AppendTodoItem(bson_t* doc, const TodoItem& item);

// Read back by field name; unknown fields (_id among them) are skipped, a
// missing field leaves the record's field empty or absent, and a field of
// the wrong type is a failure naming it.
Result<HumanTask> DecodeHumanTask(const bson_t* doc);
Result<AgentTask> DecodeAgentTask(const bson_t* doc);
Result<TodoItem> DecodeTodoItem(const bson_t* doc);

}  // namespace qc
