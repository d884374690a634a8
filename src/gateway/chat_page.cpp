#include "gateway/chat_page.hpp"

#include <string>

#include "base/text.hpp"

namespace tavrin::gateway {

namespace {

// A year: the longest lifetime caches honour (RFC 9111 section 5.2.2.1
// advises no more); a new build has new names, so nothing stale is ever used.
constexpr std::string_view kImmutableCaching = "public, max-age=31536000, immutable";
// The page names the hashed files of its build: it must be asked for anew
// (a cheap 304 when unchanged) or an old page would outlive an upgrade.
constexpr std::string_view kPageCaching = "no-cache";

// The weight of one Accept-Encoding element's parameters: 0 for q=0 (with
// up to three zero decimals), else 1; only its being zero matters here.
bool weightIsZero(std::string_view params) {
  for (size_t start = 0; start < params.size();) {
    size_t semi = params.find(';', start);
    if (semi == std::string_view::npos) semi = params.size();
    std::string_view p = base::TrimSpace(params.substr(start, semi - start));
    start = semi + 1;
    if (p.size() < 2 || (p[0] != 'q' && p[0] != 'Q') || p[1] != '=') continue;
    std::string_view v = p.substr(2);
    if (v.empty() || v[0] != '0') return false;
    v.remove_prefix(1);
    if (v.empty()) return true;
    if (v[0] != '.') return false;
    return v.substr(1).find_first_not_of('0') == std::string_view::npos;
  }
  return false;
}

// Whether one of r's If-None-Match fields names etag (or is "*").
bool matchesETag(const http_server::Request& r, std::string_view etag) {
  for (const auto& [name, value] : r.headers.Fields()) {
    if (!base::EqualFold(name, "If-None-Match")) continue;
    std::string_view v = base::TrimSpace(value);
    if (v == "*" || v.find(etag) != std::string_view::npos) return true;
  }
  return false;
}

bool requestAcceptsGzip(const http_server::Request& r) {
  std::string all;
  for (const auto& [name, value] : r.headers.Fields()) {
    if (!base::EqualFold(name, "Accept-Encoding")) continue;
    if (!all.empty()) all += ',';
    all += value;
  }
  return AcceptsGzip(all);
}

}  // namespace

bool AcceptsGzip(std::string_view acceptEncoding) {
  // -1: not named; else whether the coding was named with a non-zero weight.
  int gzip = -1, any = -1;
  for (std::string_view rest = acceptEncoding, element; base::NextPart(rest, ',', element);) {
    size_t semi = element.find(';');
    std::string_view coding = base::TrimSpace(element.substr(0, semi));
    std::string_view params = semi == std::string_view::npos ? "" : element.substr(semi + 1);
    int accepted = weightIsZero(params) ? 0 : 1;
    if (base::EqualFold(coding, "gzip") || base::EqualFold(coding, "x-gzip")) {
      gzip = accepted;
    } else if (coding == "*") {
      any = accepted;
    }
  }
  return gzip >= 0 ? gzip == 1 : any == 1;
}

void ServeChatPageFile(const ChatPageFile& f, http_server::ResponseWriter& w,
                       const http_server::Request& r) {
  auto& h = w.Header();
  if (r.method != "GET" && r.method != "HEAD") {
    h.Set("Allow", "GET, HEAD");
    http_server::WriteError(w, 405, "Method not allowed");
    return;
  }
  h.Set("Cache-Control", f.immutable ? kImmutableCaching : kPageCaching);
  h.Set("ETag", f.etag);
  h.Set("Vary", "Accept-Encoding");
  h.Set("X-Content-Type-Options", "nosniff");
  h.Set("Content-Security-Policy", kChatPageCSP);
  h.Set("Referrer-Policy", "no-referrer");
  if (matchesETag(r, f.etag)) {
    w.WriteHeader(304);
    return;
  }
  h.Set("Content-Type", f.contentType);
  const bool gzip = requestAcceptsGzip(r);
  if (gzip) h.Set("Content-Encoding", "gzip");
  w.WriteHeader(200);
  w.Write(gzip ? f.gzipBody : f.body);
}

void AddChatPageRoutes(http_server::Router& mux) {
  for (const ChatPageFile& f : ChatPageFiles()) {
    mux.Handle(std::string(f.path),
               [&f](http_server::ResponseWriter& w, const http_server::Request& r) {
                 ServeChatPageFile(f, w, r);
               });
  }
  mux.Handle("/chat/", [](http_server::ResponseWriter& w, const http_server::Request& r) {
    http_server::Redirect(w, r, "/chat", 301);
  });
}

}  // namespace tavrin::gateway
