#include "store/record_codec.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstring>

namespace tavrin::store {
namespace {

// Changes with the layout, so that no tavrin misreads another's record in a
// shared Redis. Version 1 had no Previous: its Input held every item, which
// is what a record without Previous means now, so it reads as one. Version
// 2 is version 3 with the response as JSON rather than compact. A tag this
// tavrin does not know is not its record (not found).
constexpr std::string_view kTag = "tavrin-response/3\n";
constexpr std::string_view kTagV2 = "tavrin-response/2\n";
constexpr std::string_view kTagV1 = "tavrin-response/1\n";
static_assert(kTag.size() == kTagV1.size() && kTag.size() == kTagV2.size());
constexpr std::string_view kLinkedTags[] = {kTag, kTagV2};

// The version of a record's tag: 0 for none this tavrin knows.
int versionOf(std::string_view bytes) {
  if (bytes.starts_with(kTag)) return 3;
  if (bytes.starts_with(kTagV2)) return 2;
  if (bytes.starts_with(kTagV1)) return 1;
  return 0;
}

size_t digits(size_t n) {
  size_t d = 1;
  while (n >= 10) {
    n /= 10;
    ++d;
  }
  return d;
}

size_t fieldSize(size_t n) { return digits(n) + 1 + n; }

// CreatedAt as its field holds it, written where it is needed.
struct Decimal {
  char text[24];
  size_t size;
  explicit Decimal(int64_t n) {
    auto [end, ec] = std::to_chars(text, text + sizeof text, n);
    size = static_cast<size_t>(end - text);
  }
  std::string_view view() const { return {text, size}; }
};

bool readView(std::string_view& in, std::string_view& out) {
  size_t colon = in.find(':');
  if (colon == std::string_view::npos || colon == 0 || colon > 20) return false;
  size_t n = 0;
  auto [end, ec] = std::from_chars(in.data(), in.data() + colon, n);
  if (ec != std::errc() || end != in.data() + colon || n > in.size() - colon - 1) return false;
  out = in.substr(colon + 1, n);
  in.remove_prefix(colon + 1 + n);
  return true;
}

bool readField(std::string_view& in, std::string& out) {
  std::string_view v;
  if (!readView(in, v)) return false;
  out.assign(v);
  return true;
}

}  // namespace

std::span<const std::string_view> LinkedRecordTags() { return kLinkedTags; }

size_t EncodedSize(const StoredResponse& r) {
  return kTag.size() + fieldSize(r.ID.size()) + fieldSize(r.Owner.size()) +
         fieldSize(r.Model.size()) + fieldSize(Decimal(r.CreatedAt).size) +
         fieldSize(r.Previous.size()) + fieldSize(r.Input.size()) + fieldSize(r.Response.size());
}

std::string_view EncodedID(std::string_view bytes) {
  if (versionOf(bytes) == 0) return {};
  bytes.remove_prefix(kTag.size());
  std::string_view id;
  return readView(bytes, id) ? id : std::string_view();
}

std::string_view WrittenID(const char* bytes) {
  const char* p = bytes + kTag.size();
  size_t n = 0;
  for (; *p != ':'; ++p) n = n * 10 + static_cast<size_t>(*p - '0');
  return {p + 1, n};
}

void EncodeRecordInto(const StoredResponse& r, char* out) {
  auto put = [&](std::string_view bytes) {
    std::memcpy(out, bytes.data(), bytes.size());
    out += bytes.size();
  };
  auto field = [&](std::string_view value) {
    char digits[24];
    auto [end, ec] = std::to_chars(digits, digits + sizeof digits, value.size());
    put(std::string_view(digits, static_cast<size_t>(end - digits)));
    put(":");
    put(value);
  };
  put(r.Compact ? kTag : kTagV2);
  field(r.ID);
  field(r.Owner);
  field(r.Model);
  field(Decimal(r.CreatedAt).view());
  field(r.Previous);
  field(r.Input);
  field(r.Response);
}

std::string EncodeRecord(const StoredResponse& r) {
  std::string out(EncodedSize(r), '\0');
  EncodeRecordInto(r, out.data());
  return out;
}

Result<StoredResponse> DecodeRecord(std::string_view in) {
  Error bad("stored response unreadable", ErrorKind::kProtocol);
  const int version = versionOf(in);
  if (version == 0) return bad;
  const bool v1 = version == 1;
  in.remove_prefix(kTag.size());
  StoredResponse r;
  r.Compact = version == 3;
  std::string created;
  if (!readField(in, r.ID) || !readField(in, r.Owner) || !readField(in, r.Model) ||
      !readField(in, created) || (!v1 && !readField(in, r.Previous)) || !readField(in, r.Input) ||
      !readField(in, r.Response) || !in.empty()) {
    return bad;
  }
  auto [end, ec] = std::from_chars(created.data(), created.data() + created.size(), r.CreatedAt);
  if (ec != std::errc() || end != created.data() + created.size()) return bad;
  return r;
}

}  // namespace tavrin::store
