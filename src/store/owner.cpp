#include "store/owner.hpp"

#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <cstdlib>

namespace tavrin::store {

std::string OwnerOf(std::string_view accessKey) {
  std::array<uint8_t, EVP_MAX_MD_SIZE> digest{};
  unsigned len = 0;
  if (EVP_Digest(accessKey.data(), accessKey.size(), digest.data(), &len, EVP_sha256(), nullptr) !=
      1) {
    std::abort();  // SHA-256 is always there; a library that cannot do it cannot guard anything
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * len);
  for (unsigned i = 0; i < len; ++i) {
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 0xf]);
  }
  return out;
}

}  // namespace tavrin::store
