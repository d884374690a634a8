#include "platform/http_request_reader.hpp"

#include <string>

#pragma GCC diagnostic push
#ifndef __clang__
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/read.hpp>
#pragma GCC diagnostic pop

namespace tavrin::platform {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;

// Beast's parser, filling a Request directly: the method as received, the
// fields in order (Beast's own field store caps a value at 64 KiB, below the
// header limit) and the body whole.
class RequestParser final : public http::basic_parser<true> {
 public:
  Request& Get() { return req_; }
  int Version() const { return version_; }

 private:
  void on_request_impl(http::verb, beast::string_view method, beast::string_view target,
                       int version, beast::error_code&) override {
    req_.method = std::string(method);
    req_.target = std::string(target);
    version_ = version;
  }
  void on_response_impl(int, beast::string_view, int, beast::error_code&) override {}
  void on_field_impl(http::field, beast::string_view name, beast::string_view value,
                     beast::error_code&) override {
    if (!headerDone_) req_.headers.Add(name, value);  // trailer fields are dropped
  }
  void on_header_impl(beast::error_code&) override { headerDone_ = true; }
  void on_body_init_impl(const boost::optional<std::uint64_t>& length,
                         beast::error_code&) override {
    if (length) req_.body.reserve(static_cast<size_t>(*length));  // within the body limit
  }
  size_t on_body_impl(beast::string_view body, beast::error_code&) override {
    req_.body.append(body);
    return body.size();
  }
  void on_chunk_header_impl(std::uint64_t, beast::string_view, beast::error_code&) override {}
  size_t on_chunk_body_impl(std::uint64_t, beast::string_view body, beast::error_code&) override {
    req_.body.append(body);
    return body.size();
  }
  void on_finish_impl(beast::error_code&) override {}

  Request req_;
  int version_ = 11;
  bool headerDone_ = false;
};

ReadResult refused(std::string_view status) {
  ReadResult r;
  r.outcome = ReadResult::Outcome::kRefused;
  r.refusal = status;
  r.refusalBody = status;
  return r;
}

}  // namespace

RequestReader::RequestReader(ClientStream& stream, RequestLimits limits)
    : stream_(stream), limits_(limits) {}

ReadResult RequestReader::Next() {
  RequestParser parser;
  parser.header_limit(limits_.headerBytes);
  parser.body_limit(limits_.bodyBytes);

  beast::error_code ec;
  http::read_header(stream_, buffer_, parser, ec);
  if (!ec && !parser.is_done()) {
    auto expect = parser.Get().headers.Get("Expect");
    if (!expect.empty()) {
      if (!EqualFold(expect, "100-continue") || parser.Version() < 11) {
        ReadResult r = refused("417 Expectation Failed");
        r.refusalBody = "";
        return r;
      }
      // The client holds the body back until it hears this (curl waits a
      // second otherwise); the body is read at once, so say it now.
      if (!stream_.WriteAll({"HTTP/1.1 100 Continue\r\n\r\n"})) return {};
    }
    http::read(stream_, buffer_, parser, ec);
  }
  if (ec) {
    if (ec == http::error::header_limit) return refused("431 Request Header Fields Too Large");
    if (ec == http::error::body_limit) return refused("413 Request Entity Too Large");
    if (ec.category() == http::make_error_code(http::error::bad_target).category() &&
        ec != http::error::end_of_stream && ec != http::error::partial_message) {
      return refused("400 Bad Request");
    }
    return {};  // otherwise the client closed or the connection broke
  }
  ReadResult r;
  r.outcome = ReadResult::Outcome::kRequest;
  r.version = parser.Version();
  r.keepAlive = parser.keep_alive();
  r.request = std::move(parser.Get());
  SplitTarget(r.request.target, r.request);
  return r;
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

}  // namespace tavrin::platform
