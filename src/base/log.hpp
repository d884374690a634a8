#pragma once

#include <string_view>

namespace tavrin::base {

// Writes one log line to standard error: "YYYY/MM/DD HH:MM:SS " in local time,
// the message, and a line feed (one that ends the message is that line feed).
// Line breaks and control characters inside the message are escaped (\n, \r,
// \t, \xNN; U+0085, U+2028, U+2029 as \uXXXX), so text a peer sent can never
// forge a line. The line goes out in a single write so concurrent lines never
// interleave.
void Log(std::string_view message);

}  // namespace tavrin::base
