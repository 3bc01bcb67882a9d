#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <bson/bson.h>
#include <mongoc/mongoc.h>

#include "storage/mongo/bson_util.h"
#include "storage/mongo/mongo_connection.h"
#include "common/result.h"

namespace qc {

// The few requests the stores make, each on a borrowed client. Every failure
// comes back as the driver's error (MongoError); callers add their prefix.

CollectionPtr GetCollection(const PooledClient& client, const char* name);

// Creates one index with the driver's default name (each key and its value
// joined by underscores, e.g. "taskId_1", "text_text").
Status CreateIndex(const PooledClient& client, const char* collection, const bson_t& keys, bool unique);

Status InsertOne(const PooledClient& client, const char* collection, const bson_t& document);

// findAndModify without upsert; the returned document is not read. Gives
// false when no document matched.
// Runs findAndModify with `update` on the first document `filter` matches
// and leaves the server's reply (its "value" is the document as it was
// before the update, or null) in `reply`.
Status RunFindAndModify(const PooledClient& client, const char* collection, const bson_t& filter,
                        const bson_t& update, Reply& reply);
Result<bool> FindOneAndUpdate(const PooledClient& client, const char* collection, const bson_t& filter,
                              const bson_t& update);

// update with one statement (multi false, no upsert); gives the matched count.
Result<int64_t> UpdateOne(const PooledClient& client, const char* collection, const bson_t& filter,
                          const bson_t& update, const bson_t* opts);

// delete with an empty-or-given filter and no limit; gives the deleted count.
Result<int64_t> DeleteMany(const PooledClient& client, const char* collection, const bson_t& filter);

// Whether the deployment runs multi-document transactions: a replica-set
// primary, a mongos or a load balancer that offers sessions. A standalone
// server (and a test server without sessions) does not.
bool SupportsTransactions(const PooledClient& client);

// Deletes every document of each collection, in order, in one transaction,
// through the driver's with-transaction loop (which starts over on a
// transient failure and retries an unknown commit outcome, for at most 120
// seconds). Gives the deleted count of each collection. On failure nothing
// is deleted, and `failedStep` is the index of the collection whose deletion
// failed, or the number of collections when the commit did.
Result<std::vector<int64_t>> DeleteAllInOneTransaction(const PooledClient& client,
                                                       const std::vector<const char*>& collections,
                                                       size_t& failedStep);

// Closes an aggregate command's `pipeline` array and adds the empty cursor
// options an aggregate must carry, so the server answers with a cursor.
void EndPipeline(bson_t* command, bson_t* pipeline);

// A command that opens a cursor (find, aggregate), run on one selected
// server, and a cursor over its reply. Keeping the two steps apart lets a
// caller tell a refused command from a failure while reading later batches.
Result<CursorPtr> OpenCursor(const PooledClient& client, const bson_t& command);

// The cursor's own failure, if any, once it has been read to its end.
Status CursorStatus(mongoc_cursor_t* cursor);

// Reads the cursor to its end, handing each document to `onDocument`; stops at
// the first failure `onDocument` reports. A failure of the cursor itself
// (a later batch) is returned after the documents read before it.
template <typename OnDocument>
Status ForEachDocument(mongoc_cursor_t* cursor, OnDocument&& onDocument) {
  const bson_t* doc = nullptr;
  while (mongoc_cursor_next(cursor, &doc)) {
    Status st = onDocument(doc);
    if (!st) return st;
  }
  return CursorStatus(cursor);
}

// Every document of the cursor that `command` opens, each decoded by
// `decode`, in the order the server returns them. On failure,
// `failedWhileReading` (when given) tells a refused command (false) from a
// failure while reading or decoding the documents (true).
template <typename T>
Result<std::vector<T>> ReadAll(const PooledClient& client, const bson_t& command, Result<T> (*decode)(const bson_t*),
                               bool* failedWhileReading = nullptr) {
  if (failedWhileReading != nullptr) *failedWhileReading = false;
  Result<CursorPtr> cursor = OpenCursor(client, command);
  if (!cursor) return cursor.error();
  std::vector<T> records;
  Status st = ForEachDocument(cursor->get(), [&](const bson_t* doc) -> Status {
    Result<T> record = decode(doc);
    if (!record) return record.error();
    records.push_back(std::move(record).value());
    return Status::Ok();
  });
  if (!st) {
    if (failedWhileReading != nullptr) *failedWhileReading = true;
    return st.error();
  }
  return records;
}

// A read command whose whole answer is its reply document (distinct).
Status ReadCommand(const PooledClient& client, const bson_t& command, bson_t* reply);

// The first batch of a cursor reply ({cursor: {firstBatch: [...]}}), as an
// iterator over its elements.
Status FirstBatch(const bson_t& reply, bson_iter_t& batch);

// The documents of a find that the server answers in one batch and closes
// (singleBatch), each handed to `onDocument`. The command picks its server
// by itself and the documents are read from its reply, with no cursor: no
// later batch will be asked for, so no server needs to be chosen beforehand,
// and each choice costs the driver a copy of the server's description (its
// whole hello reply parsed again).
template <typename OnDocument>
Status ForEachInSingleBatch(const PooledClient& client, const bson_t& command, OnDocument&& onDocument) {
  Reply reply;
  if (Status st = ReadCommand(client, command, reply.get()); !st.ok()) return st;
  bson_iter_t batch;
  if (Status st = FirstBatch(*reply.get(), batch); !st.ok()) return st;
  while (bson_iter_next(&batch)) {
    uint32_t length = 0;
    const uint8_t* data = nullptr;
    bson_t doc;
    if (!BSON_ITER_HOLDS_DOCUMENT(&batch)) return Error("the server's reply holds a batch element that is no document");
    bson_iter_document(&batch, &length, &data);
    if (!bson_init_static(&doc, data, length)) return Error("the server's reply holds a malformed document");
    if (Status st = onDocument(static_cast<const bson_t*>(&doc)); !st.ok()) return st;
  }
  return Status::Ok();
}

}  // namespace qc
