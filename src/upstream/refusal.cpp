#include "upstream/refusal.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <ctime>
#include <string>

namespace tavrin::upstream {
namespace {

// A time named by a peer is taken up to a day: longer is no plan to come
// back, and the bound keeps the arithmetic far from overflow.
constexpr int64_t kMaxSeconds = 24 * 60 * 60;

std::string lowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The digits at s[i...], as a number (capped); i moves past them. Nothing
// when there is no digit.
std::optional<int64_t> readNumber(std::string_view s, size_t& i) {
  size_t start = i;
  int64_t n = 0;
  while (i < s.size() && isDigit(s[i])) {
    if (n <= kMaxSeconds) n = n * 10 + (s[i] - '0');
    ++i;
  }
  if (i == start) return std::nullopt;
  return n;
}

// The time at the start of s: "H:MM:SS", "M:SS", or a number with an
// optional unit (seconds when none).
std::optional<int64_t> readDuration(std::string_view s) {
  size_t i = 0;
  auto first = readNumber(s, i);
  if (!first) return std::nullopt;
  if (i < s.size() && s[i] == ':') {
    int64_t total = *first;
    int parts = 1;
    while (i < s.size() && s[i] == ':' && parts < 3) {
      ++i;
      auto next = readNumber(s, i);
      if (!next) return std::nullopt;
      total = total * 60 + *next;
      ++parts;
    }
    return total;
  }
  while (i < s.size() && s[i] == ' ') ++i;
  std::string_view unit = s.substr(i);
  auto starts = [&](std::string_view w) { return unit.substr(0, w.size()) == w; };
  if (starts("h")) return *first * 3600;
  if (starts("m") && !starts("ms")) return *first * 60;
  return *first;
}

// The time after the first of the phrases that announce one.
std::optional<int64_t> namedTime(std::string_view lower) {
  static constexpr std::array<std::string_view, 4> kPhrases = {"retry in ", "try again in ",
                                                               "retry after ", "available in "};
  for (std::string_view phrase : kPhrases) {
    size_t at = lower.find(phrase);
    if (at == std::string_view::npos) continue;
    if (auto d = readDuration(lower.substr(at + phrase.size()))) return d;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::chrono::seconds> ParseRetryAfter(std::string_view value,
                                                    std::chrono::system_clock::time_point now) {
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  if (value.empty()) return std::nullopt;
  if (value.find_first_not_of("0123456789") == std::string_view::npos) {
    size_t i = 0;
    auto n = readNumber(value, i);
    return std::chrono::seconds(std::min(*n, kMaxSeconds));
  }
  // IMF-fixdate, the form every sender must use: "Sun, 06 Nov 1994 08:49:37 GMT".
  std::tm tm{};
  std::string text(value);
  const char* end = strptime(text.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  if (end == nullptr || *end != '\0') return std::nullopt;
  auto at = std::chrono::system_clock::from_time_t(timegm(&tm));
  auto left = std::chrono::ceil<std::chrono::seconds>(at - now);
  return std::chrono::seconds(std::clamp<int64_t>(left.count(), 0, kMaxSeconds));
}

std::optional<Refusal> ReadRefusal(std::string_view text) {
  std::string lower = lowerAscii(text);
  auto has = [&](std::string_view w) { return lower.find(w) != std::string::npos; };
  bool quota = has("quota") && (has("exceed") || has("exhaust") || has("left") || has("reached") ||
                                has("ran out") || has("used up"));
  bool queueFull = has("queue is full") || has("queue full");
  if (!quota && !queueFull) return std::nullopt;
  Refusal r;
  if (auto t = namedTime(lower)) r.retryAfter = std::chrono::seconds(std::min(*t, kMaxSeconds));
  return r;
}

}  // namespace tavrin::upstream
