#pragma once

#include <optional>

#include <bson/bson.h>

#include "common/result.h"
#include "storage/mongo/bson_util.h"
#include "storage/mongo/mongo_connection.h"

namespace qc {

// FindOneAndUpdate (mongo_ops.h) that keeps what the reply holds: the
// document as it was before the update (findAndModify's default), or
// nothing when no document matched. The command sent is the same.
Result<std::optional<BsonPtr>> FindOneAndUpdateBefore(const PooledClient& client, const char* collection,
                                                      const bson_t& filter, const bson_t& update);

}  // namespace qc
