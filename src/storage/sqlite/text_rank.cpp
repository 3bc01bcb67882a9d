#include "storage/sqlite/text_rank.h"

#include <sqlite3.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "storage/sqlite/sqlite_connection.h"

namespace qc::sqlite {
namespace {

// FTS5's own constants for bm25().
constexpr double kK1 = 1.2;
constexpr double kB = 0.75;

// What a query needs once, kept with it by FTS5: the average row length and
// the inverse document frequency of each phrase, as bm25() computes them.
struct QueryFigures {
  double AverageLength = 0;
  std::vector<double> Idf;
  std::vector<double> Frequency;  // per phrase, for the current row
};

// A connection's figures of its latest query, for the next query with the
// same expression: the phrase counts (xQueryPhrase opens a second iterator
// over every segment of the index, a quarter of a one-hit search) cannot
// change while the file does not. The pager's data version, which moves
// with every commit to the file by this connection or any other, says
// whether it did. One per connection, used by one statement at a time.
struct FigureCache {
  bool Valid = false;
  std::string Match;
  unsigned int DataVersion = 0;
  QueryFigures Figures;
};

int CountRow(const Fts5ExtensionApi*, Fts5Context*, void* count) {
  ++*static_cast<int64_t*>(count);
  return SQLITE_OK;
}

int ComputeFigures(const Fts5ExtensionApi* api, Fts5Context* fts, QueryFigures& figures) {
  sqlite3_int64 rows = 0;
  sqlite3_int64 tokens = 0;
  int rc = api->xRowCount(fts, &rows);
  if (rc == SQLITE_OK) rc = api->xColumnTotalSize(fts, -1, &tokens);
  if (rc != SQLITE_OK) return rc;
  figures.AverageLength = static_cast<double>(tokens) / static_cast<double>(rows);
  const int phrases = api->xPhraseCount(fts);
  figures.Idf.resize(static_cast<size_t>(phrases));
  figures.Frequency.resize(static_cast<size_t>(phrases));
  for (int i = 0; i < phrases; ++i) {
    int64_t hits = 0;
    rc = api->xQueryPhrase(fts, i, &hits, &CountRow);
    if (rc != SQLITE_OK) return rc;
    // A phrase in more than half of the rows would get a negative weight;
    // bm25() floors it.
    double idf = std::log((static_cast<double>(rows - hits) + 0.5) / (static_cast<double>(hits) + 0.5));
    if (idf <= 0.0) idf = 1e-6;
    figures.Idf[static_cast<size_t>(i)] = idf;
  }
  return SQLITE_OK;
}

// The length in tokens that a docsize row records: one varint per column,
// this index has one column.
bool ReadLength(sqlite3_value* sz, int64_t& length) {
  const auto* p = static_cast<const unsigned char*>(sqlite3_value_blob(sz));
  const int n = sqlite3_value_bytes(sz);
  uint64_t v = 0;
  for (int i = 0; i < n && i < 9; ++i) {
    if (i == 8) {
      v = (v << 8) | p[i];
      length = static_cast<int64_t>(v);
      return true;
    }
    v = (v << 7) | (p[i] & 0x7F);
    if ((p[i] & 0x80) == 0) {
      length = static_cast<int64_t>(v);
      return true;
    }
  }
  return false;
}

// The figures of this statement's query: the cached ones when the same
// expression was ranked on this connection with the file unchanged since,
// else computed (and cached). Set as the statement's auxiliary data, so the
// work is done once per statement.
int FiguresFor(const Fts5ExtensionApi* api, Fts5Context* fts, sqlite3_context* ctx, std::string_view match,
               QueryFigures*& figures) {
  auto* cache = static_cast<FigureCache*>(api->xUserData(fts));
  unsigned int version = 0;
  const bool versioned =
      sqlite3_file_control(sqlite3_context_db_handle(ctx), "main", SQLITE_FCNTL_DATA_VERSION, &version) == SQLITE_OK;
  auto* fresh = new QueryFigures;
  int rc = SQLITE_OK;
  if (versioned && cache->Valid && cache->DataVersion == version && cache->Match == match) {
    *fresh = cache->Figures;
  } else {
    cache->Valid = false;
    rc = ComputeFigures(api, fts, *fresh);
    if (rc == SQLITE_OK && versioned) {
      cache->Match.assign(match);
      cache->DataVersion = version;
      cache->Figures = *fresh;
      cache->Valid = true;
    }
  }
  if (rc == SQLITE_OK) rc = api->xSetAuxdata(fts, fresh, [](void* p) { delete static_cast<QueryFigures*>(p); });
  else delete fresh;
  if (rc == SQLITE_OK) figures = fresh;
  return rc;
}

void Rank(const Fts5ExtensionApi* api, Fts5Context* fts, sqlite3_context* ctx, int argc, sqlite3_value** argv) {
  if (argc != 2) {
    sqlite3_result_error(ctx, "qc_rank needs the row's docsize and the query's expression", -1);
    return;
  }
  auto* figures = static_cast<QueryFigures*>(api->xGetAuxdata(fts, 0));
  if (figures == nullptr) {
    const auto* match = reinterpret_cast<const char*>(sqlite3_value_text(argv[1]));
    const std::string_view expression(match != nullptr ? match : "",
                                      static_cast<size_t>(sqlite3_value_bytes(argv[1])));
    if (int rc = FiguresFor(api, fts, ctx, expression, figures); rc != SQLITE_OK) {
      sqlite3_result_error_code(ctx, rc);
      return;
    }
  }
  int64_t length = 0;
  if (!ReadLength(argv[0], length)) {
    sqlite3_result_error(ctx, "qc_rank needs the row's docsize", -1);
    return;
  }
  std::fill(figures->Frequency.begin(), figures->Frequency.end(), 0.0);
  int instances = 0;
  int rc = api->xInstCount(fts, &instances);
  for (int i = 0; rc == SQLITE_OK && i < instances; ++i) {
    int phrase = 0;
    int column = 0;
    int offset = 0;
    rc = api->xInst(fts, i, &phrase, &column, &offset);
    if (rc == SQLITE_OK) figures->Frequency[static_cast<size_t>(phrase)] += 1.0;
  }
  if (rc != SQLITE_OK) {
    sqlite3_result_error_code(ctx, rc);
    return;
  }
  // bm25()'s expression, term for term, so equal inputs give equal values.
  const double d = static_cast<double>(length);
  double score = 0.0;
  for (size_t i = 0; i < figures->Idf.size(); ++i) {
    const double f = figures->Frequency[i];
    score += figures->Idf[i] * ((f * (kK1 + 1.0)) / (f + kK1 * (1 - kB + kB * d / figures->AverageLength)));
  }
  sqlite3_result_double(ctx, -1.0 * score);
}

}  // namespace

Status RegisterTextRank(sqlite3* db) {
  fts5_api* api = nullptr;
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v2(db, "SELECT fts5(?1)", -1, &stmt, nullptr);
  if (rc == SQLITE_OK) {
    sqlite3_bind_pointer(stmt, 1, &api, "fts5_api_ptr", nullptr);
    rc = sqlite3_step(stmt);
    rc = rc == SQLITE_ROW ? SQLITE_OK : rc;
  }
  sqlite3_finalize(stmt);
  if (rc != SQLITE_OK) return ErrorFrom(db, rc);
  if (api == nullptr || api->iVersion < 2) return Error("the SQLite library has no full-text search");
  // FTS5 owns the cache once the function is made, and frees it with the
  // connection; a refusal leaves it ours.
  auto* cache = new FigureCache;
  rc = api->xCreateFunction(api, "qc_rank", cache, &Rank, [](void* p) { delete static_cast<FigureCache*>(p); });
  if (rc != SQLITE_OK) {
    delete cache;
    return ErrorFrom(db, rc);
  }
  return Status::Ok();
}

}  // namespace qc::sqlite
