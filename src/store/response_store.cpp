#include "store/response_store.hpp"

namespace tavrin::store {

Result<std::vector<std::shared_ptr<const StoredResponse>>> ResponseStore::GetMany(
    std::span<const std::string> ids) {
  std::vector<std::shared_ptr<const StoredResponse>> out;
  out.reserve(ids.size());
  for (const std::string& id : ids) {
    auto r = Get(id);
    if (!r) return std::move(r).error();
    out.push_back(std::move(r).value());
  }
  return out;
}

Result<std::vector<std::shared_ptr<const StoredResponse>>> ResponseStore::GetChain(
    std::string_view id, size_t max) {
  std::vector<std::shared_ptr<const StoredResponse>> out;
  std::string next(id);
  while (!next.empty() && out.size() < max) {
    auto r = Get(next);
    if (!r) return std::move(r).error();
    if (*r == nullptr) break;
    next = (*r)->Previous;
    out.push_back(std::move(r).value());
  }
  return out;
}

}  // namespace tavrin::store
