#pragma once

#include <string_view>

namespace tavrin::platform {

// Writes one log line to standard error: "YYYY/MM/DD HH:MM:SS " in local time,
// the message, and a line feed unless the message already ends in one. The line
// goes out in a single write so concurrent lines never interleave.
void Log(std::string_view message);

}  // namespace tavrin::platform
