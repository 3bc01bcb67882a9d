#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "common/error_code.h"

namespace qc {

// A failure as a value: what kind of failure it is (code(), set where it
// arises and kept by every Wrap, so callers choose a status by kind and never
// by reading the words), the whole message chain in message(), and the
// failure it was built from (if any) kept in cause().
class Error {
 public:
  // A failure whose kind its maker did not state counts as internal.
  explicit Error(std::string message) : message_(std::move(message)) {}
  Error(ErrorCode code, std::string message) : code_(code), message_(std::move(message)) {}

  // "prefix: " + message(), keeping *this as the cause and its code.
  Error Wrap(std::string_view prefix) const {
    Error wrapped(code_, std::string(prefix) + ": " + message_);
    wrapped.cause_ = std::make_shared<const Error>(*this);
    return wrapped;
  }

  ErrorCode code() const { return code_; }
  const std::string& message() const { return message_; }
  const Error* cause() const { return cause_.get(); }

  // The innermost error of the chain.
  const Error& root() const {
    const Error* e = this;
    while (e->cause_) e = e->cause_.get();
    return *e;
  }

 private:
  ErrorCode code_ = ErrorCode::kInternal;
  std::string message_;
  std::shared_ptr<const Error> cause_;
};

// Holds a T or an Error. Implicit from either so functions can `return value;`
// or `return Error(...)`. [[nodiscard]] because a dropped failure is a bug.
template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : data_(std::move(value)) {}  // NOLINT(google-explicit-constructor)
  Result(Error error) : data_(std::move(error)) {}  // NOLINT(google-explicit-constructor)

  bool ok() const { return data_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(data_); }
  const T& value() const& { return std::get<0>(data_); }
  T&& value() && { return std::get<0>(std::move(data_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  const Error& error() const { return std::get<1>(data_); }

 private:
  std::variant<T, Error> data_;
};

// Success or an Error, for operations with no value.
class [[nodiscard]] Status {
 public:
  Status() = default;
  Status(Error error) : error_(std::make_shared<Error>(std::move(error))) {}  // NOLINT

  static Status Ok() { return Status(); }

  bool ok() const { return error_ == nullptr; }
  explicit operator bool() const { return ok(); }
  const Error& error() const { return *error_; }

 private:
  std::shared_ptr<Error> error_;
};

}  // namespace qc
