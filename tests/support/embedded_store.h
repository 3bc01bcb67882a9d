#pragma once

// The embedded store on one database file: the database and both stores on
// it, opened as start-up opens them, for tests that want a real board.

#include <memory>
#include <string>

#include "storage/knowledge/knowledge_storage.h"
#include "common/result.h"
#include "storage/sqlite/sqlite_database.h"
#include "storage/knowledge/sqlite_knowledge_storage.h"
#include "storage/tasks/sqlite_task_storage.h"
#include "storage/tasks/task_storage.h"

namespace qc::testing {

struct EmbeddedStores {
  std::shared_ptr<SqliteDatabase> Db;
  std::unique_ptr<TaskStorage> Tasks;
  std::unique_ptr<KnowledgeStorage> Knowledge;
};

// Opens (or creates) the file at `path`.
inline Result<EmbeddedStores> OpenEmbeddedStores(const std::string& path,
                                                 const SqliteDatabase::Options& options = {}) {
  Result<std::shared_ptr<SqliteDatabase>> db = SqliteDatabase::Open(path, options);
  if (!db.ok()) return db.error();
  Result<std::unique_ptr<TaskStorage>> tasks = NewSqliteTaskStorage(*db);
  if (!tasks.ok()) return tasks.error();
  Result<std::unique_ptr<KnowledgeStorage>> knowledge = NewSqliteKnowledgeStorage(*db);
  if (!knowledge.ok()) return knowledge.error();
  return EmbeddedStores{*db, std::move(*tasks), std::move(*knowledge)};
}

}  // namespace qc::testing
