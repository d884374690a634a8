// Errors as values: every operation that can fail across a module boundary
// returns Result<T> (or Status), never throws.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace tavrin {

// What kind of failure an error is, so that callers decide by kind rather
// than by message text. The kind of a wrapping error is its cause's unless the
// wrapper names one of its own.
enum class ErrorKind {
  kOther,       // none of the below
  kTimeout,     // a time limit ran out (connect, the whole exchange, an idle read)
  kConnect,     // no connection was made: refused, unreachable, name not resolved, proxy refused
  kTls,         // the TLS handshake or certificate check failed
  kHttpStatus,  // the peer answered with a status the caller does not accept (HttpStatus())
  kProtocol,    // the peer broke the protocol: malformed reply, unexpected event, bad framing
  kClosed,      // the connection closed or reset before the exchange was complete
  kRemote,      // the peer reported a failure of its own (e.g. the Space's error event)
  kCancelled,   // the work was cancelled (the client left, or the caller stopped it)
  kTooLarge,    // the work would grow past a bound set on it (a request too large to serve)
  kInvalid,     // the request cannot be made as asked (a malformed URL, a header value that
                // may not be sent): the same request fails the same way, so it is not retried
  kRateLimit,   // the peer refused for now (a quota ran out, its queue is full): come back
                // later, after RetryAfter() when it named a time
};

// An error: a short message, a kind, optionally wrapping the error that caused
// it. Wrapping composes messages the way "upstream join error: %w" reads: the
// context, a colon and a blank, then the cause's message. The cause stays
// attached so callers can inspect it (Cause(), Is()).
class Error {
 public:
  explicit Error(std::string message, ErrorKind kind = ErrorKind::kOther, int httpStatus = 0)
      : message_(std::move(message)), kind_(kind), httpStatus_(httpStatus) {}

  // An error of kind kHttpStatus carrying the status code.
  static Error HttpStatus(int status, std::string message) {
    return Error(std::move(message), ErrorKind::kHttpStatus, status);
  }

  // "context: <cause message>", keeping cause attached and taking its kind
  // and status.
  static Error Wrap(std::string_view context, Error cause) {
    Error e(std::string(context) + ": " + cause.message_, cause.kind_, cause.httpStatus_);
    e.retryAfter_ = cause.retryAfter_;
    e.cause_ = std::make_shared<const Error>(std::move(cause));
    return e;
  }
  // The same with a kind of the wrapper's own (status 0 unless kHttpStatus
  // is given and the cause carried one).
  static Error Wrap(std::string_view context, Error cause, ErrorKind kind) {
    int status = kind == ErrorKind::kHttpStatus ? cause.httpStatus_ : 0;
    Error e = Wrap(context, std::move(cause));
    e.kind_ = kind;
    e.httpStatus_ = status;
    return e;
  }

  // A refusal for now (kRateLimit); retryAfter is when to come back, 0 when
  // the peer named no time.
  static Error RateLimited(std::string message, std::chrono::seconds retryAfter = {}) {
    Error e(std::move(message), ErrorKind::kRateLimit);
    e.retryAfter_ = retryAfter;
    return e;
  }

  // A copy of this error (cause kept) with another kind, e.g. to class an
  // error that a lower layer left as kOther.
  Error WithKind(ErrorKind kind, int httpStatus = 0) const {
    Error e = *this;
    e.kind_ = kind;
    e.httpStatus_ = httpStatus;
    return e;
  }

  const std::string& Message() const { return message_; }
  ErrorKind Kind() const { return kind_; }
  // The status code of a kHttpStatus error; 0 for every other kind.
  int HttpStatus() const { return httpStatus_; }
  // When a kRateLimit error's peer said to come back; 0 when it named no time.
  std::chrono::seconds RetryAfter() const { return retryAfter_; }
  // The wrapped error, or nullptr.
  const Error* Cause() const { return cause_.get(); }
  // True when this error or any error in its cause chain is of kind k.
  bool Is(ErrorKind k) const {
    for (const Error* e = this; e != nullptr; e = e->Cause()) {
      if (e->kind_ == k) return true;
    }
    return false;
  }
  // True when this error or any error in its cause chain has exactly this
  // message. For tests and logs; behaviour is decided by kind.
  bool Is(std::string_view message) const {
    for (const Error* e = this; e != nullptr; e = e->Cause()) {
      if (e->message_ == message) return true;
    }
    return false;
  }

 private:
  std::string message_;
  ErrorKind kind_ = ErrorKind::kOther;
  int httpStatus_ = 0;
  std::chrono::seconds retryAfter_{0};
  std::shared_ptr<const Error> cause_;
};

// The kind's name, for logs and test output ("timeout", "http_status", ...).
constexpr std::string_view ErrorKindName(ErrorKind k) {
  switch (k) {
    case ErrorKind::kOther:
      return "other";
    case ErrorKind::kTimeout:
      return "timeout";
    case ErrorKind::kConnect:
      return "connect";
    case ErrorKind::kTls:
      return "tls";
    case ErrorKind::kHttpStatus:
      return "http_status";
    case ErrorKind::kProtocol:
      return "protocol";
    case ErrorKind::kClosed:
      return "closed";
    case ErrorKind::kRemote:
      return "remote";
    case ErrorKind::kCancelled:
      return "cancelled";
    case ErrorKind::kTooLarge:
      return "too_large";
    case ErrorKind::kInvalid:
      return "invalid";
    case ErrorKind::kRateLimit:
      return "rate_limited";
  }
  return "other";
}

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
