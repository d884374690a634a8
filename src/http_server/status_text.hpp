#pragma once

#include <string_view>

namespace tavrin::http_server {

// The registered reason phrase of an HTTP status code ("Not Found", "I'm a
// teapot"), or "" for a code it does not know.
std::string_view StatusText(int status);

}  // namespace tavrin::http_server
