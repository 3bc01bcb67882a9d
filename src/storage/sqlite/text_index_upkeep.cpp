#include "storage/sqlite/text_index_upkeep.h"

#include <sqlite3.h>

#include <optional>
#include <system_error>
#include <utility>

#include "log/logger.h"

namespace qc::sqlite {
namespace {

using Clock = std::chrono::steady_clock;

// How long knowledge writes must pause before a merge starts, and how long a
// steady stream of them may put it off.
constexpr auto kQuiet = std::chrono::milliseconds(20);
constexpr auto kLongestDelay = std::chrono::seconds(1);
// Index pages merged per turn of the write queue: a turn takes a few
// milliseconds at most.
constexpr int kPagesPerTurn = 16;
// A level of the index with this many segments is merged into one segment
// of the next level. FTS5 merges at four while rows are added; two leaves
// at most one segment per level, about log2 of the index's size in all, and
// still rewrites each page only once per level.
constexpr int kMergeAtSegments = 2;

}  // namespace

TextIndexUpkeep::TextIndexUpkeep(std::shared_ptr<SqliteDatabase> db, std::string table)
    : db_(std::move(db)), table_(std::move(table)) {}

TextIndexUpkeep::~TextIndexUpkeep() { thread_.Stop(); }

void TextIndexUpkeep::NoteWrite() {
  std::lock_guard<std::mutex> lock(mu_);
  if (thread_.StopRequested()) return;
  const bool wasDue = due_;
  due_ = true;
  lastWrite_ = Clock::now();
  if (!thread_.Started()) {
    try {
      thread_.Start([this] { Loop(); });
    } catch (const std::system_error&) {
      // No thread to be had: the index stays as FTS5 leaves it until a
      // later write tries again.
      due_ = false;
    }
    return;
  }
  // Only an idle thread needs waking: one waiting for the writes to pause
  // reads the time of the last write when its wait ends, and one merging
  // looks at `due_` when it is done. So a burst of writes wakes it once.
  if (!wasDue && !running_) wake_.notify_one();
}

bool TextIndexUpkeep::WaitIdle(std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> lock(mu_);
  return idle_.wait_for(lock, limit, [this] { return !due_ && !running_; });
}

uint64_t TextIndexUpkeep::merges() {
  std::lock_guard<std::mutex> lock(mu_);
  return merges_;
}

void TextIndexUpkeep::Loop() {
  std::unique_lock<std::mutex> lock(mu_);
  while (true) {
    wake_.wait(lock, [this] { return thread_.StopRequested() || due_; });
    // Wait for a pause in the writes, so that a burst of them is merged
    // once, not after each.
    const Clock::time_point latest = Clock::now() + kLongestDelay;
    while (!thread_.StopRequested()) {
      const Clock::time_point start = std::min(lastWrite_ + kQuiet, latest);
      if (Clock::now() >= start) break;
      wake_.wait_until(lock, start, [this] { return thread_.StopRequested(); });
    }
    if (thread_.StopRequested()) break;
    due_ = false;
    running_ = true;
    lock.unlock();
    const bool merged = Merge();
    lock.lock();
    if (merged) ++merges_;
    running_ = false;
    if (!due_) idle_.notify_all();
  }
  idle_.notify_all();
}

namespace {

// The first column of the first row of `sql`, or nothing if it has no row or
// fails. Prepared here, not through the connection's statement cache, which
// holds the store's constant statements.
std::optional<int64_t> ReadNumber(Connection& conn, const std::string& sql) {
  sqlite3_stmt* stmt = nullptr;
  std::optional<int64_t> value;
  if (sqlite3_prepare_v2(conn.handle(), sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK &&
      sqlite3_step(stmt) == SQLITE_ROW && sqlite3_column_type(stmt, 0) != SQLITE_NULL) {
    value = sqlite3_column_int64(stmt, 0);
  }
  sqlite3_finalize(stmt);
  return value;
}

}  // namespace

bool TextIndexUpkeep::Merge() {
  // Nothing is written unless there is something to merge: one segment
  // (every segment has at least one row in the term index) is as good as it
  // gets.
  bool configured = false;
  {
    Result<SqliteDatabase::Lease> lease = db_->Acquire();
    if (!lease.ok()) return false;
    std::optional<int64_t> segments = ReadNumber(**lease, "SELECT count(DISTINCT segid) FROM \"" + table_ + "_idx\"");
    if (!segments || *segments < 2) return false;
    configured = ReadNumber(**lease, "SELECT v FROM \"" + table_ + "_config\" WHERE k = 'usermerge'") ==
                 std::optional<int64_t>(kMergeAtSegments);
  }
  // FTS5's own incremental merge, the one it runs as rows are added, asked
  // to merge any level that holds two segments (instead of four). The
  // threshold is kept in the index's configuration; older releases never
  // ask for merges, so it changes nothing for them.
  const std::string configure = "INSERT INTO \"" + table_ + "\" (\"" + table_ + "\", rank) VALUES ('usermerge', " +
                                std::to_string(kMergeAtSegments) + ")";
  const std::string merge = "INSERT INTO \"" + table_ + "\" (\"" + table_ + "\", rank) VALUES ('merge', " +
                            std::to_string(kPagesPerTurn) + ")";
  // Far more turns than merging any index this store could hold takes (4 GB
  // of pages), so only a fault could reach the bound.
  constexpr int kMaxTurns = 1 << 16;
  for (int turn = 0; turn < kMaxTurns; ++turn) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (thread_.StopRequested()) return turn > 0;
    }
    bool merging = false;
    Status s = db_->Write([&](Connection& conn) -> Status {
      if (!configured) {
        if (Status set = conn.Exec(configure); !set.ok()) return set;
      }
      // A call that changes fewer than two rows found nothing to merge.
      const sqlite3_int64 before = sqlite3_total_changes64(conn.handle());
      if (Status merged = conn.Exec(merge); !merged.ok()) return merged;
      merging = sqlite3_total_changes64(conn.handle()) - before >= 2;
      return Status::Ok();
    });
    if (!s.ok()) {
      LOG_ERROR("Text index upkeep failed", {{"error", s.error().message()}, {"path", db_->path()}});
      return turn > 0;
    }
    configured = true;
    if (!merging) return turn > 0;
  }
  return true;
}

}  // namespace qc::sqlite
