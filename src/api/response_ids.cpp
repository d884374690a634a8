#include "api/response_ids.hpp"

#include <openssl/rand.h>

#include <array>
#include <cstdint>
#include <cstdlib>

namespace tavrin::api {
namespace {

constexpr std::string_view kResponsePrefix = "resp_";
constexpr size_t kResponseHex = 48;  // 24 random bytes
constexpr std::string_view kHex = "0123456789abcdef";

void appendHex(std::string& out, const uint8_t* p, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    out.push_back(kHex[p[i] >> 4]);
    out.push_back(kHex[p[i] & 0xf]);
  }
}

bool isLowerHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

}  // namespace

std::string NewResponseID() {
  std::array<uint8_t, kResponseHex / 2> bytes{};
  // Without a secure random source no id can be trusted to be unguessable.
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) std::abort();
  std::string id(kResponsePrefix);
  appendHex(id, bytes.data(), bytes.size());
  return id;
}

std::string ItemID(std::string_view prefix, std::string_view responseID, unsigned n) {
  std::string id(prefix);
  if (responseID.starts_with(kResponsePrefix)) responseID.remove_prefix(kResponsePrefix.size());
  id += responseID;
  for (int shift = 12; shift >= 0; shift -= 4) id.push_back(kHex[(n >> shift) & 0xf]);
  return id;
}

std::optional<std::string> ResponseOfItem(std::string_view itemID) {
  size_t underscore = itemID.find('_');
  if (underscore == std::string_view::npos) return std::nullopt;
  std::string_view hex = itemID.substr(underscore + 1);
  if (hex.size() != kResponseHex + 4) return std::nullopt;
  for (char c : hex) {
    if (!isLowerHex(c)) return std::nullopt;
  }
  return std::string(kResponsePrefix) + std::string(hex.substr(0, kResponseHex));
}

}  // namespace tavrin::api
