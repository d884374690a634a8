#include "base/env.hpp"

#include <cstdlib>

namespace tavrin::base {

const Env& ProcessEnv() {
  static const Env env = [](std::string_view name) {
    const char* v = std::getenv(std::string(name).c_str());
    return v == nullptr ? std::string() : std::string(v);
  };
  return env;
}

}  // namespace tavrin::base
