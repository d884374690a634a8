// The chat page at "/chat": a single-page chat client built into the binary
// (sources in web/) that talks to this gateway's own /v1/chat/completions and
// /v1/models. On by default; -chat-page=false leaves its routes out.
#pragma once

#include <string_view>

#include "gateway/chat_page_files.hpp"
#include "http_server/handler.hpp"
#include "http_server/router.hpp"

namespace tavrin::gateway {

// The policy the page is served with: its own script and style sheet only,
// no inline script or style, connections to its own origin only, images from
// itself or data: URLs (a reply's remote images stay unloaded), and no
// framing by other sites.
inline constexpr std::string_view kChatPageCSP =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
    "connect-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

// True when an Accept-Encoding value takes gzip: "gzip" or "*" listed without
// q=0 (RFC 9110 section 12.5.3).
bool AcceptsGzip(std::string_view acceptEncoding);

// Serves f on GET and HEAD (405 otherwise): gzipped when the client takes
// it, with Vary: Accept-Encoding; a hashed file cached for a year as
// immutable, the page itself revalidated every time (its ETag answers a
// matching If-None-Match with 304), so a new build is picked up at once.
void ServeChatPageFile(const ChatPageFile& f, http_server::ResponseWriter& w,
                       const http_server::Request& r);

// Routes "/chat" and each of its files on mux; "/chat/" redirects to "/chat".
void AddChatPageRoutes(http_server::Router& mux);

}  // namespace tavrin::gateway
