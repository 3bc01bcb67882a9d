#pragma once

#include <string_view>

#include <bson/bson.h>
#include <nlohmann/json.hpp>

#include "storage/knowledge/knowledge_records.h"
#include "common/result.h"

namespace qc {

// entryId, collection, text, metadata (only a non-empty object), createdAt.
void AppendKnowledgeEntry(bson_t* doc, const KnowledgeEntry& entry);

// Read back by field name, unknown fields (_id, the search score) skipped.
// Metadata that is an empty document or null reads back absent.
Result<KnowledgeEntry> DecodeKnowledgeEntry(const bson_t* doc);

// A JSON value as the reader gives it: objects become documents, arrays
// arrays, every number a double; strings, booleans and null keep their type.
void AppendJsonValue(bson_t* doc, std::string_view key, const nlohmann::json& value);

// The JSON shape of a stored value: documents become objects, integers stay
// integers, dates become RFC 3339 texts, ObjectIds hex texts; the rare other
// types their relaxed extended JSON.
nlohmann::json BsonValueToJson(const bson_iter_t& it);

}  // namespace qc
