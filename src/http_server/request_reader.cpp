#include "http_server/request_reader.hpp"

#include <algorithm>
#include <string>

#include "http_server/server_metrics.hpp"

#pragma GCC diagnostic push
#ifndef __clang__
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <boost/asio/error.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/read.hpp>
#pragma GCC diagnostic pop

namespace tavrin::http_server {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using namespace std::chrono_literals;

// Once the server drains, a connection between requests waits only this long
// for a request that may already be on its way (a proxy that picked this
// connection just before the drain began) before it closes.
constexpr auto kDrainGrace = 1s;
// The most a wait for a request reads at once, as Beast's own reads do.
constexpr size_t kReadRoom = 64 << 10;
constexpr size_t kFirstReadRoom = 8 << 10;

constexpr std::string_view kBadRequest = "400 Bad Request";
constexpr std::string_view kHeaderTooLarge = "431 Request Header Fields Too Large";

// The codings of a Transfer-Encoding value, in order.
template <class Fn>
void eachCoding(std::string_view value, Fn fn) {
  while (!value.empty()) {
    size_t comma = value.find(',');
    std::string_view part = value.substr(0, comma);
    while (!part.empty() && (part.front() == ' ' || part.front() == '\t')) part.remove_prefix(1);
    while (!part.empty() && (part.back() == ' ' || part.back() == '\t')) part.remove_suffix(1);
    if (!part.empty()) fn(part);  // empty list elements do not count (RFC 9110 §5.6.1)
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
}

// Beast's parser, filling a Request directly: the method as received, the
// fields in order (Beast's own field store caps a value at 64 KiB, below the
// header limit) and the body whole. It also holds the framing to RFC 9112
// where Beast is lenient, and refuses with the answer the fault earns.
class RequestParser final : public http::basic_parser<true> {
 public:
  RequestParser(const RequestLimits& limits, BodyBudget* budget)
      : headerLeft_(limits.headerBytes), budget_(budget), body_(budget) {}

  Request& Get() { return req_; }
  int Version() const { return version_; }
  bool HeaderDone() const { return headerDone_; }
  // The answer the request earned while parsing, or "" when none.
  std::string_view Refusal() const { return refusal_; }
  std::string_view RefusalBody() const { return refusalBody_.empty() ? refusal_ : refusalBody_; }
  BodyBudget::Share TakeBody() { return std::move(body_); }

 private:
  void refuse(beast::error_code& ec, std::string_view status, std::string_view body = {}) {
    refusal_ = status;
    refusalBody_ = body;
    ec = http::error::bad_value;  // stops the parser; Refusal() says what to answer
  }
  // Counts n header-like bytes against the header limit.
  bool spend(size_t n) {
    if (n > headerLeft_) return false;
    headerLeft_ -= n;
    return true;
  }
  bool takeBody(size_t n, beast::error_code& ec) {
    if (body_.Grow(n)) return true;
    refuse(ec, "503 Service Unavailable",
           "503 Service Unavailable: the server holds too many request bodies; try again later");
    return false;
  }

  void on_request_impl(http::verb, beast::string_view method, beast::string_view target,
                       int version, beast::error_code&) override {
    req_.method = std::string(method);
    req_.target = std::string(target);
    version_ = version;
  }
  void on_response_impl(int, beast::string_view, int, beast::error_code&) override {}
  void on_field_impl(http::field f, beast::string_view name, beast::string_view value,
                     beast::error_code& ec) override {
    if (headerDone_) {
      // A trailer field: dropped, but its bytes count like a header's.
      if (!spend(name.size() + value.size() + 4)) refuse(ec, kHeaderTooLarge);
      return;
    }
    // Beast's header limit already bounds these bytes; they only use up what
    // chunk extensions and trailers may take after them.
    spend(name.size() + value.size() + 4);
    if (f == http::field::host) ++hosts_;
    if (f == http::field::content_length) contentLength_ = true;
    if (f == http::field::transfer_encoding) {
      transferEncoding_ = true;
      eachCoding(value, [&](std::string_view coding) {
        (base::EqualFold(coding, "chunked") ? chunked_ : otherCodings_)++;
      });
    }
    req_.headers.Add(name, value);
  }
  void on_header_impl(beast::error_code& ec) override {
    headerDone_ = true;
    // The request lives as long as its answer, a stream's included.
    req_.headers.ShrinkToFit();
    // RFC 9112 §3.2: an HTTP/1.1 request names exactly one host.
    if (version_ >= 11 && hosts_ != 1) return refuse(ec, kBadRequest);
    if (transferEncoding_) {
      // RFC 9112 §6.3: both framings at once hint at request smuggling; on
      // HTTP/1.0 a transfer coding is faulty framing (§6.1); a coding the
      // server does not know is 501; chunked must come once and last, or the
      // body's end cannot be found. Beast would read several of these as a
      // body that ends at once, and serve the bytes after it as a request of
      // their own.
      if (contentLength_ || version_ < 11) return refuse(ec, kBadRequest);
      if (otherCodings_ > 0) return refuse(ec, "501 Not Implemented");
      if (chunked_ != 1) return refuse(ec, kBadRequest);
    }
  }
  void on_body_init_impl(const boost::optional<std::uint64_t>& length,
                         beast::error_code&) override {
    if (length) req_.body.reserve(static_cast<size_t>(*length));  // within the body limit
  }
  size_t on_body_impl(beast::string_view body, beast::error_code& ec) override {
    if (!takeBody(budget_ != nullptr ? budget_->Cost(body) : body.size(), ec)) return 0;
    req_.body.append(body);
    return body.size();
  }
  void on_chunk_header_impl(std::uint64_t, beast::string_view extensions,
                            beast::error_code& ec) override {
    if (!spend(extensions.size())) refuse(ec, kBadRequest);
  }
  size_t on_chunk_body_impl(std::uint64_t, beast::string_view body,
                            beast::error_code& ec) override {
    return on_body_impl(body, ec);
  }
  void on_finish_impl(beast::error_code&) override {}

  Request req_;
  int version_ = 11;
  bool headerDone_ = false;
  size_t headerLeft_;
  int hosts_ = 0;
  bool contentLength_ = false;
  bool transferEncoding_ = false;
  int chunked_ = 0;
  int otherCodings_ = 0;
  std::string_view refusal_;
  std::string_view refusalBody_;
  BodyBudget* budget_;
  BodyBudget::Share body_;
};

ReadResult refused(std::string_view status, std::string_view body) {
  ReadResult r;
  r.outcome = ReadResult::Outcome::kRefused;
  r.refusal = status;
  r.refusalBody = body;
  return r;
}
ReadResult refused(std::string_view status) { return refused(status, status); }

// What a read that failed with ec (in the body, or still in the header)
// answers: the parser's own refusal, one for the limit or time that ran
// out, a 400 for a malformed request; nothing when the client just went.
ReadResult readFailure(const RequestParser& parser, const beast::error_code& ec, bool inBody,
                       const ReaderOptions& options) {
  if (!parser.Refusal().empty()) {
    if (options.metrics != nullptr && parser.Refusal().starts_with("503")) {
      options.metrics->Refused(Refusal::kBodyMemory);
    }
    return refused(parser.Refusal(), parser.RefusalBody());
  }
  if (ec == asio::error::timed_out) {
    if (options.metrics != nullptr) {
      options.metrics->TimeLimitHit(inBody ? TimeLimit::kBody : TimeLimit::kHeader);
    }
    // A client that sent nothing at all just goes, as nginx lets it.
    return parser.got_some() ? refused("408 Request Timeout") : ReadResult{};
  }
  if (ec == http::error::header_limit) return refused(kHeaderTooLarge);
  if (ec == http::error::body_limit) return refused("413 Request Entity Too Large");
  // A chunk-size line or trailer section longer than the reader holds.
  if (ec == http::error::buffer_overflow) return refused(kBadRequest);
  if (ec.category() == http::make_error_code(http::error::bad_target).category() &&
      ec != http::error::end_of_stream && ec != http::error::partial_message) {
    return refused(kBadRequest);
  }
  return {};  // otherwise the client closed or the connection broke
}

// The request the parser has read in full, with its body's share of the budget.
ReadResult requestOf(RequestParser& parser) {
  ReadResult r;
  r.outcome = ReadResult::Outcome::kRequest;
  r.version = parser.Version();
  r.keepAlive = parser.keep_alive();
  r.body = parser.TakeBody();
  r.request = std::move(parser.Get());
  SplitTarget(r.request.target, r.request);
  return r;
}

}  // namespace

bool BodyBudget::Share::Grow(uint64_t n) {
  if (budget_ == nullptr || n == 0) return true;
  uint64_t left = budget_->left_.load();
  do {
    if (left < n) return false;
  } while (!budget_->left_.compare_exchange_weak(left, left - n));
  held_ += n;
  return true;
}

void BodyBudget::Share::Release() {
  if (budget_ != nullptr && held_ > 0) budget_->left_ += std::exchange(held_, 0);
}

RequestReader::RequestReader(ConnectionStream& stream, ReaderOptions options)
    : stream_(stream),
      options_(std::move(options)),
      connected_(ConnectionStream::Clock::now()),
      // Room for the longest header plus one read: a chunk-size line or a
      // trailer section that never ends fails here instead of growing.
      buffer_(options_.limits.headerBytes + (64 << 10)) {}

void RequestReader::phase(ReadPhase p) {
  if (options_.onPhase) options_.onPhase(p);
}

void RequestReader::timeLimitHit(TimeLimit which) {
  if (options_.metrics != nullptr) options_.metrics->TimeLimitHit(which);
}

ConnectionStream::Wait RequestReader::awaitBytes(ConnectionStream::Clock::time_point deadline,
                                                 int wake) {
  using Wait = ConnectionStream::Wait;
  for (;;) {
    Wait w = stream_.WaitReadable(deadline, wake, wake >= 0 ? options_.drainWatch : nullptr);
    if (w != Wait::kReadable) return w;
    beast::error_code ec;
    // The buffer is empty here, often given back: a request's first read
    // takes room for a typical request at once, not the 512 bytes Beast
    // would start a fresh buffer with, so that a chat of a few KiB is not
    // read in several pieces and buffers.
    size_t room = std::max(beast::read_size(buffer_, kReadRoom), kFirstReadRoom);
    size_t n = stream_.ReadWaiting(buffer_.prepare(room), ec);
    buffer_.commit(n);
    // Nothing there: the wake-up was for bytes read before.
    if (n == 0 && (ec == asio::error::would_block || ec == asio::error::try_again)) continue;
    return w;
  }
}

ConnectionStream::Wait RequestReader::waitForRequest() {
  using Wait = ConnectionStream::Wait;
  if (buffer_.size() > 0) return Wait::kReadable;  // pipelined: already here
  // The first request's wait counts against its header time, as the
  // connection's start is where that time begins; later ones get the idle time.
  const auto deadline =
      first_ ? ConnectionStream::After(connected_, options_.timeouts.header)
             : ConnectionStream::After(ConnectionStream::Clock::now(), options_.timeouts.idle);
  Wait w = awaitBytes(deadline, options_.drainWake);
  if (w == Wait::kWoken) {
    w = awaitBytes(
        std::min(deadline, ConnectionStream::After(ConnectionStream::Clock::now(), kDrainGrace)),
        -1);
    // The drain's grace, not a time limit, ran out.
    if (w == Wait::kTimedOut) w = Wait::kWoken;
  }
  return w;
}

ReadResult RequestReader::Next() {
  using Clock = ConnectionStream::Clock;
  phase(ReadPhase::kIdle);
  if (auto w = waitForRequest(); w != ConnectionStream::Wait::kReadable) {
    if (w == ConnectionStream::Wait::kTimedOut)
      timeLimitHit(first_ ? TimeLimit::kHeader : TimeLimit::kIdle);
    return {};
  }
  phase(ReadPhase::kHeader);
  const auto headerStart = first_ ? connected_ : Clock::now();
  first_ = false;
  stream_.SetReadDeadline(ConnectionStream::After(headerStart, options_.timeouts.header));
  stream_.SetReadSilence(ConnectionStream::kUnlimited);

  RequestParser parser(options_.limits, options_.budget);
  parser.header_limit(options_.limits.headerBytes);
  parser.body_limit(options_.limits.bodyBytes);

  beast::error_code ec;
  http::read_header(stream_, buffer_, parser, ec);
  const bool inBody = !ec && !parser.is_done();
  if (inBody) {
    phase(ReadPhase::kBody);
    stream_.SetReadDeadline(base::kNoDeadline);
    stream_.SetReadSilence(options_.timeouts.body);
    auto expect = parser.Get().headers.Get("Expect");
    if (!expect.empty()) {
      if (!base::EqualFold(expect, "100-continue") || parser.Version() < 11) {
        return refused("417 Expectation Failed", "");
      }
      // The client holds the body back until it hears this (curl waits a
      // second otherwise); the body is read at once, so say it now.
      if (!stream_.WriteAll({"HTTP/1.1 100 Continue\r\n\r\n"})) return {};
    }
    http::read(stream_, buffer_, parser, ec);
  }
  stream_.SetReadDeadline(base::kNoDeadline);
  stream_.SetReadSilence(ConnectionStream::kUnlimited);
  if (ec) return readFailure(parser, ec, inBody, options_);
  phase(ReadPhase::kDone);
  // A big header leaves a big buffer behind; an idle connection keeps
  // little, and a request read to its end (no next one pipelined behind it)
  // none while its answer runs, which may be a stream of hours.
  if (buffer_.size() == 0 || (buffer_.capacity() > (64 << 10) && buffer_.size() < (4 << 10))) {
    buffer_.shrink_to_fit();
  }
  return requestOf(parser);
}

void SplitTarget(std::string_view target, Request& r) {
  size_t q = target.find('?');
  std::string_view path = target.substr(0, q);
  if (q != std::string_view::npos) r.query = std::string(target.substr(q + 1));
  if (!path.empty() && path[0] != '/') {
    size_t scheme = path.find("://");
    if (scheme != std::string_view::npos) {
      size_t slash = path.find('/', scheme + 3);
      path = slash == std::string_view::npos ? std::string_view() : path.substr(slash);
    }
  }
  r.path = std::string(path);
}

}  // namespace tavrin::http_server
