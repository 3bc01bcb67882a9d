#pragma once

#include <memory>

#include "board/change_watcher.h"
#include "storage/sqlite/sqlite_database.h"

namespace qc::board {

// PRAGMA data_version on a connection of its own, kept idle between polls:
// it moves whenever any other connection, in this process or another,
// commits to the file, and reading it costs a few microseconds.
ChangeWatcher::Probe SqliteChangeProbe(std::shared_ptr<SqliteDatabase> db);

}  // namespace qc::board
