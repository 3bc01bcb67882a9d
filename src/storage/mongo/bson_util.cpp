/*
 * Reads single BSON values from a libbson iterator into C++ strings, times, string lists and
 * 64-bit integers, checking each value's type first. Each reader takes the iterator already
 * positioned on a field. A type it does not accept becomes an error naming the field's key, the
 * kind that was expected and the BSON type found. Most readers take BSON null as an empty or
 * absent value instead of failing. BsonToJsonText renders a whole document as relaxed extended
 * JSON text.
 */
#include "storage/mongo/bson_util.h"

#include <cmath>

namespace qc {

// Gives the readable type name that goes into decode errors; any type not listed here reads as
// "unknown type".
const char* BsonTypeName(bson_type_t type) {
  switch (type) {
    case BSON_TYPE_DOUBLE: return "double";
    case BSON_TYPE_UTF8: return "string";
    case BSON_TYPE_DOCUMENT: return "embedded document";
    case BSON_TYPE_ARRAY: return "array";
    case BSON_TYPE_BINARY: return "binary";
    case BSON_TYPE_UNDEFINED: return "undefined";
    case BSON_TYPE_OID: return "ObjectId";
    case BSON_TYPE_BOOL: return "boolean";
    case BSON_TYPE_DATE_TIME: return "date-time";
    case BSON_TYPE_NULL: return "null";
    case BSON_TYPE_REGEX: return "regex";
    case BSON_TYPE_DBPOINTER: return "DBPointer";
    case BSON_TYPE_CODE: return "JavaScript code";
    case BSON_TYPE_SYMBOL: return "symbol";
    case BSON_TYPE_CODEWSCOPE: return "JavaScript code with scope";
    case BSON_TYPE_INT32: return "32-bit integer";
    case BSON_TYPE_TIMESTAMP: return "timestamp";
    case BSON_TYPE_INT64: return "64-bit integer";
    case BSON_TYPE_DECIMAL128: return "128-bit decimal";
    case BSON_TYPE_MAXKEY: return "max key";
    case BSON_TYPE_MINKEY: return "min key";
    default: return "unknown type";
  }
}

// The key is the iterator's current field, so the error names the field being read.
Error DecodeError(const bson_iter_t& it, std::string_view expected) {
  return Error("cannot decode field \"" + std::string(bson_iter_key(&it)) + "\": expected " + std::string(expected) +
               ", found " + BsonTypeName(bson_iter_type(&it)));
}

Status ReadString(const bson_iter_t& it, std::string& out) {
  switch (bson_iter_type(&it)) {
    case BSON_TYPE_UTF8: {
      uint32_t len = 0;
      // The length returned here is used instead of looking for a terminator, so strings that hold
      // NUL bytes are copied whole.
      const char* s = bson_iter_utf8(&it, &len);
      out.assign(s, len);
      return Status::Ok();
    }
    // Null reads as an empty string, so it cannot be told apart from a stored "".
    case BSON_TYPE_NULL:
      out.clear();
      return Status::Ok();
    default:
      return DecodeError(it, "a string");
  }
}

Status ReadTime(const bson_iter_t& it, Instant& out) {
  switch (bson_iter_type(&it)) {
    case BSON_TYPE_DATE_TIME:
      out = FromUnixMillis(bson_iter_date_time(&it));
      return Status::Ok();
    // Null gives a default Instant here, while ReadOptionalTime below leaves its value unset.
    case BSON_TYPE_NULL:
      out = Instant{};
      return Status::Ok();
    default:
      return DecodeError(it, "a date-time");
  }
}

Status ReadOptionalTime(const bson_iter_t& it, std::optional<Instant>& out) {
  switch (bson_iter_type(&it)) {
    case BSON_TYPE_DATE_TIME:
      out = FromUnixMillis(bson_iter_date_time(&it));
      return Status::Ok();
    case BSON_TYPE_NULL:
      out.reset();
      return Status::Ok();
    default:
      return DecodeError(it, "a date-time");
  }
}

Status ReadStringList(const bson_iter_t& it, std::vector<std::string>& out) {
  // The list is cleared first, so if an element fails, `out` still holds the elements read before
  // it.
  out.clear();
  if (bson_iter_type(&it) == BSON_TYPE_NULL) return Status::Ok();
  if (bson_iter_type(&it) != BSON_TYPE_ARRAY) return DecodeError(it, "an array of strings");
  bson_iter_t child;
  if (!bson_iter_recurse(&it, &child)) return DecodeError(it, "an array of strings");
  while (bson_iter_next(&child)) {
    std::string s;
    // Only strings and nulls are let through; a null element becomes "" by way of ReadString.
    if (bson_iter_type(&child) != BSON_TYPE_UTF8 && bson_iter_type(&child) != BSON_TYPE_NULL) {
      return Error("cannot decode field \"" + std::string(bson_iter_key(&it)) +
                   "\": expected an array of strings, found an element of type " +
                   BsonTypeName(bson_iter_type(&child)));
    }
    Status st = ReadString(child, s);
    if (!st) return st;
    out.push_back(std::move(s));
  }
  return Status::Ok();
}

Status ReadInt64(const bson_iter_t& it, int64_t& out) {
  switch (bson_iter_type(&it)) {
    case BSON_TYPE_INT32:
      out = bson_iter_int32(&it);
      return Status::Ok();
    case BSON_TYPE_INT64:
      out = bson_iter_int64(&it);
      return Status::Ok();
    // Only whole doubles inside the int64 range are accepted: 3.0 gives 3, but 3.5, NaN and
    // ±infinity all fail.
    case BSON_TYPE_DOUBLE: {
      const double d = bson_iter_double(&it);
      // The bounds keep the conversion defined; 2^63 itself is out of range.
      if (std::trunc(d) == d && d >= -9223372036854775808.0 && d < 9223372036854775808.0) {
        out = static_cast<int64_t>(d);
        return Status::Ok();
      }
      return DecodeError(it, "an integer");
    }
    default:
      return DecodeError(it, "an integer");
  }
}

std::string BsonToJsonText(const bson_t* doc) {
  size_t len = 0;
  char* s = bson_as_relaxed_extended_json(doc, &len);
  // When libbson cannot render the document, the result is an empty object instead of an error.
  if (s == nullptr) return "{}";
  std::string out(s, len);
  // The buffer belongs to libbson and must be released with bson_free once it has been copied.
  bson_free(s);
  return out;
}

}  // namespace qc
