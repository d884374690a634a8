#include "gateway/request_log.hpp"

#include <chrono>
#include <cstdio>
#include <utility>

#include "base/hex.hpp"
#include "base/uuid.hpp"
#include "gateway/metrics.hpp"

namespace tavrin::gateway {
namespace {

// Longer ids are not an id a client means to quote; 128 holds any UUID,
// ULID or trace id with room to spare.
constexpr size_t kMaxRequestIDLength = 128;

bool idChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '_' || c == '-';
}

// A request field as one log token: bytes outside printable ASCII (the blank
// included) as %XX, so a line can be neither split nor padded.
std::string logToken(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (c > 0x20 && c < 0x7f) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      base::AppendHex(out, c, base::HexCase::kUpper);
    }
  }
  return out;
}

// Passes everything on and notes the status and the body bytes.
class CountingWriter : public http_server::ResponseWriter {
 public:
  explicit CountingWriter(http_server::ResponseWriter& inner) : inner_(inner) {}

  base::Headers& Header() override { return inner_.Header(); }
  void WriteHeader(int status) override {
    if (status_ == 0) status_ = status;
    inner_.WriteHeader(status);
  }
  void Write(std::string_view data) override {
    if (status_ == 0) status_ = 200;
    bytes_ += data.size();
    inner_.Write(data);
  }
  http_server::Flusher* GetFlusher() override { return inner_.GetFlusher(); }

  // An answer the handler left empty still goes out as 200.
  int status() const { return status_ == 0 ? 200 : status_; }
  size_t bytes() const { return bytes_; }

 private:
  http_server::ResponseWriter& inner_;
  int status_ = 0;
  size_t bytes_ = 0;
};

// The access line of one request, built apart from the wrapper, whose frame
// a held stream's stack keeps while the request runs.
[[gnu::noinline]] void logAccess(const LogSink& log, const std::string& id,
                                 const http_server::Request& r, http_server::ResponseWriter& w,
                                 const CountingWriter& cw,
                                 std::chrono::steady_clock::time_point start) {
  double ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  char duration[32];
  std::snprintf(duration, sizeof duration, "%.3f", ms);
  bool stream = w.Header().Get("Content-Type").rfind("text/event-stream", 0) == 0;
  log("access request_id=" + id + " method=" + logToken(r.method) + " path=" + logToken(r.path) +
      " status=" + std::to_string(cw.status()) + " duration_ms=" + duration +
      " bytes=" + std::to_string(cw.bytes()) + " stream=" + (stream ? "true" : "false"));
}

}  // namespace

bool IsSaneRequestID(std::string_view id) {
  if (id.empty() || id.size() > kMaxRequestIDLength) return false;
  for (char c : id) {
    if (!idChar(c)) return false;
  }
  return true;
}

std::string RequestID(http_server::ResponseWriter& w) {
  return std::string(w.Header().Get(kRequestIDHeader));
}

http_server::Router::Around NewRequestWrapper(bool accessLog, LogSink log,
                                              std::shared_ptr<GatewayMetrics> metrics) {
  return [accessLog, log = std::move(log), metrics = std::move(metrics)](
             http_server::ResponseWriter& w, const http_server::Request& r,
             const http_server::Router::Handler& serve) {
    std::string_view given = r.headers.Get(kRequestIDHeader);
    std::string id = IsSaneRequestID(given) ? std::string(given) : base::GenerateUUID();
    w.Header().Set(kRequestIDHeader, id);
    if (!accessLog && !metrics) {
      serve(w, r);
      return;
    }
    auto start = std::chrono::steady_clock::now();
    CountingWriter cw(w);
    serve(cw, r);
    if (metrics) metrics->Request(r.path, r.method, cw.status());
    if (accessLog) logAccess(log, id, r, w, cw, start);
  };
}

}  // namespace tavrin::gateway
