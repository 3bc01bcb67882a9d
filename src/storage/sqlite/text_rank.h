#pragma once

#include "common/result.h"

struct sqlite3;

namespace qc::sqlite {

// Registers qc_rank(<fts table>, <its docsize row's sz>, <the MATCH
// expression>) on a connection: the value FTS5's bm25() gives the row (same
// formula, same arithmetic, so the same order, ties included), but with the
// row's length in tokens passed in by the query instead of looked up by a
// statement of its own for every hit. That lookup is half of what ranking
// many hits costs. The expression must be the one the query matches: the
// figures bm25() computes once per query (the average length, each
// phrase's document count) are kept per connection under it and reused
// while the file has not changed.
Status RegisterTextRank(sqlite3* db);

}  // namespace qc::sqlite
