/*
 * Converts knowledge entries, with their free-form JSON metadata, to and from BSON documents.
 * Writing goes through AppendKnowledgeEntry, which hands metadata to the recursive
 * AppendJsonValue. Reading goes through DecodeKnowledgeEntry, which picks a reader for each field
 * by its key; ReadMetadata uses DocumentToJson, which calls BsonValueToJson for each child, and
 * BsonValueToJson calls DocumentToJson back for nested documents and arrays. Types that JSON
 * cannot hold fall back to ExtendedJson.
 */
#include "storage/mongo/knowledge_bson.h"

#include <string>

#include "storage/mongo/bson_util.h"

namespace qc {

namespace {

bool KeyIs(std::string_view key, std::string_view name) { return key == name; }

// Array children are pushed in stored order and their keys ignored. If the value cannot be
// recursed into, the result is an empty object or array. In an object, a repeated key keeps the
// later value.
nlohmann::json DocumentToJson(const bson_iter_t& it, bool asArray) {
  nlohmann::json out = asArray ? nlohmann::json::array() : nlohmann::json::object();
  bson_iter_t child;
  if (!bson_iter_recurse(&it, &child)) return out;
  while (bson_iter_next(&child)) {
    if (asArray) {
      out.push_back(BsonValueToJson(child));
    } else {
      uint32_t keyLen = bson_iter_key_len(&child);
      out[std::string(bson_iter_key(&child), keyLen)] = BsonValueToJson(child);
    }
  }
  return out;
}

// For types that JSON has no shape for: the value's relaxed extended JSON.
nlohmann::json ExtendedJson(const bson_iter_t& it) {
  // The value goes into a one-field wrapper under "v" because BsonToJsonText renders whole
  // documents; "v" is then picked back out of the parsed text.
  bson_t wrapper = BSON_INITIALIZER;
  bson_append_value(&wrapper, "v", 1, bson_iter_value(const_cast<bson_iter_t*>(&it)));
  std::string text = BsonToJsonText(&wrapper);
  bson_destroy(&wrapper);
  // With exceptions off, unparsable text yields a discarded value, which becomes null below
  // instead of throwing.
  nlohmann::json parsed = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (parsed.is_discarded() || !parsed.is_object() || !parsed.contains("v")) return nullptr;
  return parsed["v"];
}

Status ReadMetadata(const bson_iter_t& it, std::optional<nlohmann::json>& out) {
  switch (bson_iter_type(&it)) {
    case BSON_TYPE_NULL:
      out.reset();
      return Status::Ok();
    case BSON_TYPE_DOCUMENT: {
      nlohmann::json obj = DocumentToJson(it, /*asArray=*/false);
      // An empty document reads back absent, like null, so what is read back matches
      // AppendKnowledgeEntry, which never writes an empty object.
      if (obj.empty()) {
        out.reset();
      } else {
        out = std::move(obj);
      }
      return Status::Ok();
    }
    default:
      return DecodeError(it, "an embedded document");
  }
}

}  // namespace

void AppendJsonValue(bson_t* doc, std::string_view key, const nlohmann::json& value) {
  const int keyLen = static_cast<int>(key.size());
  switch (value.type()) {
    case nlohmann::json::value_t::object: {
      bson_t child;
      bson_append_document_begin(doc, key.data(), keyLen, &child);
      for (const auto& [k, v] : value.items()) AppendJsonValue(&child, k, v);
      bson_append_document_end(doc, &child);
      break;
    }
    case nlohmann::json::value_t::array: {
      bson_t child;
      bson_append_array_begin(doc, key.data(), keyLen, &child);
      // BSON arrays are keyed "0", "1", "2"… in order. The buffer holds the ten digits of the
      // largest uint32 plus a terminator, and the returned length bounds the key.
      char indexBuf[16];
      uint32_t i = 0;
      for (const auto& v : value) {
        const char* indexKey = nullptr;
        const size_t len = bson_uint32_to_string(i++, &indexKey, indexBuf, sizeof indexBuf);
        AppendJsonValue(&child, std::string_view(indexKey, len), v);
      }
      bson_append_array_end(doc, &child);
      break;
    }
    case nlohmann::json::value_t::string: {
      const auto& s = value.get_ref<const std::string&>();
      AppendString(doc, key, s);
      break;
    }
    case nlohmann::json::value_t::boolean:
      bson_append_bool(doc, key.data(), keyLen, value.get<bool>());
      break;
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float:
      // Every JSON number is stored as a double, so an integer 3 reads back as the double 3.0.
      bson_append_double(doc, key.data(), keyLen, value.get<double>());
      break;
    default:
      // Null and any other JSON type are stored as BSON null.
      bson_append_null(doc, key.data(), keyLen);
      break;
  }
}

nlohmann::json BsonValueToJson(const bson_iter_t& it) {
  switch (bson_iter_type(&it)) {
    case BSON_TYPE_DOUBLE:
      return bson_iter_double(&it);
    case BSON_TYPE_UTF8: {
      uint32_t len = 0;
      const char* s = bson_iter_utf8(&it, &len);
      return std::string(s, len);
    }
    case BSON_TYPE_DOCUMENT:
      return DocumentToJson(it, /*asArray=*/false);
    case BSON_TYPE_ARRAY:
      return DocumentToJson(it, /*asArray=*/true);
    case BSON_TYPE_BOOL:
      return bson_iter_bool(&it);
    case BSON_TYPE_NULL:
    case BSON_TYPE_UNDEFINED:
      return nullptr;
    case BSON_TYPE_INT32:
      // Widened so both integer widths give the same JSON integer type.
      return static_cast<int64_t>(bson_iter_int32(&it));
    case BSON_TYPE_INT64:
      return bson_iter_int64(&it);
    case BSON_TYPE_DATE_TIME:
      return FormatRfc3339(FromUnixMillis(bson_iter_date_time(&it)));
    case BSON_TYPE_OID: {
      // 24 hex digits plus the terminator.
      char hex[25];
      bson_oid_to_string(bson_iter_oid(&it), hex);
      return std::string(hex);
    }
    default:
      return ExtendedJson(it);
  }
}

void AppendKnowledgeEntry(bson_t* doc, const KnowledgeEntry& e) {
  AppendString(doc, "entryId", e.ID);
  AppendString(doc, "collection", e.Collection);
  AppendString(doc, "text", e.Text);
  // Absent metadata, a non-object value or {} writes no field at all.
  if (e.Metadata && e.Metadata->is_object() && !e.Metadata->empty()) AppendJsonValue(doc, "metadata", *e.Metadata);
  AppendTime(doc, "createdAt", e.CreatedAt);
}

Result<KnowledgeEntry> DecodeKnowledgeEntry(const bson_t* doc) {
  KnowledgeEntry e;
  bson_iter_t it;
  // A document the iterator cannot start on fails before any field is read.
  if (!bson_iter_init(&it, doc)) return Error("cannot decode knowledge entry: malformed document");
  while (bson_iter_next(&it)) {
    const std::string_view key = BsonKey(it);
    Status st;
    if (KeyIs(key, "entryId")) st = ReadString(it, e.ID);
    else if (KeyIs(key, "collection")) st = ReadString(it, e.Collection);
    else if (KeyIs(key, "text")) st = ReadString(it, e.Text);
    else if (KeyIs(key, "metadata")) st = ReadMetadata(it, e.Metadata);
    else if (KeyIs(key, "createdAt")) st = ReadTime(it, e.CreatedAt);
    // The first field of the wrong type ends decoding with that field's error, and later fields
    // are not read.
    if (!st) return st.error();
  }
  return e;
}

}  // namespace qc
