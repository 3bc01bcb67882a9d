/*
 * Wraps the few libmongoc requests the stores make: creating an index, inserting, findAndModify,
 * updating, deleting, a delete across several collections in one transaction, and the commands
 * that open cursors. Each function takes a borrowed pooled client, builds its request as BSON,
 * calls the driver, and turns a false return into MongoError(error). Counts are read from the
 * driver's write reply by CountField. DeleteAllInOneTransaction passes a DeleteAllRun to
 * DeleteAllBody through the driver's with-transaction loop. OpenCursor picks a server first and
 * pins both the command and its cursor to that server.
 */
#include "storage/mongo/mongo_ops.h"

#include <cstring>
#include <string_view>
#include <utility>

#include "storage/mongo/mongo_error.h"

namespace qc {

namespace {

// The value of an integer field of a write reply (the driver reports counts
// as 32- or 64-bit integers); 0 when missing.
int64_t CountField(const bson_t* reply, const char* name) {
  bson_iter_t it;
  int64_t n = 0;
  // The read's status is dropped, so a caller cannot tell a missing count from a count of 0.
  if (bson_iter_init_find(&it, reply, name)) (void)ReadInt64(it, n);
  return n;
}

// Joins each key and its value as "key_value", with underscores between the pairs. For example,
// {taskId: 1, createdAt: -1} gives "taskId_1" after the first pair and "taskId_1_createdAt_-1"
// after the second.
std::string DefaultIndexName(const bson_t& keys) {
  std::string name;
  bson_iter_t it;
  // A keys document that cannot be read gives an empty name.
  if (!bson_iter_init(&it, &keys)) return name;
  while (bson_iter_next(&it)) {
    // A separator goes before every pair except the first.
    if (!name.empty()) name += '_';
    name += bson_iter_key(&it);
    name += '_';
    switch (bson_iter_type(&it)) {
      case BSON_TYPE_UTF8:
        name += bson_iter_utf8(&it, nullptr);
        break;
      case BSON_TYPE_INT32:
        name += std::to_string(bson_iter_int32(&it));
        break;
      case BSON_TYPE_INT64:
        name += std::to_string(bson_iter_int64(&it));
        break;
      // Any other value type, such as a double, is named as 1.
      default:
        name += "1";
        break;
    }
  }
  return name;
}

// Context that reaches DeleteAllBody through the driver's void pointer. The client, database name
// and collection list are borrowed from the caller for the length of the call. Counts holds one
// deleted count per collection, in order. FailedStep is the index of the collection being deleted,
// or the number of collections once every delete has succeeded.
struct DeleteAllRun {
  mongoc_client_t* Client;
  const std::string* Database;
  const std::vector<const char*>* Collections;
  std::vector<int64_t> Counts;
  size_t FailedStep = 0;
};

// One attempt of the transaction's body; the driver may run it again.
bool DeleteAllBody(mongoc_client_session_t* session, void* ctx, bson_t** reply, bson_error_t* error) {
  auto* run = static_cast<DeleteAllRun*>(ctx);
  // A retried attempt starts over, so counts left by an aborted attempt must not add to the new
  // ones.
  run->Counts.clear();
  for (size_t i = 0; i < run->Collections->size(); ++i) {
    // Set before each step so that a failure in this step names this collection.
    run->FailedStep = i;
    BsonPtr opts = NewBson();
    // Appending the session to the options is what puts this delete inside the transaction.
    if (!mongoc_client_session_append(session, opts.get(), error)) return false;
    CollectionPtr coll(mongoc_client_get_collection(run->Client, run->Database->c_str(), (*run->Collections)[i]));
    // An empty filter matches every document in the collection.
    BsonPtr everything = NewBson();
    bson_t local;
    const bool ok = mongoc_collection_delete_many(coll.get(), everything.get(), opts.get(), &local, error);
    if (!ok) {
      // The driver reads the error labels of this reply to decide on a retry.
      if (reply != nullptr) *reply = bson_copy(&local);
      // The driver fills `local` whether or not the delete succeeds, so it is destroyed on both
      // paths.
      bson_destroy(&local);
      return false;
    }
    run->Counts.push_back(CountField(&local, "deletedCount"));
    bson_destroy(&local);
  }
  // Every delete succeeded, so a failure after this point is the commit's. This matches the
  // header's "number of collections" case.
  run->FailedStep = run->Collections->size();
  return true;
}

}  // namespace

bool SupportsTransactions(const PooledClient& client) {
  bson_error_t error;
  // Selecting for writes (true) asks for the primary, or for a mongos or load balancer.
  mongoc_server_description_t* server = mongoc_client_select_server(client.get(), true, nullptr, &error);
  // Having no selectable server counts as having no transactions.
  if (server == nullptr) return false;
  const std::string_view type = mongoc_server_description_type(server);
  bson_iter_t it;
  // The server offers sessions only when its hello reply has a non-null
  // logicalSessionTimeoutMinutes.
  const bool sessions = bson_iter_init_find(&it, mongoc_server_description_hello_response(server),
                                            "logicalSessionTimeoutMinutes") &&
                        !BSON_ITER_HOLDS_NULL(&it);
  mongoc_server_description_destroy(server);
  return sessions && (type == "RSPrimary" || type == "Mongos" || type == "LoadBalancer");
}

Result<std::vector<int64_t>> DeleteAllInOneTransaction(const PooledClient& client,
                                                       const std::vector<const char*>& collections,
                                                       size_t& failedStep) {
  // A failure to start the session leaves failedStep at 0.
  failedStep = 0;
  bson_error_t error;
  mongoc_client_session_t* session = mongoc_client_start_session(client.get(), nullptr, &error);
  if (session == nullptr) return MongoError(error);
  DeleteAllRun run{client.get(), &client.database(), &collections, {}, 0};
  bson_t reply;
  const bool ok = mongoc_client_session_with_transaction(session, &DeleteAllBody, nullptr, &run, &reply, &error);
  // The reply is not read, but it is destroyed either way.
  bson_destroy(&reply);
  mongoc_client_session_destroy(session);
  if (!ok) {
    // Copied only on failure, from whichever attempt ran last.
    failedStep = run.FailedStep;
    return MongoError(error);
  }
  // These are the counts of the attempt that committed, one per collection in the caller's order.
  return std::move(run.Counts);
}

CollectionPtr GetCollection(const PooledClient& client, const char* name) {
  return CollectionPtr(mongoc_client_get_collection(client.get(), client.database().c_str(), name));
}

// Sends {createIndexes: collection, indexes: [{key, name, unique?}]} as a write command on the
// client's database. "unique" is present only when requested.
Status CreateIndex(const PooledClient& client, const char* collection, const bson_t& keys, bool unique) {
  BsonPtr command = NewBson();
  BSON_APPEND_UTF8(command.get(), "createIndexes", collection);
  bson_t indexes;
  bson_t index;
  BSON_APPEND_ARRAY_BEGIN(command.get(), "indexes", &indexes);
  // There is a single index, so the array's only element is keyed "0".
  BSON_APPEND_DOCUMENT_BEGIN(&indexes, "0", &index);
  BSON_APPEND_DOCUMENT(&index, "key", &keys);
  BSON_APPEND_UTF8(&index, "name", DefaultIndexName(keys).c_str());
  if (unique) BSON_APPEND_BOOL(&index, "unique", true);
  // Each child must be closed before its parent: first the index document, then the array.
  bson_append_document_end(&indexes, &index);
  bson_append_array_end(command.get(), &indexes);

  Reply reply;
  bson_error_t error;
  if (!mongoc_client_write_command_with_opts(client.get(), client.database().c_str(), command.get(), nullptr,
                                             reply.get(), &error)) {
    return MongoError(error);
  }
  return Status::Ok();
}

Status InsertOne(const PooledClient& client, const char* collection, const bson_t& document) {
  CollectionPtr coll = GetCollection(client, collection);
  // What the document may hold is the server's call, as with any other
  // client; the driver's own key checks would refuse dotted metadata keys.
  BsonPtr opts = NewBson();
  BSON_APPEND_BOOL(opts.get(), "validate", false);
  Reply reply;
  bson_error_t error;
  if (!mongoc_collection_insert_one(coll.get(), &document, opts.get(), reply.get(), &error)) {
    return MongoError(error);
  }
  return Status::Ok();
}

// Only the update is set, so this is no upsert and the server returns the document as it was
// before the update. The Reply owns whatever the driver writes on either outcome.
Status RunFindAndModify(const PooledClient& client, const char* collection, const bson_t& filter,
                        const bson_t& update, Reply& reply) {
  CollectionPtr coll = GetCollection(client, collection);
  mongoc_find_and_modify_opts_t* opts = mongoc_find_and_modify_opts_new();
  mongoc_find_and_modify_opts_set_update(opts, &update);
  bson_error_t error;
  const bool ok = mongoc_collection_find_and_modify_with_opts(coll.get(), &filter, opts, reply.get(), &error);
  // The options are freed before the result is checked, so both paths release them.
  mongoc_find_and_modify_opts_destroy(opts);
  if (!ok) return MongoError(error);
  return Status::Ok();
}

Result<bool> FindOneAndUpdate(const PooledClient& client, const char* collection, const bson_t& filter,
                              const bson_t& update) {
  Reply reply;
  // Only the reply's "value" matters here, not the document it holds.
  if (Status s = RunFindAndModify(client, collection, filter, update, reply); !s.ok()) return s.error();
  bson_iter_t it;
  if (!bson_iter_init_find(&it, reply.get(), "value")) return false;
  // A null "value", meaning nothing matched, gives false.
  return bson_iter_type(&it) == BSON_TYPE_DOCUMENT;
}

// `opts` may be null and is passed to the driver as is.
Result<int64_t> UpdateOne(const PooledClient& client, const char* collection, const bson_t& filter,
                          const bson_t& update, const bson_t* opts) {
  CollectionPtr coll = GetCollection(client, collection);
  Reply reply;
  bson_error_t error;
  if (!mongoc_collection_update_one(coll.get(), &filter, &update, opts, reply.get(), &error)) {
    return MongoError(error);
  }
  // This is the matched count, not the modified count: a matched document that already held the
  // new values still counts 1.
  return CountField(reply.get(), "matchedCount");
}

Result<int64_t> DeleteMany(const PooledClient& client, const char* collection, const bson_t& filter) {
  CollectionPtr coll = GetCollection(client, collection);
  Reply reply;
  bson_error_t error;
  if (!mongoc_collection_delete_many(coll.get(), &filter, nullptr, reply.get(), &error)) {
    return MongoError(error);
  }
  return CountField(reply.get(), "deletedCount");
}

// Call this after the caller has appended its stages to the array begun under "pipeline". The
// array is closed before "cursor" is added, because a child must end before its parent takes more
// fields.
void EndPipeline(bson_t* command, bson_t* pipeline) {
  bson_append_array_end(command, pipeline);
  bson_t cursorOptions;
  BSON_APPEND_DOCUMENT_BEGIN(command, "cursor", &cursorOptions);
  bson_append_document_end(command, &cursorOptions);
}

Result<CursorPtr> OpenCursor(const PooledClient& client, const bson_t& command) {
  mongoc_client_t* c = client.get();
  const mongoc_read_prefs_t* prefs = mongoc_client_get_read_prefs(c);
  bson_error_t error;
  // Selects for reads with the client's read preferences, the same ones the command is then sent
  // with.
  mongoc_server_description_t* server = mongoc_client_select_server(c, false, prefs, &error);
  if (server == nullptr) return MongoError(error);
  const uint32_t serverId = mongoc_server_description_id(server);
  // Only the id is kept, so the description can be freed at once.
  mongoc_server_description_destroy(server);

  // The later batches must come from the server that holds the cursor.
  BsonPtr opts = NewBson();
  // The same options go to the command and to the cursor, so every getMore goes to the server that
  // holds the cursor.
  BSON_APPEND_INT32(opts.get(), "serverId", static_cast<int32_t>(serverId));

  bson_t reply;
  if (!mongoc_client_read_command_with_opts(c, client.database().c_str(), &command, prefs, opts.get(), &reply,
                                            &error)) {
    // The driver initializes the reply even on failure, so it must be destroyed here.
    bson_destroy(&reply);
    return MongoError(error);
  }
  // Takes the reply over.
  CursorPtr cursor(mongoc_cursor_new_from_command_reply_with_opts(c, &reply, opts.get()));
  if (!cursor) return Error("the server's reply opened no cursor");
  // Errors from the reply itself are caught here, before any document is read, so they count as a
  // refused command rather than a reading failure.
  if (mongoc_cursor_error(cursor.get(), &error)) return MongoError(error);
  return cursor;
}

Status CursorStatus(mongoc_cursor_t* cursor) {
  bson_error_t error;
  if (mongoc_cursor_error(cursor, &error)) return MongoError(error);
  return Status::Ok();
}

// The caller owns `reply` and must destroy it whether or not the command succeeds.
Status ReadCommand(const PooledClient& client, const bson_t& command, bson_t* reply) {
  bson_error_t error;
  if (!mongoc_client_read_command_with_opts(client.get(), client.database().c_str(), &command,
                                            mongoc_client_get_read_prefs(client.get()), nullptr, reply, &error)) {
    return MongoError(error);
  }
  return Status::Ok();
}

// `batch` points into `reply`, which must outlive every use of the iterator.
Status FirstBatch(const bson_t& reply, bson_iter_t& batch) {
  bson_iter_t it;
  bson_iter_t cursor;
  if (!bson_iter_init_find(&it, &reply, "cursor") || !BSON_ITER_HOLDS_DOCUMENT(&it) ||
      !bson_iter_recurse(&it, &cursor)) {
    return Error("the server's reply opened no cursor");
  }
  // The search runs forward through the fields of the cursor subdocument.
  if (!bson_iter_find(&cursor, "firstBatch") || !BSON_ITER_HOLDS_ARRAY(&cursor) ||
      !bson_iter_recurse(&cursor, &batch)) {
    return Error("the server's reply holds no first batch");
  }
  return Status::Ok();
}

}  // namespace qc
