// Helpers of the fuzz targets: stating a property, and cutting an input into
// the pieces a stream reader is fed.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <vector>

namespace tavrin::fuzz {

// A broken property prints what broke and aborts; libFuzzer then keeps the
// input as a crash.
inline void Require(bool holds, const char* what) {
  if (holds) return;
  std::fprintf(stderr, "fuzz property broken: %s\n", what);
  std::abort();
}

inline std::string_view AsText(const uint8_t* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// An input read as a text and the pieces to feed it in. Byte 0 tells how many
// size bytes follow it (its low four bits: 0 to 15); the text is everything
// after them. The sizes, taken in turn and over again, cut the text into
// pieces; a size of 0 makes an empty piece. Without sizes the text is one piece.
struct Pieces {
  std::string_view text;
  std::vector<std::string_view> pieces;
};

inline Pieces SplitInput(std::string_view input) {
  Pieces out;
  if (input.empty()) return out;
  size_t count = static_cast<uint8_t>(input[0]) & 0x0f;
  if (count + 1 > input.size()) count = input.size() - 1;
  std::string_view sizes = input.substr(1, count);
  out.text = input.substr(1 + count);
  std::string_view rest = out.text;
  while (!rest.empty()) {
    size_t before = rest.size();
    for (size_t i = 0; i < sizes.size() && !rest.empty(); ++i) {
      size_t n = static_cast<uint8_t>(sizes[i]);
      if (n > rest.size()) n = rest.size();
      out.pieces.push_back(rest.substr(0, n));
      rest.remove_prefix(n);
    }
    if (rest.size() == before) {  // no sizes, or only zeros: the rest goes whole
      out.pieces.push_back(rest);
      rest = {};
    }
  }
  return out;
}

}  // namespace tavrin::fuzz
