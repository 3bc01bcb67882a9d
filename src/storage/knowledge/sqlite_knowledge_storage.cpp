#include "storage/knowledge/sqlite_knowledge_storage.h"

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
// Ranked by bm25 (smaller is more relevant), ties in insertion order, cut to
// the limit (-1: none) inside the database. The ranking touches only small
// structures for every hit: qc_rank is bm25() with each hit's length read by
// this query's join on the docsize table (text_rank.h says why), and the
// collection is checked in its index, which holds (collection, seq). Only
// the entries that make the cut are read from the table, whose rows (texts
// and all) would otherwise crowd the index pages out of the page cache and
// be read from the file again on every search. CROSS JOIN keeps the ranked
// subquery the outer loop, which SQLite then runs as a co-routine: a plain
// JOIN has it materialized into a temporary table first, whose creation
// (pages zeroed, a B-tree made and dropped) cost about a third of a
// one-hit search.
constexpr const char* kSearchEntries =
    "SELECT e.entry_id, e.collection, e.text, e.metadata, e.created_at FROM "
    "(SELECT knowledge_text.rowid AS seq, qc_rank(knowledge_text, d.sz) AS r FROM knowledge_text "
    "JOIN knowledge_text_docsize AS d ON d.id = knowledge_text.rowid "
    "JOIN knowledge_entries AS c INDEXED BY knowledge_entries_by_collection "
    "ON c.collection = ?2 AND c.seq = knowledge_text.rowid "
    "WHERE knowledge_text MATCH ?1 ORDER BY r, seq LIMIT ?3) AS h "
    "CROSS JOIN knowledge_entries AS e ON e.seq = h.seq ORDER BY h.r, h.seq";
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

// Steps `stmt` to its end, reading every row as a hit with `score`. A
// failing step is a query failure; a row that cannot be read is a decoding
// failure.
Result<std::vector<QueryResult>> ReadHits(Statement& stmt, double score, bool writerText) {
  std::vector<QueryResult> hits;
  while (true) {
    Result<bool> row = stmt.Step();
    if (!row.ok()) return row.error().Wrap("failed to query knowledge");
    if (!*row) return hits;
    Result<KnowledgeEntry> entry = ReadEntry(stmt, writerText);
    if (!entry.ok()) return entry.error().Wrap("failed to decode knowledge entries");
    hits.push_back(QueryResult{std::move(*entry), score});
  }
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

  // First path: the text index. A query with nothing searchable in it has no
  // hits and goes straight to the fallback.
  std::string match = sqlite::TranslateTextSearch(query);
  if (!match.empty()) {
    Result<Statement> stmt = (*lease)->Prepare(kSearchEntries);
    if (!stmt.ok()) return stmt.error().Wrap(kFailed);
    stmt->Bind(1, match).Bind(2, collection).Bind(3, limit > 0 ? limit : int64_t{-1});
    Result<std::vector<QueryResult>> hits = ReadHits(*stmt, kTextSearchScore, writerText);
    if (!hits.ok() || !hits->empty()) return hits;
  }

  // Second path: every entry of the collection, scored by word overlap as it
  // is read, so only the entries that score are ever built, and only the
  // best of those are kept. The others'
  // metadata is still checked: an unreadable entry fails the query whether
  // or not it scores.
  Result<Statement> stmt = (*lease)->Prepare(kSelectCollectionEntries);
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
