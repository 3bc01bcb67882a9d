#include "storage/tasks/mongo_task_storage.h"

namespace qc {

Result<TaskHistoryPage> MongoTaskStorage::ListTaskHistory(const std::string&, int64_t, const std::string&) {
  return TaskHistoryPage{};
}
Result<std::vector<AgentLastChange>> MongoTaskStorage::ListLastToolChanges() {
  return std::vector<AgentLastChange>{};
}

}  // namespace qc
