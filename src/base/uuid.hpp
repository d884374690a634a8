#pragma once

#include <string>

namespace tavrin::base {

// A random version-4 UUID, 36 characters of lower-case hex in the 8-4-4-4-12
// groups, from the system's secure random source (getrandom).
std::string GenerateUUID();

}  // namespace tavrin::base
