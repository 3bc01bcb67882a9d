// The embedded store as a backend of the store suites: each instance is a new
// database file in a temporary directory.

#include <memory>

#include "storage/sqlite/sqlite_database.h"
#include "storage/knowledge/sqlite_knowledge_storage.h"
#include "storage/tasks/sqlite_task_storage.h"
#include "sqlite_test_util.h"
#include "store_backends.h"

namespace qc::testing {
namespace {

class SqliteBackendInstance : public StoreBackendInstance {
 public:
  SqliteBackendInstance() : path_(dir_.File("coordinator_db.sqlite3")) {}
  bool ok() const { return dir_.ok(); }

  // A new SqliteDatabase per call: each is one start-up on the same file.
  Result<std::unique_ptr<TaskStorage>> OpenTaskStorage() override {
    Result<std::shared_ptr<SqliteDatabase>> db = SqliteDatabase::Open(path_);
    if (!db.ok()) return db.error();
    return NewSqliteTaskStorage(*db);
  }
  Result<std::unique_ptr<KnowledgeStorage>> OpenKnowledgeStorage() override {
    Result<std::shared_ptr<SqliteDatabase>> db = SqliteDatabase::Open(path_);
    if (!db.ok()) return db.error();
    return NewSqliteKnowledgeStorage(*db);
  }

 private:
  ScratchDir dir_{"qc-store"};
  std::string path_;
};

StoreBackendRegistration registration(StoreBackend{
    "Sqlite", []() -> Result<std::unique_ptr<StoreBackendInstance>> {
      auto instance = std::make_unique<SqliteBackendInstance>();
      if (!instance->ok()) return Error("cannot create a temporary directory");
      return std::unique_ptr<StoreBackendInstance>(std::move(instance));
    }});

}  // namespace
}  // namespace qc::testing
