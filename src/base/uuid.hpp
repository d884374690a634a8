#pragma once

#include <cstddef>
#include <string>

namespace tavrin::base {

// A random version-4 UUID, 36 characters of lower-case hex in the 8-4-4-4-12
// groups, from the system's secure random source (getrandom).
std::string GenerateUUID();

// n random bytes from the same source, as 2n lower-case hex digits: an
// identifier nobody can guess (a stored response's id).
std::string RandomHex(size_t n);

}  // namespace tavrin::base
