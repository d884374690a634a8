#include "http_server/handler.hpp"

#include <string>

namespace tavrin::http_server {

void ReleaseBody(const Request& r) { std::string().swap(r.body); }

void WriteError(ResponseWriter& w, int status, std::string_view message) {
  base::Headers& h = w.Header();
  h.Del("Content-Length");
  h.Set("Content-Type", "text/plain; charset=utf-8");
  h.Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  std::string body(message);
  body += '\n';
  w.Write(body);
}

void WriteJson(ResponseWriter& w, int status, std::string body) {
  body.push_back('\n');
  w.Header().Set("Content-Type", "application/json");
  w.Header().Del("Content-Length");
  w.WriteHeader(status);
  w.Write(body);
}

}  // namespace tavrin::http_server
