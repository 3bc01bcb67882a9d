#pragma once

#include "common/result.h"

struct sqlite3;

namespace qc::sqlite {

// Registers qc_rank(<fts table>, <its docsize row's sz>) on a connection: the
// value FTS5's bm25() gives the row (same formula, same arithmetic, so the
// same order, ties included), but with the row's length in tokens passed in
// by the query instead of looked up by a statement of its own for every hit.
// That lookup is half of what ranking many hits costs.
Status RegisterTextRank(sqlite3* db);

}  // namespace qc::sqlite
