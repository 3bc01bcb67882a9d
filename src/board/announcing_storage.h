#pragma once

#include <memory>

#include "board/change_watcher.h"
#include "storage/knowledge/knowledge_storage.h"
#include "storage/tasks/task_storage.h"

namespace qc::board {

// The stores as this process's tools and board use them while a board is
// served: every write that succeeds is announced to the change watcher at
// once, so open boards hear of it without waiting for the next poll.
std::unique_ptr<TaskStorage> AnnounceWrites(TaskStorage& inner, ChangeWatcher& watcher);
std::unique_ptr<KnowledgeStorage> AnnounceWrites(KnowledgeStorage& inner, ChangeWatcher& watcher);

}  // namespace qc::board
