#include "http_server/router.hpp"

#include <utility>

#include "base/hex.hpp"
#include "http_server/status_text.hpp"

namespace tavrin::http_server {
namespace {

// The cleaned form of a path that starts with "/": doubled slashes collapsed,
// "." and ".." segments resolved, never above the root.
std::string cleanRooted(std::string_view p) {
  std::string out = "/";
  const size_t dotdot = 1;  // out never shrinks below the root
  size_t r = 1;
  const size_t n = p.size();
  while (r < n) {
    if (p[r] == '/') {
      ++r;
    } else if (p[r] == '.' && (r + 1 == n || p[r + 1] == '/')) {
      ++r;
    } else if (p[r] == '.' && p[r + 1] == '.' && (r + 2 == n || p[r + 2] == '/')) {
      r += 2;
      if (out.size() > dotdot) {
        size_t w = out.size() - 1;
        while (w > dotdot && out[w] != '/') --w;
        out.resize(w);
      }
    } else {
      if (out.size() != 1) out.push_back('/');
      for (; r < n && p[r] != '/'; ++r) out.push_back(p[r]);
    }
  }
  return out;
}

// The five characters that matter inside an HTML attribute, escaped.
std::string htmlEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '\'':
        out += "&#39;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

// Every byte beyond ASCII as '%' and lower-case hex.
std::string hexEscapeNonASCII(std::string_view s) {
  std::string out;
  for (char c : s) {
    auto b = static_cast<unsigned char>(c);
    if (b < 0x80) {
      out.push_back(c);
    } else {
      out.push_back('%');
      base::AppendHex(out, b);
    }
  }
  return out;
}

// The plain-text 404 answer.
void notFound(ResponseWriter& w) {
  base::Headers& h = w.Header();
  h.Del("Content-Length");
  h.Set("Content-Type", "text/plain; charset=utf-8");
  h.Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(404);
  w.Write("404 page not found\n");
}

}  // namespace

std::string CleanPath(std::string_view path) {
  if (path.empty()) return "/";
  std::string p;
  if (path[0] != '/') p.push_back('/');
  p += path;
  std::string np = cleanRooted(p);
  if (p.back() == '/' && np != "/") np.push_back('/');
  return np;
}

void Router::Handle(std::string pattern, Handler h) { routes_[std::move(pattern)] = std::move(h); }

void Router::Wrap(Around around) { around_ = std::move(around); }

void Router::ServeHTTP(ResponseWriter& w, const Request& r) const {
  if (!around_) {
    dispatch(w, r);
    return;
  }
  const Handler serve = [this](ResponseWriter& sw, const Request& sr) { dispatch(sw, sr); };
  around_(w, r, serve);
}

void Router::dispatch(ResponseWriter& w, const Request& r) const {
  if (const Handler* h = route(w, r)) (*h)(w, r);
}

const Router::Handler* Router::route(ResponseWriter& w, const Request& r) const {
  std::string clean = CleanPath(r.path);
  if (clean != r.path) {
    if (!r.query.empty()) clean += "?" + r.query;
    Redirect(w, r, clean, 307);
    return nullptr;
  }
  auto it = routes_.find(clean);
  if (it == routes_.end()) it = routes_.find("/");
  if (it == routes_.end() || !it->second) {
    notFound(w);
    return nullptr;
  }
  return &it->second;
}

void Redirect(ResponseWriter& w, const Request& r, std::string_view url, int status) {
  base::Headers& h = w.Header();
  // Older user agents may not follow a 301/307 without a body to show, so Go
  // adds a short one unless the handler chose a Content-Type of its own.
  const bool hadContentType = h.Has("Content-Type");
  h.Set("Location", hexEscapeNonASCII(url));
  if (!hadContentType && (r.method == "GET" || r.method == "HEAD")) {
    h.Set("Content-Type", "text/html; charset=utf-8");
  }
  w.WriteHeader(status);
  if (!hadContentType && r.method == "GET") {
    w.Write("<a href=\"" + htmlEscape(url) + "\">" + std::string(StatusText(status)) + "</a>.\n\n");
  }
}

}  // namespace tavrin::http_server
