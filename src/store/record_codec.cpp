#include "store/record_codec.hpp"

#include <charconv>
#include <cstdint>

namespace tavrin::store {
namespace {

// Changes with the layout, so that a newer tavrin never misreads an older
// record in a shared Redis (it is then not found).
constexpr std::string_view kTag = "tavrin-response/1\n";

void field(std::string& out, std::string_view value) {
  out += std::to_string(value.size());
  out.push_back(':');
  out += value;
}

bool readField(std::string_view& in, std::string& out) {
  size_t colon = in.find(':');
  if (colon == std::string_view::npos || colon == 0 || colon > 20) return false;
  size_t n = 0;
  auto [end, ec] = std::from_chars(in.data(), in.data() + colon, n);
  if (ec != std::errc() || end != in.data() + colon || n > in.size() - colon - 1) return false;
  out.assign(in.substr(colon + 1, n));
  in.remove_prefix(colon + 1 + n);
  return true;
}

}  // namespace

std::string EncodeRecord(const StoredResponse& r) {
  std::string out;
  out.reserve(kTag.size() + r.TextBytes() + 64);
  out += kTag;
  field(out, r.ID);
  field(out, r.Owner);
  field(out, r.Model);
  field(out, std::to_string(r.CreatedAt));
  field(out, r.Input);
  field(out, r.Response);
  return out;
}

Result<StoredResponse> DecodeRecord(std::string_view in) {
  Error bad("stored response unreadable", ErrorKind::kProtocol);
  if (!in.starts_with(kTag)) return bad;
  in.remove_prefix(kTag.size());
  StoredResponse r;
  std::string created;
  if (!readField(in, r.ID) || !readField(in, r.Owner) || !readField(in, r.Model) ||
      !readField(in, created) || !readField(in, r.Input) || !readField(in, r.Response) ||
      !in.empty()) {
    return bad;
  }
  auto [end, ec] = std::from_chars(created.data(), created.data() + created.size(), r.CreatedAt);
  if (ec != std::errc() || end != created.data() + created.size()) return bad;
  return r;
}

}  // namespace tavrin::store
