/*
 * Runs the findAndModify of RunFindAndModify and copies the document from before the update into a
 * document the caller owns, since the reply is freed on return.
 */
#include "storage/mongo/mongo_pre_image.h"

#include "storage/mongo/mongo_ops.h"

namespace qc {

Result<std::optional<BsonPtr>> FindOneAndUpdateBefore(const PooledClient& client, const char* collection,
                                                      const bson_t& filter, const bson_t& update) {
  Reply reply;
  if (Status s = RunFindAndModify(client, collection, filter, update, reply); !s.ok()) return s.error();
  bson_iter_t it;
  // A null or missing "value" means nothing matched; that is an empty optional, not an error.
  if (!bson_iter_init_find(&it, reply.get(), "value") || !BSON_ITER_HOLDS_DOCUMENT(&it)) {
    return std::optional<BsonPtr>();
  }
  uint32_t length = 0;
  const uint8_t* data = nullptr;
  bson_iter_document(&it, &length, &data);
  BsonPtr doc = NewBson();
  bson_t view;
  // `view` borrows the reply's bytes, and bson_concat copies them into `doc`.
  if (!bson_init_static(&view, data, length)) return Error("malformed findAndModify reply");
  bson_concat(doc.get(), &view);
  return std::optional<BsonPtr>(std::move(doc));
}

}  // namespace qc
