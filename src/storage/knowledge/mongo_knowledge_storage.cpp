/*
 * Implements the knowledge store on one MongoDB collection through the C driver's bson builders.
 * Each call acquires a pooled client, builds one command document and sends it. Upsert assigns a
 * fresh UUID and the current time before inserting. Query tries the text index and falls back to
 * word-overlap scoring over the whole knowledge collection only when that search succeeds empty.
 * GetPopularCollections groups and counts entries by collection. NewMongoKnowledgeStorage creates
 * the indexes before handing the store out, and returns no store when any index fails.
 */
#include "storage/knowledge/mongo_knowledge_storage.h"

#include <algorithm>
#include <utility>

#include "storage/mongo/bson_util.h"
#include "storage/mongo/knowledge_bson.h"
#include "storage/mongo/mongo_ops.h"
#include "storage/knowledge/similarity.h"
#include "common/uuid.h"

namespace qc {

namespace {

// Entries of every knowledge collection share this one database collection; a knowledge collection
// is the value of each document's "collection" field, which every query filters on.
constexpr const char* kKnowledgeEntries = "knowledge_entries";

// Every text-search hit gets this score, whatever the database's relevance.
constexpr double kTextSearchScore = 0.7;

// Appends key: {score: {$meta: "textScore"}}. Used as projection and as sort, it makes the
// database rank hits by relevance even though each hit is then given kTextSearchScore.
void AppendTextScore(bson_t* doc, const char* key) {
  bson_t field;
  bson_t meta;
  BSON_APPEND_DOCUMENT_BEGIN(doc, key, &field);
  BSON_APPEND_DOCUMENT_BEGIN(&field, "score", &meta);
  BSON_APPEND_UTF8(&meta, "$meta", "textScore");
  bson_append_document_end(&field, &meta);
  bson_append_document_end(doc, &field);
}

// Runs a find and decodes every entry. A refused find and a failure while
// reading or decoding are told apart, as the callers report them differently.
struct FindFailure {
  // Set from ReadAll's flag; true selects the decode message in QueryFailure, false the query
  // message.
  bool WhileReading;
  qc::Error Error;
};

// Fills failure only on error, so a caller may dereference it right after a failed result; Query
// reuses one slot for both finds because the second runs only after the first succeeded.
Result<std::vector<KnowledgeEntry>> FindEntries(const PooledClient& client, const bson_t& command,
                                                 std::optional<FindFailure>& failure) {
  bool whileReading = false;
  Result<std::vector<KnowledgeEntry>> entries = ReadAll<KnowledgeEntry>(client, command, &DecodeKnowledgeEntry,
                                                                        &whileReading);
  if (!entries) failure = FindFailure{whileReading, entries.error()};
  return entries;
}

Error QueryFailure(const FindFailure& failure) {
  return failure.Error.Wrap(failure.WhileReading ? "failed to decode knowledge entries" : "failed to query knowledge");
}

struct StatsRow {
  std::string Collection;
  int64_t Count = 0;
};

// Keys other than _id and count are skipped, so a missing one leaves the empty string or zero; a
// value ReadString or ReadInt64 refuses fails the whole row.
Result<StatsRow> DecodeStatsRow(const bson_t* doc) {
  StatsRow row;
  bson_iter_t it;
  if (!bson_iter_init(&it, doc)) return Error("malformed document");
  while (bson_iter_next(&it)) {
    Status st;
    if (std::string_view(bson_iter_key(&it)) == "_id") st = ReadString(it, row.Collection);
    else if (std::string_view(bson_iter_key(&it)) == "count") st = ReadInt64(it, row.Count);
    if (!st) return st.error();
  }
  return row;
}

}  // namespace

MongoKnowledgeStorage::MongoKnowledgeStorage(std::shared_ptr<MongoConnection> connection)
    : connection_(std::move(connection)), knowledgeCollection_(kKnowledgeEntries) {}

Status MongoKnowledgeStorage::CreateIndexes() {
  Result<PooledClient> client = connection_->Acquire();
  if (!client) return client.error().Wrap("failed to create entry ID index");

  // The unique entryId index makes an insert with an ID already stored fail instead of adding a
  // duplicate.
  BsonPtr entryId = NewBson();
  BSON_APPEND_INT32(entryId.get(), "entryId", 1);
  if (Status st = CreateIndex(*client, kKnowledgeEntries, *entryId, /*unique=*/true); !st) {
    return st.error().Wrap("failed to create entry ID index");
  }
  BsonPtr collection = NewBson();
  BSON_APPEND_INT32(collection.get(), "collection", 1);
  if (Status st = CreateIndex(*client, kKnowledgeEntries, *collection, /*unique=*/false); !st) {
    return st.error().Wrap("failed to create collection index");
  }
  // No language option: the database's default text-search language applies.
  BsonPtr text = NewBson();
  // The value "text" declares a text index on the text field, which the $text filter in Query
  // needs.
  BSON_APPEND_UTF8(text.get(), "text", "text");
  if (Status st = CreateIndex(*client, kKnowledgeEntries, *text, /*unique=*/false); !st) {
    return st.error().Wrap("failed to create text index");
  }
  return Status::Ok();
}

Result<KnowledgeEntry> MongoKnowledgeStorage::Upsert(const std::string& collection, const std::string& text,
                                                     const std::optional<nlohmann::json>& metadata) {
  // ID and creation time are made here rather than by the database, so the entry returned is the
  // one inserted without reading it back.
  Result<std::string> id = NewUuidV4();
  if (!id) return id.error().Wrap("failed to generate entry ID");
  KnowledgeEntry entry;
  entry.ID = std::move(id).value();
  entry.Collection = collection;
  entry.Text = text;
  entry.Metadata = metadata;
  entry.CreatedAt = NowUtc();

  Result<PooledClient> client = connection_->Acquire();
  if (!client) return client.error().Wrap("failed to insert knowledge entry");
  BsonPtr doc = NewBson();
  AppendKnowledgeEntry(doc.get(), entry);
  Status st = InsertOne(*client, kKnowledgeEntries, *doc);
  if (!st) return st.error().Wrap("failed to insert knowledge entry");
  return entry;
}

Result<std::vector<QueryResult>> MongoKnowledgeStorage::Query(const std::string& collection,
                                                              const std::string& query, int64_t limit) {
  Result<PooledClient> client = connection_->Acquire();
  if (!client) return client.error().Wrap("failed to query knowledge");

  // First path: the database's text search, ranked and cut there.
  BsonPtr search = NewBson();
  BSON_APPEND_UTF8(search.get(), "find", kKnowledgeEntries);
  bson_t filter;
  bson_t textOp;
  BSON_APPEND_DOCUMENT_BEGIN(search.get(), "filter", &filter);
  AppendString(&filter, "collection", collection);
  BSON_APPEND_DOCUMENT_BEGIN(&filter, "$text", &textOp);
  AppendString(&textOp, "$search", query);
  bson_append_document_end(&filter, &textOp);
  bson_append_document_end(search.get(), &filter);
  AppendTextScore(search.get(), "projection");
  AppendTextScore(search.get(), "sort");
  // A limit of 0 or less adds no limit, as KnowledgeStorage promises for every call.
  if (limit > 0) BSON_APPEND_INT64(search.get(), "limit", limit);

  std::optional<FindFailure> failure;
  Result<std::vector<KnowledgeEntry>> hits = FindEntries(*client, *search, failure);
  if (!hits) return QueryFailure(*failure);
  if (!hits->empty()) {
    std::vector<QueryResult> results;
    results.reserve(hits->size());
    // Entries are moved, not copied, into the results, each with the fixed score.
    for (KnowledgeEntry& entry : *hits) results.push_back(QueryResult{std::move(entry), kTextSearchScore});
    return results;
  }

  // Second path, only after a search that worked and found nothing: every
  // entry of the collection, scored by word overlap.
  BsonPtr all = NewBson();
  BSON_APPEND_UTF8(all.get(), "find", kKnowledgeEntries);
  bson_t allFilter;
  BSON_APPEND_DOCUMENT_BEGIN(all.get(), "filter", &allFilter);
  AppendString(&allFilter, "collection", collection);
  bson_append_document_end(all.get(), &allFilter);
  Result<std::vector<KnowledgeEntry>> entries = FindEntries(*client, *all, failure);
  if (!entries) return QueryFailure(*failure);
  // The fallback find fetches the whole knowledge collection unbounded; the limit is passed on to
  // fallbackQuery, which scores and cuts.
  return fallbackQuery(std::move(entries).value(), query, limit);
}

Result<std::optional<std::vector<CollectionStats>>> MongoKnowledgeStorage::GetPopularCollections(int64_t limit) {
  Result<PooledClient> client = connection_->Acquire();
  if (!client) return client.error().Wrap("failed to aggregate collections");

  BsonPtr command = NewBson();
  BSON_APPEND_UTF8(command.get(), "aggregate", kKnowledgeEntries);
  bson_t pipeline;
  BSON_APPEND_ARRAY_BEGIN(command.get(), "pipeline", &pipeline);
  {
    bson_t stage;
    bson_t group;
    bson_t sum;
    // BSON arrays are documents keyed "0", "1", "2" in order, so the stages are named by their
    // position.
    BSON_APPEND_DOCUMENT_BEGIN(&pipeline, "0", &stage);
    BSON_APPEND_DOCUMENT_BEGIN(&stage, "$group", &group);
    // Grouping on "$collection" makes each row's _id a collection name and count its number of
    // entries; the next stage sorts count descending, largest first.
    BSON_APPEND_UTF8(&group, "_id", "$collection");
    BSON_APPEND_DOCUMENT_BEGIN(&group, "count", &sum);
    BSON_APPEND_INT32(&sum, "$sum", 1);
    bson_append_document_end(&group, &sum);
    bson_append_document_end(&stage, &group);
    bson_append_document_end(&pipeline, &stage);
  }
  {
    bson_t stage;
    bson_t sort;
    BSON_APPEND_DOCUMENT_BEGIN(&pipeline, "1", &stage);
    BSON_APPEND_DOCUMENT_BEGIN(&stage, "$sort", &sort);
    BSON_APPEND_INT32(&sort, "count", -1);
    bson_append_document_end(&stage, &sort);
    bson_append_document_end(&pipeline, &stage);
  }
  if (limit > 0) {
    bson_t stage;
    BSON_APPEND_DOCUMENT_BEGIN(&pipeline, "2", &stage);
    BSON_APPEND_INT64(&stage, "$limit", limit);
    bson_append_document_end(&pipeline, &stage);
  }
  EndPipeline(command.get(), &pipeline);

  Result<CursorPtr> cursor = OpenCursor(*client, *command);
  if (!cursor) return cursor.error().Wrap("failed to aggregate collections");
  // Stays nullopt unless some row decodes, so an empty store, or one whose rows all fail to
  // decode, gives an absent list rather than an empty one.
  std::optional<std::vector<CollectionStats>> stats;
  Status st = ForEachDocument(cursor->get(), [&](const bson_t* doc) -> Status {
    // A row that does not decode is left out, not reported.
    Result<StatsRow> row = DecodeStatsRow(doc);
    if (!row) return Status::Ok();
    if (!stats) stats.emplace();
    stats->push_back(CollectionStats{std::move(row->Collection), row->Count});
    return Status::Ok();
  });
  if (!st) return st.error().Wrap("cursor error");
  return stats;
}

Result<std::unique_ptr<KnowledgeStorage>> NewMongoKnowledgeStorage(std::shared_ptr<MongoConnection> connection) {
  // A null connection is refused before constructing; if index creation fails the new store is
  // destroyed and only the error is returned.
  if (!connection) return Error("no MongoDB connection");
  auto store = std::make_unique<MongoKnowledgeStorage>(std::move(connection));
  Status st = store->CreateIndexes();
  if (!st) return st.error();
  return std::unique_ptr<KnowledgeStorage>(std::move(store));
}

}  // namespace qc
