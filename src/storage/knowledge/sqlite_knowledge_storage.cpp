#include "storage/knowledge/sqlite_knowledge_storage.h"

#include <algorithm>
#include <utility>

#include "json/json_rewrite.h"
#include "storage/knowledge/similarity.h"
#include "storage/sqlite/text_search_query.h"
#include "common/time.h"
#include "common/uuid.h"

namespace qc {
namespace {

using sqlite::Statement;

constexpr const char* kInsertEntry =
    "INSERT INTO knowledge_entries (entry_id, collection, text, metadata, created_at) VALUES (?1, ?2, ?3, ?4, ?5)";
// The text search's hits in one collection, in no particular order: each
// hit's position and its rank by bm25 (smaller is more relevant). The ranking
// touches only small structures for every hit: qc_rank is bm25() with each
// hit's length read by this query's join on the docsize table (and with the
// expression, under which a repeated query reuses its figures; text_rank.h
// says why), and the collection is checked in its index, which holds
// (collection, seq). CROSS JOIN keeps the text index the outer loop: left
// to itself, with no ORDER BY to steer it, SQLite would walk the whole
// collection and run the match once per entry.
//
// The order and the cut to the limit are made by the caller (RankedHit),
// not by ORDER BY ... LIMIT: SQLite keeps those in a temporary B-tree made
// and dropped on every search (pages zeroed, cursors opened), and sorts the
// outer rows once more in another; the two cost about a fifth of a one-hit
// search. Only the entries that make the cut are then read from the table
// (kSelectEntry), whose rows (texts and all) would otherwise crowd the index
// pages out of the page cache.
constexpr const char* kTextHits =
    "SELECT knowledge_text.rowid, qc_rank(knowledge_text, d.sz, ?1) FROM knowledge_text "
    "CROSS JOIN knowledge_text_docsize AS d ON d.id = knowledge_text.rowid "
    "CROSS JOIN knowledge_entries AS c INDEXED BY knowledge_entries_by_collection "
    "ON c.collection = ?2 AND c.seq = knowledge_text.rowid "
    "WHERE knowledge_text MATCH ?1";
constexpr const char* kSelectEntry =
    "SELECT entry_id, collection, text, metadata, created_at FROM knowledge_entries WHERE seq = ?1";
constexpr const char* kSelectCollectionEntries =
    "SELECT entry_id, collection, text, metadata, created_at FROM knowledge_entries "
    "WHERE collection = ?1 ORDER BY seq";
// Ties in the order in which each collection got its first entry.
constexpr const char* kPopularCollections =
    "SELECT collection, COUNT(*) AS n FROM knowledge_entries GROUP BY collection "
    "ORDER BY n DESC, MIN(seq) LIMIT ?1";
constexpr double kTextSearchScore = 0.7;

// The stored metadata text, or absent when there is nothing to store.
Result<std::optional<std::string>> EncodeMetadata(const std::optional<nlohmann::json>& metadata) {
  std::optional<nlohmann::json> copy = StoredMetadata(metadata);
  if (!copy) return std::optional<std::string>();
  try {
    return std::optional<std::string>(copy->dump());
  } catch (const nlohmann::json::exception&) {
    // The only failure dump() has: a string that is not valid UTF-8.
    return Error(ErrorCode::kInvalidArgument, "metadata holds text that is not valid UTF-8");
  }
}

// The row's entry. With `writerText`, metadata that the one-pass rewrite
// settles comes as MetadataJson and no DOM is built; anything else is
// parsed as before, so an unreadable text fails the same way on both.
Result<KnowledgeEntry> ReadEntry(const Statement& s, bool writerText) {
  KnowledgeEntry e;
  e.ID = s.Text(0);
  e.Collection = s.Text(1);
  e.Text = s.Text(2);
  if (!s.IsNull(3)) {
    const std::string_view stored = s.TextView(3);
    if (!writerText || !AppendRewrittenJson(e.MetadataJson, stored)) {
      nlohmann::json metadata = nlohmann::json::parse(stored, nullptr, /*allow_exceptions=*/false);
      if (metadata.is_discarded()) return Error("entry " + e.ID + " has unreadable metadata");
      e.Metadata = std::move(metadata);
    }
  }
  e.CreatedAt = FromUnixMillis(s.Int64(4));
  return e;
}

// One text hit before its entry is read: where it is and how it ranks.
// Ordered as ORDER BY rank, seq would order them: a NULL rank (SQLite's
// form of a NaN) first, then smaller ranks, equal ranks in insertion order.
struct RankedHit {
  bool HasRank;
  double Rank;
  int64_t Seq;
};

bool RanksBefore(const RankedHit& a, const RankedHit& b) {
  if (a.HasRank != b.HasRank) return !a.HasRank;
  if (a.HasRank && a.Rank != b.Rank) return a.Rank < b.Rank;
  return a.Seq < b.Seq;
}

// Keeps the first `limit` of `hits` (all of them for a limit of 0 or less),
// in order.
void CutToLimit(std::vector<RankedHit>& hits, int64_t limit) {
  if (limit > 0 && hits.size() > static_cast<uint64_t>(limit)) {
    const auto cut = hits.begin() + limit;
    std::nth_element(hits.begin(), cut, hits.end(), RanksBefore);
    hits.erase(cut, hits.end());
  }
  std::sort(hits.begin(), hits.end(), RanksBefore);
}

// Steps the hits statement to its end, keeping the best `limit` hits in
// order. While it reads it keeps no more than twice `limit`: what a cut
// drops has `limit` hits ranked before it, and so would every hit read
// later, so the answer is the same as with no cut until the end.
Result<std::vector<RankedHit>> RankHits(Statement& stmt, int64_t limit) {
  std::vector<RankedHit> hits;
  while (true) {
    Result<bool> row = stmt.Step();
    if (!row.ok()) return row.error();
    if (!*row) break;
    const bool hasRank = !stmt.IsNull(1);
    hits.push_back(RankedHit{hasRank, hasRank ? stmt.Double(1) : 0.0, stmt.Int64(0)});
    if (limit > 0 && hits.size() / 2 >= static_cast<uint64_t>(limit)) CutToLimit(hits, limit);
  }
  CutToLimit(hits, limit);
  return hits;
}

// The text search's hits, best first, cut to `limit`; empty when nothing
// matches.
Result<std::vector<QueryResult>> TextSearch(sqlite::Connection& conn, const std::string& collection,
                                            const std::string& match, int64_t limit, bool writerText) {
  const char* kFailed = "failed to query knowledge";
  Result<std::vector<RankedHit>> ranked = [&]() -> Result<std::vector<RankedHit>> {
    Result<Statement> stmt = conn.Prepare(kTextHits);
    if (!stmt.ok()) return stmt.error();
    stmt->Bind(1, match).Bind(2, collection);
    return RankHits(*stmt, limit);
  }();
  if (!ranked.ok()) return ranked.error().Wrap(kFailed);
  std::vector<QueryResult> hits;
  hits.reserve(ranked->size());
  for (const RankedHit& hit : *ranked) {
    Result<Statement> stmt = conn.Prepare(kSelectEntry);
    if (!stmt.ok()) return stmt.error().Wrap(kFailed);
    stmt->Bind(1, hit.Seq);
    Result<bool> row = stmt->Step();
    if (!row.ok()) return row.error().Wrap(kFailed);
    // In the snapshot the index was read in, every hit's entry is there;
    // were one not, it is left out, as a join would leave it out.
    if (!*row) continue;
    Result<KnowledgeEntry> entry = ReadEntry(*stmt, writerText);
    if (!entry.ok()) return entry.error().Wrap("failed to decode knowledge entries");
    hits.push_back(QueryResult{std::move(*entry), kTextSearchScore});
  }
  return hits;
}

// Second path: every entry of the collection, scored by word overlap as it
// is read, so only the entries that score are ever built, and only the best
// of those are kept. The others' metadata is still checked: an unreadable
// entry fails the query whether or not it scores.
Result<std::vector<QueryResult>> FallbackSearch(sqlite::Connection& conn, const std::string& collection,
                                                const std::string& query, int64_t limit, bool writerText) {
  const char* kFailed = "failed to query knowledge";
  Result<Statement> stmt = conn.Prepare(kSelectCollectionEntries);
  if (!stmt.ok()) return stmt.error().Wrap(kFailed);
  stmt->Bind(1, collection);
  FallbackScorer scorer(query);
  std::vector<QueryResult> results;
  while (true) {
    Result<bool> row = stmt->Step();
    if (!row.ok()) return row.error().Wrap(kFailed);
    if (!*row) break;
    const double score = scorer.Score(stmt->TextView(2));
    if (score > 0) {
      Result<KnowledgeEntry> entry = ReadEntry(*stmt, writerText);
      if (!entry.ok()) return entry.error().Wrap("failed to decode knowledge entries");
      results.push_back(QueryResult{std::move(*entry), score});
      // Only the best `limit` can be answered: keep no more than twice
      // that. What a cut drops has `limit` entries ranked before it (a
      // higher score, or the same one read earlier), and so would every
      // entry read later, so the answer is the same as without the cuts.
      if (limit > 0 && results.size() >= 2 * static_cast<uint64_t>(limit)) RankResults(results, limit);
    } else if (!stmt->IsNull(3) && !nlohmann::json::accept(stmt->TextView(3))) {
      return Error("entry " + stmt->Text(0) + " has unreadable metadata").Wrap("failed to decode knowledge entries");
    }
  }
  RankResults(results, limit);
  return results;
}

}  // namespace

SqliteKnowledgeStorage::SqliteKnowledgeStorage(std::shared_ptr<SqliteDatabase> db)
    : db_(std::move(db)), upkeep_(db_, "knowledge_text") {}

Result<std::unique_ptr<KnowledgeStorage>> NewSqliteKnowledgeStorage(std::shared_ptr<SqliteDatabase> db) {
  if (db == nullptr) return Error("no embedded store database");
  return std::unique_ptr<KnowledgeStorage>(new SqliteKnowledgeStorage(std::move(db)));
}

Result<KnowledgeEntry> SqliteKnowledgeStorage::Upsert(const std::string& collection, const std::string& text,
                                                      const std::optional<nlohmann::json>& metadata) {
  const char* kFailed = "failed to insert knowledge entry";
  Result<std::string> id = NewUuidV4();
  if (!id.ok()) return id.error().Wrap(kFailed);
  KnowledgeEntry entry;
  entry.ID = std::move(*id);
  entry.Collection = collection;
  entry.Text = text;
  entry.Metadata = metadata;
  entry.CreatedAt = NowUtc();

  Result<std::optional<std::string>> stored = EncodeMetadata(metadata);
  if (!stored.ok()) return stored.error().Wrap(kFailed);
  Status s = db_->Write(kFailed, kFailed, [&](sqlite::Connection& conn) -> Status {
    Result<Statement> stmt = conn.Prepare(kInsertEntry);
    if (!stmt.ok()) return stmt.error().Wrap(kFailed);
    stmt->Bind(1, entry.ID).Bind(2, entry.Collection).Bind(3, entry.Text);
    *stored ? stmt->Bind(4, **stored) : stmt->BindNull(4);
    stmt->Bind(5, ToUnixMillis(entry.CreatedAt));
    if (Status inserted = stmt->Run(); !inserted.ok()) return inserted.error().Wrap(kFailed);
    return Status::Ok();
  });
  if (!s.ok()) return s.error();
  upkeep_.NoteWrite();
  return entry;
}

Result<std::vector<QueryResult>> SqliteKnowledgeStorage::Query(const std::string& collection,
                                                               const std::string& query, int64_t limit) {
  return Search(collection, query, limit, MetadataForm::kDom);
}

Result<std::vector<QueryResult>> SqliteKnowledgeStorage::QueryForWriting(const std::string& collection,
                                                                         const std::string& query, int64_t limit) {
  return Search(collection, query, limit, MetadataForm::kWriterText);
}

Result<std::vector<QueryResult>> SqliteKnowledgeStorage::Search(const std::string& collection,
                                                                const std::string& query, int64_t limit,
                                                                MetadataForm form) {
  const char* kFailed = "failed to query knowledge";
  const bool writerText = form == MetadataForm::kWriterText;
  Result<SqliteDatabase::Lease> lease = db_->Acquire();
  if (!lease.ok()) return lease.error().Wrap(kFailed);
  // One snapshot for the hits, their entries and the fallback, and one read
  // lock taken for them all instead of one per statement.
  Result<sqlite::Transaction> snapshot = sqlite::Transaction::BeginRead(**lease);
  if (!snapshot.ok()) return snapshot.error().Wrap(kFailed);

  // First path: the text index. A query with nothing searchable in it has no
  // hits and goes straight to the fallback.
  const std::string match = sqlite::TranslateTextSearch(query);
  Result<std::vector<QueryResult>> results = std::vector<QueryResult>();
  if (!match.empty()) results = TextSearch(**lease, collection, match, limit, writerText);
  if (results.ok() && results->empty()) results = FallbackSearch(**lease, collection, query, limit, writerText);
  if (!results.ok()) return results;
  if (Status ended = snapshot->Commit(); !ended.ok()) return ended.error().Wrap(kFailed);
  return results;
}

Result<std::optional<std::vector<CollectionStats>>> SqliteKnowledgeStorage::GetPopularCollections(int64_t limit) {
  const char* kFailed = "failed to aggregate collections";
  Result<SqliteDatabase::Lease> lease = db_->Acquire();
  if (!lease.ok()) return lease.error().Wrap(kFailed);
  Result<Statement> stmt = (*lease)->Prepare(kPopularCollections);
  if (!stmt.ok()) return stmt.error().Wrap(kFailed);
  stmt->Bind(1, limit > 0 ? limit : int64_t{-1});
  std::vector<CollectionStats> stats;
  while (true) {
    Result<bool> row = stmt->Step();
    // The first step runs the grouping; a later failure is the cursor's.
    if (!row.ok()) return row.error().Wrap(stats.empty() ? kFailed : "cursor error");
    if (!*row) break;
    stats.push_back(CollectionStats{stmt->Text(0), stmt->Int64(1)});
  }
  if (stats.empty()) return std::optional<std::vector<CollectionStats>>();
  return std::optional<std::vector<CollectionStats>>(std::move(stats));
}

}  // namespace qc
