// Errors as values: every operation that can fail across a module boundary
// returns Result<T> (or Status), never throws.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace tavrin {

// An error: a short message, optionally wrapping the error that caused it.
// Wrapping composes messages the way "upstream join error: %w" reads: the
// context, a colon and a blank, then the cause's message. The cause stays
// attached so callers can inspect it (Cause(), Is()).
class Error {
 public:
  explicit Error(std::string message) : message_(std::move(message)) {}

  // "context: <cause message>", keeping cause attached.
  static Error Wrap(std::string_view context, Error cause) {
    Error e(std::string(context) + ": " + cause.message_);
    e.cause_ = std::make_shared<const Error>(std::move(cause));
    return e;
  }

  const std::string& Message() const { return message_; }
  // The wrapped error, or nullptr.
  const Error* Cause() const { return cause_.get(); }
  // True when this error or any error in its cause chain has exactly this message.
  bool Is(std::string_view message) const {
    for (const Error* e = this; e != nullptr; e = e->Cause()) {
      if (e->message_ == message) return true;
    }
    return false;
  }

 private:
  std::string message_;
  std::shared_ptr<const Error> cause_;
};

// Either a value or an Error.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::move(value)) {}      // NOLINT(google-explicit-constructor)
  Result(Error error) : v_(std::move(error)) {}  // NOLINT(google-explicit-constructor)

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  const Error& error() const& { return std::get<1>(v_); }
  Error&& error() && { return std::get<1>(std::move(v_)); }

 private:
  std::variant<T, Error> v_;
};

// The result of an operation that gives nothing but may fail.
class [[nodiscard]] Status {
 public:
  Status() = default;
  Status(Error error) : error_(std::move(error)) {}  // NOLINT(google-explicit-constructor)
  static Status Ok() { return {}; }

  bool ok() const { return !error_; }
  explicit operator bool() const { return ok(); }
  const Error& error() const { return *error_; }

 private:
  std::optional<Error> error_;
};

}  // namespace tavrin
