#include "board/sqlite_change_probe.h"

#include <optional>

namespace qc::board {

namespace {

struct ProbeState {
  explicit ProbeState(std::shared_ptr<SqliteDatabase> d) : db(std::move(d)) {}
  std::shared_ptr<SqliteDatabase> db;       // outlives the lease below
  std::optional<SqliteDatabase::Lease> lease;  // the watcher's own connection

  Result<uint64_t> Read() {
    if (!lease) {
      Result<SqliteDatabase::Lease> l = db->Acquire();
      if (!l.ok()) return l.error().Wrap("failed to read the store's change count");
      lease.emplace(std::move(*l));
    }
    Result<sqlite::Statement> stmt = (*lease)->Prepare("PRAGMA data_version");
    if (!stmt.ok()) return stmt.error().Wrap("failed to read the store's change count");
    Result<bool> row = stmt->Step();
    if (!row.ok()) return row.error().Wrap("failed to read the store's change count");
    if (!*row) return Error("failed to read the store's change count: no row");
    return static_cast<uint64_t>(stmt->Int64(0));
  }
};

}  // namespace

ChangeWatcher::Probe SqliteChangeProbe(std::shared_ptr<SqliteDatabase> db) {
  auto state = std::make_shared<ProbeState>(std::move(db));
  return [state] { return state->Read(); };
}

}  // namespace qc::board
