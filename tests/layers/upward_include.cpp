// Must not compile: platform is the lowest layer and links no api, so the
// api header is not on its include path (tests/layers/CMakeLists.txt).
#include "api/json.hpp"
