#include "board/sqlite_change_probe.h"

#include <optional>

namespace qc::board {

namespace {

struct ProbeState {
  explicit ProbeState(std::shared_ptr<SqliteDatabase> d) : Db(std::move(d)) {}
  std::shared_ptr<SqliteDatabase> Db;       // outlives the lease below
  std::optional<SqliteDatabase::Lease> Lease;  // the watcher's own connection

  Result<uint64_t> Read() {
    // A failed acquire leaves Lease empty, so the next poll tries again.
    if (!Lease) {
      Result<SqliteDatabase::Lease> l = Db->Acquire();
      if (!l.ok()) return l.error().Wrap("failed to read the store's change count");
      Lease.emplace(std::move(*l));
    }
    Result<sqlite::Statement> stmt = (*Lease)->Prepare("PRAGMA data_version");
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
