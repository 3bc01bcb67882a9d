#include "storage/tasks/mongo_task_storage.h"

namespace qc {

Result<BoardQueryResult> MongoTaskStorage::QueryBoard(const BoardQuery& query) { return TaskStorage::QueryBoard(query); }

}  // namespace qc
