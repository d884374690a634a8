#include "gateway/body_memory.hpp"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <string>

namespace tavrin::gateway {
namespace {

// Measured per byte of body (see the header): the peak growth of resident
// memory while a chat is served, plain text, and the extra of an object and
// of a separator.
constexpr uint64_t kPerByte = 3;
constexpr uint64_t kPerObject = 500;
constexpr uint64_t kPerSeparator = 24;

// cgroup v2's limit of the group the process runs in: "max" or a number of
// bytes; 0 when there is none or it cannot be read.
uint64_t groupMemoryLimit() {
  std::ifstream in("/sys/fs/cgroup/memory.max");
  std::string text;
  if (!(in >> text)) return 0;
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  return ec == std::errc() && end == text.data() + text.size() ? v : 0;
}

}  // namespace

uint64_t RequestBodyCost(std::string_view piece) {
  uint64_t objects = 0, separators = 0;
  for (char c : piece) {
    objects += static_cast<uint64_t>(c == '{');
    separators += static_cast<uint64_t>(c == ',');
  }
  return kPerByte * piece.size() + kPerObject * objects + kPerSeparator * separators;
}

uint64_t DefaultBodyMemoryFor(uint64_t physical, uint64_t groupLimit) {
  uint64_t total = physical;
  if (groupLimit != 0) total = total == 0 ? groupLimit : std::min(total, groupLimit);
  // A machine that says nothing of its memory keeps the fixed default of 1 GiB.
  if (total == 0) return uint64_t{1} << 30;
  return total / 2;
}

uint64_t DefaultBodyMemory() {
  long pages = ::sysconf(_SC_PHYS_PAGES);
  long pageSize = ::sysconf(_SC_PAGE_SIZE);
  uint64_t physical = pages > 0 && pageSize > 0
                          ? static_cast<uint64_t>(pages) * static_cast<uint64_t>(pageSize)
                          : 0;
  return DefaultBodyMemoryFor(physical, groupMemoryLimit());
}

}  // namespace tavrin::gateway
