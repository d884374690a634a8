#pragma once

#include <string_view>

namespace tavrin::platform {

// The reason phrase of an HTTP status code as Go's http.StatusText gives it,
// or "" for a code it does not know.
std::string_view StatusText(int status);

}  // namespace tavrin::platform
