#include "gateway/cors.hpp"

#include <string>
#include <unordered_set>

#include "base/text.hpp"
#include "gateway/request_log.hpp"

namespace tavrin::gateway {

namespace {

// The request headers every answer allows: the ones the gateway reads.
constexpr std::string_view kAllowedHeaders =
    "Content-Type, Authorization, api-key, X-User-Agent, X-HF-Token, X-Base-URL, X-Model-ID, "
    "x-api-key, anthropic-version, anthropic-beta";
// How long a browser may keep a preflight's answer. Ten minutes spares a chat
// UI one preflight per message; Chromium caps the value at two hours anyway.
constexpr std::string_view kPreflightMaxAge = "600";

// Strips the optional white space (blanks and tabs) around a list element.
std::string_view trimOWS(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// A browser asks for the few headers its page sets (the OpenAI SDK: eight);
// a list longer than this is no browser's, and past it the names are not
// kept, so a preflight's work and answer stay small whatever it asks.
constexpr size_t kMaxRequestedHeaders = 64;

// The fixed list followed by every header name the preflight asks for (from
// all its Access-Control-Request-Headers fields) that is a valid name and not
// already allowed, up to kMaxRequestedHeaders of them; invalid elements are
// left out. Time linear in the fields' length: names are matched by a hash
// of their lower-case form, and reading stops at the cap.
std::string preflightAllowedHeaders(const http_server::Request& r) {
  std::string out(kAllowedHeaders);
  std::unordered_set<std::string> allowed;
  // Header names are tokens, ASCII only.
  auto add = [&allowed](std::string_view name) {
    std::string key(name);
    for (char& c : key) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    return allowed.insert(std::move(key)).second;
  };
  for (std::string_view rest = kAllowedHeaders, part; base::NextPart(rest, ',', part);) {
    add(trimOWS(part));
  }
  size_t kept = 0;
  for (const auto& [name, value] : r.headers.Fields()) {
    if (!base::EqualFold(name, "Access-Control-Request-Headers")) continue;
    for (std::string_view rest = value, part;
         kept < kMaxRequestedHeaders && base::NextPart(rest, ',', part);) {
      std::string_view h = trimOWS(part);
      if (!base::IsToken(h) || !add(h)) continue;
      ++kept;
      out += ", ";
      out += h;
    }
  }
  return out;
}

bool isPreflight(const http_server::Request& r) {
  return r.method == "OPTIONS" && (r.headers.Has("Access-Control-Request-Headers") ||
                                   r.headers.Has("Access-Control-Request-Method"));
}

}  // namespace

void EnableCORS(http_server::ResponseWriter& w, const http_server::Request& r,
                const std::vector<std::string>& allowedOrigins) {
  auto& h = w.Header();
  if (allowedOrigins.empty()) {
    h.Set("Access-Control-Allow-Origin", "*");
  } else {
    std::string_view origin = r.headers.Get("Origin");
    for (const std::string& o : allowedOrigins) {
      if (!origin.empty() && origin == o) h.Set("Access-Control-Allow-Origin", o);
    }
    if (!isPreflight(r)) h.Set("Vary", "Origin");  // a preflight's Vary names Origin below
  }
  // DELETE: a stored response (DELETE /v1/responses/{id}).
  h.Set("Access-Control-Allow-Methods", "GET, POST, DELETE, OPTIONS");
  h.Set("Access-Control-Expose-Headers", kRequestIDHeader);
  if (!isPreflight(r)) {
    h.Set("Access-Control-Allow-Headers", kAllowedHeaders);
    return;
  }
  h.Set("Access-Control-Allow-Headers", preflightAllowedHeaders(r));
  h.Set("Access-Control-Max-Age", kPreflightMaxAge);
  h.Set("Vary", "Origin, Access-Control-Request-Headers");
}

}  // namespace tavrin::gateway
