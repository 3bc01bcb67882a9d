#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <bson/bson.h>
#include <mongoc/mongoc.h>

#include "common/result.h"
#include "common/time.h"

namespace qc {

// Owners for the driver's C objects, so every early return frees them.
class BsonPtr {
 public:
  BsonPtr() : doc_(bson_new()) {}
  ~BsonPtr() {
    if (doc_ != nullptr) bson_destroy(doc_);
  }
  BsonPtr(BsonPtr&& other) noexcept : doc_(other.doc_) { other.doc_ = nullptr; }
  BsonPtr& operator=(BsonPtr&&) = delete;
  BsonPtr(const BsonPtr&) = delete;
  BsonPtr& operator=(const BsonPtr&) = delete;

  bson_t* get() const { return doc_; }
  bson_t& operator*() const { return *doc_; }

 private:
  bson_t* doc_;
};
inline BsonPtr NewBson() { return BsonPtr(); }

struct CursorDeleter {
  void operator()(mongoc_cursor_t* c) const { mongoc_cursor_destroy(c); }
};
using CursorPtr = std::unique_ptr<mongoc_cursor_t, CursorDeleter>;

struct CollectionDeleter {
  void operator()(mongoc_collection_t* c) const { mongoc_collection_destroy(c); }
};
using CollectionPtr = std::unique_ptr<mongoc_collection_t, CollectionDeleter>;

// A reply document that the driver always initialises, success or not.
class Reply {
 public:
  Reply() { bson_init(&doc_); }
  ~Reply() { bson_destroy(&doc_); }
  Reply(const Reply&) = delete;
  Reply& operator=(const Reply&) = delete;
  bson_t* get() { return &doc_; }
  const bson_t* get() const { return &doc_; }

 private:
  bson_t doc_;
};

inline void AppendString(bson_t* doc, std::string_view key, std::string_view value) {
  bson_append_utf8(doc, key.data(), static_cast<int>(key.size()), value.data(), static_cast<int>(value.size()));
}

// Stored times are whole milliseconds since the epoch; the rest is cut off.
inline void AppendTime(bson_t* doc, std::string_view key, Instant t) {
  bson_append_date_time(doc, key.data(), static_cast<int>(key.size()), ToUnixMillis(TruncateToMillis(t)));
}

// The key under the iterator. Its length comes from the iterator, so the
// decoders' comparisons first compare lengths and never walk the key.
inline std::string_view BsonKey(const bson_iter_t& it) {
  return std::string_view(bson_iter_key(&it), bson_iter_key_len(&it));
}

// The name of a BSON type, for decoding messages.
const char* BsonTypeName(bson_type_t type);

// Field readers shared by the record decoders. Null counts as the empty or
// absent value, as it does for every reader of these documents; any other
// type than the expected one is a decoding failure naming the field.
Status ReadString(const bson_iter_t& it, std::string& out);
Status ReadTime(const bson_iter_t& it, Instant& out);
Status ReadOptionalTime(const bson_iter_t& it, std::optional<Instant>& out);
Status ReadStringList(const bson_iter_t& it, std::vector<std::string>& out);
// Integers of either width, or a double without a fraction.
Status ReadInt64(const bson_iter_t& it, int64_t& out);

Error DecodeError(const bson_iter_t& it, std::string_view expected);

// Relaxed extended JSON of a document, for messages and test output.
std::string BsonToJsonText(const bson_t* doc);

}  // namespace qc
