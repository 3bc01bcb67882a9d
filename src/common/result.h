#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace qc {

// A failure as a value: the whole message chain in message(), and the failure
// it was built from (if any) kept in cause() so callers can inspect the root.
class Error {
 public:
  explicit Error(std::string message) : message_(std::move(message)) {}

  // "prefix: " + message(), keeping *this as the cause.
  Error Wrap(std::string_view prefix) const {
    Error wrapped(std::string(prefix) + ": " + message_);
    wrapped.cause_ = std::make_shared<const Error>(*this);
    return wrapped;
  }

  // A new message that embeds this one somewhere other than at the end
  // (e.g. "a %w b"): the caller builds the text, *this stays the cause.
  Error WithMessage(std::string message) const {
    Error wrapped(std::move(message));
    wrapped.cause_ = std::make_shared<const Error>(*this);
    return wrapped;
  }

  const std::string& message() const { return message_; }
  const Error* cause() const { return cause_.get(); }

  // The innermost error of the chain.
  const Error& root() const {
    const Error* e = this;
    while (e->cause_) e = e->cause_.get();
    return *e;
  }

 private:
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
