// Cancellation of one piece of work (e.g. everything done for one client
// request), over the standard library's stop tokens.
//
// The contract:
// - A CancelSource is owned by whoever knows when the work is no longer
//   wanted (the HTTP server, for the connection it serves). Cancel() may be
//   called from any thread, any number of times; only the first has effect.
// - A CancelToken is a cheap copyable handle that the work holds. A
//   default-made token never cancels. Cancelled() may be polled from any
//   thread; WaitFor() sleeps, waking at once when cancellation comes.
// - A CancelCallback runs a function once when the token is cancelled: at
//   once, on the registering thread, when it already is; otherwise on the
//   thread that calls Cancel(). Its destructor unregisters the function and,
//   when the function is running on another thread at that moment, waits for
//   it to return, so the function may use anything that outlives the
//   CancelCallback object. The function must be quick and must not throw; it
//   typically wakes a blocked operation (closes a socket, notifies a
//   condition variable).
// - Work that notices cancellation stops as soon as it can and reports an
//   Error of kind ErrorKind::kCancelled.
#pragma once

#include <chrono>
#include <functional>
#include <stop_token>
#include <utility>

namespace tavrin::runtime {

class CancelToken {
 public:
  CancelToken() = default;  // never cancels
  explicit CancelToken(std::stop_token token) : token_(std::move(token)) {}

  bool Cancelled() const { return token_.stop_requested(); }
  // Whether this token can ever be cancelled (false for a default-made one).
  bool CanCancel() const { return token_.stop_possible(); }

  // Blocks for d or until cancellation, whichever comes first. True when the
  // whole duration passed; false when cancellation cut it short (or had
  // already come).
  // On a connection fiber the wait parks the fiber, not its loop's thread.
  bool WaitFor(std::chrono::milliseconds d) const;

  const std::stop_token& StopToken() const { return token_; }

 private:
  std::stop_token token_;
};

class CancelSource {
 public:
  CancelSource() = default;
  CancelSource(const CancelSource&) = delete;
  CancelSource& operator=(const CancelSource&) = delete;

  // Cancels every token made from this source; true for the first call only.
  bool Cancel() { return source_.request_stop(); }
  bool Cancelled() const { return source_.stop_requested(); }
  CancelToken Token() const { return CancelToken(source_.get_token()); }

 private:
  std::stop_source source_;
};

// Runs fn once when token is cancelled (see the contract above). A token that
// can never be cancelled registers nothing: std::stop_callback registers only
// with a stop state that a source can still stop.
class CancelCallback {
 public:
  CancelCallback(const CancelToken& token, std::function<void()> fn)
      : callback_(token.StopToken(), std::move(fn)) {}
  CancelCallback(const CancelCallback&) = delete;
  CancelCallback& operator=(const CancelCallback&) = delete;

 private:
  std::stop_callback<std::function<void()>> callback_;
};

}  // namespace tavrin::runtime
