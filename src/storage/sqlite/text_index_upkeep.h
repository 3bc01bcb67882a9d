#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "common/stoppable_thread.h"
#include "storage/sqlite/sqlite_database.h"

namespace qc::sqlite {

// Keeps an FTS5 index in few segments, on a thread of its own.
//
// Every write transaction that adds rows leaves a segment of its own, and
// FTS5 merges them only four at a time, level by level: after a thousand
// single inserts the index is in about fifteen segments, and a search opens
// each one for every word (twice, with the rank's document count), which is
// most of what a search with few hits costs. So once knowledge writes have
// paused, this runs FTS5's incremental merge until no level holds more than
// one segment (a thousand entries end in one segment), a few pages per turn
// of the write queue so that no writer waits long behind it.
//
// Not FTS5's full merge ('optimize', or 'merge' with a negative count): with
// the SQLite this runs on, an index merged that way a thousand times or so
// reads as corrupt.
class TextIndexUpkeep {
 public:
  // `table` is the FTS5 table's name, a constant of the schema.
  TextIndexUpkeep(std::shared_ptr<SqliteDatabase> db, std::string table);
  // Stops the thread: a merge under way ends after its current turn.
  ~TextIndexUpkeep();
  TextIndexUpkeep(const TextIndexUpkeep&) = delete;
  TextIndexUpkeep& operator=(const TextIndexUpkeep&) = delete;

  // Called after a write that added rows to the index has committed.
  void NoteWrite();

  // Waits until no merge is due or running, up to `limit`; true when idle.
  // For tests and benchmarks that want to see the settled index.
  bool WaitIdle(std::chrono::milliseconds limit);

  // Merges this process has finished so far.
  uint64_t merges();

 private:
  void Loop();
  // Merges until nothing is left to merge; true when it merged anything.
  bool Merge();

  const std::shared_ptr<SqliteDatabase> db_;
  const std::string table_;
  std::mutex mu_;
  std::condition_variable wake_;
  std::condition_variable idle_;
  StoppableThread thread_{mu_, wake_};
  bool due_ = false;      // a write came since the thread last looked
  bool running_ = false;  // the thread is checking or merging
  std::chrono::steady_clock::time_point lastWrite_;
  uint64_t merges_ = 0;
};

}  // namespace qc::sqlite
