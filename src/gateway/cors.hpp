// The cross-origin headers of every answer, so that browser clients (chat
// UIs, the SDKs run in a web page) may call the gateway.
#pragma once

#include <string>
#include <vector>

#include "http_server/handler.hpp"

namespace tavrin::gateway {

// Sets the cross-origin headers every answer carries: any origin, the three
// methods, the fixed list of request headers, and X-Request-Id exposed to
// scripts. A preflight (OPTIONS naming Access-Control-Request-Headers or
// -Method) is allowed the fixed list plus every valid header name it asks for,
// and gets Vary and Access-Control-Max-Age, so a browser SDK's own headers
// (x-stainless-*, ...) pass. With allowedOrigins given (-cors-origins), only a
// request whose Origin is one of them is allowed, by that origin (and Vary:
// Origin); others get no Access-Control-Allow-Origin, so browsers refuse them.
void EnableCORS(http_server::ResponseWriter& w, const http_server::Request& r,
                const std::vector<std::string>& allowedOrigins = {});

}  // namespace tavrin::gateway
