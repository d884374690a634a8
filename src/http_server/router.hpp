// The request router: exact paths, "/" as the catch-all, and a 307 redirect
// to the clean form for a path that is not in it.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "http_server/handler.hpp"

namespace tavrin::http_server {

// The clean form of a request path: the path with a leading "/" added and
// cleaned (doubled slashes collapsed, "." and ".." segments resolved, never
// above the root), then the trailing slash put back when the path had one. The empty path gives
// "/".
std::string CleanPath(std::string_view path);

class Router {
 public:
  using Handler = std::function<void(ResponseWriter&, const Request&)>;
  // Runs around every request the router serves, redirects and 404s included:
  // it is given the request and the router's own dispatch, which it calls once
  // (with w or a writer wrapping it) to have the request served.
  using Around = std::function<void(ResponseWriter&, const Request&, const Handler& serve)>;

  // Registers h for requests whose path is exactly pattern; "/" also receives
  // every path that no other pattern matches. A second registration of the
  // same pattern replaces the first.
  void Handle(std::string pattern, Handler h);

  // Sets the one wrapper around every request; a second call replaces it.
  void Wrap(Around around);

  // Serves one request. A path that is not clean gets a 307 redirect to its
  // clean form with the query kept; the query plays no part in matching. With
  // no match and no "/" route the answer is a plain-text 404.
  void ServeHTTP(ResponseWriter& w, const Request& r) const;

 private:
  void dispatch(ResponseWriter& w, const Request& r) const;
  // The handler for r, or null when r has been answered (a redirect or a
  // 404). Out of line: what matching needs (the cleaned path) is not kept
  // while the handler runs, which may be for as long as a stream lasts.
  [[gnu::noinline]] const Handler* route(ResponseWriter& w, const Request& r) const;

  std::unordered_map<std::string, Handler> routes_;
  Around around_;
};

// A redirect answer: Location set to url (bytes beyond ASCII %-escaped), the
// status sent, and for GET and HEAD requests without a Content-Type set a small
// HTML body naming the target (HEAD sends only its headers).
void Redirect(ResponseWriter& w, const Request& r, std::string_view url, int status);

}  // namespace tavrin::http_server
