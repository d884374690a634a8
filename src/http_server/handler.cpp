#include "http_server/handler.hpp"

#include <malloc.h>

#include <string>

namespace tavrin::http_server {

void ReleaseBody(const Request& r) {
  // Past this a body is long enough for its pages to matter, and rare
  // enough that giving them back (a walk over the allocator's free lists)
  // costs nothing that counts.
  constexpr size_t kGiveBackAbove = size_t{1} << 20;
  const bool give = r.body.capacity() > kGiveBackAbove;
  std::string().swap(r.body);
  if (give) malloc_trim(0);
}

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
