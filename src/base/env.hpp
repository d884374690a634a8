// Looking up environment variables, replaceable in tests.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace tavrin::base {

// Looks up an environment variable; "" when it is unset. Empty and unset are
// the same to every reader here.
using Env = std::function<std::string(std::string_view name)>;

// The process environment (getenv). The gateway never changes its
// environment, so concurrent lookups are safe.
const Env& ProcessEnv();

}  // namespace tavrin::base
