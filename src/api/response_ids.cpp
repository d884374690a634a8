#include "api/response_ids.hpp"

#include <cstdint>
#include <cstdlib>

#include "base/uuid.hpp"

namespace tavrin::api {
namespace {

constexpr std::string_view kResponsePrefix = "resp_";
constexpr size_t kResponseHex = 48;  // 24 random bytes
constexpr std::string_view kHex = "0123456789abcdef";

bool isLowerHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

}  // namespace

std::string NewResponseID() {
  return std::string(kResponsePrefix) + base::RandomHex(kResponseHex / 2);
}

std::string ItemID(std::string_view prefix, std::string_view responseID, unsigned n) {
  std::string id(prefix);
  if (responseID.starts_with(kResponsePrefix)) responseID.remove_prefix(kResponsePrefix.size());
  id += responseID;
  for (int shift = 12; shift >= 0; shift -= 4) id.push_back(kHex[(n >> shift) & 0xf]);
  return id;
}

bool IsItemID(std::string_view itemID, std::string_view prefix, std::string_view responseID,
              unsigned n) {
  if (responseID.starts_with(kResponsePrefix)) responseID.remove_prefix(kResponsePrefix.size());
  if (itemID.size() != prefix.size() + responseID.size() + 4 || !itemID.starts_with(prefix) ||
      itemID.substr(prefix.size(), responseID.size()) != responseID) {
    return false;
  }
  std::string_view tail = itemID.substr(itemID.size() - 4);
  for (size_t i = 0; i < 4; ++i) {
    if (tail[i] != kHex[(n >> (12 - 4 * i)) & 0xf]) return false;
  }
  return true;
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
