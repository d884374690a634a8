#include "base/uuid.hpp"

#include <sys/random.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "base/hex.hpp"

namespace tavrin::base {

namespace {

// Fills out with bytes of the system's secure random source. Each thread
// draws them in batches: one getrandom call serves sixteen identifiers.
void randomBytes(uint8_t* out, size_t n) {
  thread_local std::array<uint8_t, 256> pool{};
  thread_local size_t left = 0;
  while (n > 0) {
    if (left == 0) {
      size_t got = 0;
      while (got < pool.size()) {
        ssize_t r = getrandom(pool.data() + got, pool.size() - got, 0);
        if (r < 0) {
          if (errno == EINTR) continue;
          // Without a secure random source no identifier can be trusted to be unique.
          std::abort();
        }
        got += static_cast<size_t>(r);
      }
      left = pool.size();
    }
    size_t take = std::min(n, left);
    uint8_t* from = pool.data() + (pool.size() - left);
    std::memcpy(out, from, take);
    std::memset(from, 0, take);  // a byte handed out is not kept
    out += take;
    n -= take;
    left -= take;
  }
}

}  // namespace

std::string GenerateUUID() {
  std::array<uint8_t, 16> b{};
  randomBytes(b.data(), b.size());
  b[6] = (b[6] & 0x0F) | 0x40;
  b[8] = (b[8] & 0x3F) | 0x80;
  std::string out(36, '-');
  char* p = out.data();
  for (size_t i = 0; i < b.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) ++p;  // past a dash
    *p++ = HexDigit(b[i] >> 4);
    *p++ = HexDigit(b[i] & 15);
  }
  return out;
}

std::string RandomHex(size_t n) {
  std::string out(2 * n, '0');
  uint8_t b[32];
  for (size_t done = 0; done < n;) {
    size_t take = std::min(n - done, sizeof b);
    randomBytes(b, take);
    for (size_t i = 0; i < take; ++i) {
      out[2 * (done + i)] = HexDigit(b[i] >> 4);
      out[2 * (done + i) + 1] = HexDigit(b[i] & 15);
    }
    done += take;
  }
  return out;
}

}  // namespace tavrin::base
