#include "base/flags.hpp"

#include <limits>

#include "base/text.hpp"

namespace tavrin::base {
namespace {

// The causes a fault line gives for a value that does not parse.
constexpr std::string_view kParseError = "parse error";
constexpr std::string_view kRangeError = "value out of range";

// ASCII letter folded to lower case the way strconv does it (c | 0x20).
constexpr unsigned char lowerByte(unsigned char c) { return c | ('x' - 'X'); }

// strconv's underscoreOK: underscores only between digits, or between a base
// prefix and a digit ("0x_1f", "1_000", "0_7"), never first or last.
bool underscoreOK(std::string_view s) {
  char saw = '^';  // ^ start, 0 digit or prefix, _ underscore, ! anything else
  size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0') {
    unsigned char b = lowerByte(static_cast<unsigned char>(s[1]));
    if (b == 'b' || b == 'o' || b == 'x') {
      i = 2;
      saw = '0';
      hex = b == 'x';
    }
  }
  for (; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if ((c >= '0' && c <= '9') || (hex && lowerByte(c) >= 'a' && lowerByte(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

// strconv.ParseUint(s, 0, 64) without the sign. A range error is reported at
// the first digit that overflows, before later bytes are looked at, as Go does.
Result<uint64_t> parseUint(std::string_view s) {
  if (s.empty()) return Error(std::string(kParseError));
  const std::string_view s0 = s;
  uint64_t base = 10;
  if (s[0] == '0') {
    unsigned char b = s.size() >= 3 ? lowerByte(static_cast<unsigned char>(s[1])) : 0;
    if (b == 'b') {
      base = 2;
      s.remove_prefix(2);
    } else if (b == 'o') {
      base = 8;
      s.remove_prefix(2);
    } else if (b == 'x') {
      base = 16;
      s.remove_prefix(2);
    } else {
      base = 8;
      s.remove_prefix(1);
    }
  }
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  const uint64_t cutoff = kMax / base + 1;  // smallest n for which n*base overflows
  bool underscores = false;
  uint64_t n = 0;
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    uint64_t d;
    if (c == '_') {
      underscores = true;
      continue;
    } else if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (lowerByte(c) >= 'a' && lowerByte(c) <= 'z') {
      d = lowerByte(c) - 'a' + 10;
    } else {
      return Error(std::string(kParseError));
    }
    if (d >= base) return Error(std::string(kParseError));
    if (n >= cutoff) return Error(std::string(kRangeError));
    n *= base;
    uint64_t n1 = n + d;
    if (n1 < n) return Error(std::string(kRangeError));
    n = n1;
  }
  if (underscores && !underscoreOK(s0)) return Error(std::string(kParseError));
  return n;
}

// The prefix and help text of one PrintDefaults entry: a back-quoted word in
// the help names the value (and loses its quotes); otherwise the kind does.
std::pair<std::string, std::string> unquoteUsage(std::string_view usage, std::string kindName) {
  size_t open = usage.find('`');
  if (open != std::string_view::npos) {
    size_t close = usage.find('`', open + 1);
    if (close != std::string_view::npos) {
      std::string name(usage.substr(open + 1, close - open - 1));
      std::string text(usage.substr(0, open));
      text += name;
      text += usage.substr(close + 1);
      return {name, text};
    }
  }
  return {std::move(kindName), std::string(usage)};
}

}  // namespace

Result<int64_t> ParseGoInt(std::string_view s) {
  if (s.empty()) return Error(std::string(kParseError));
  bool neg = false;
  std::string_view digits = s;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    digits.remove_prefix(1);
  }
  Result<uint64_t> un = parseUint(digits);
  if (!un.ok() && un.error().Message() == kParseError) return un.error();
  // A range error from parseUint stands for the largest value, as in Go.
  uint64_t u = un.ok() ? *un : std::numeric_limits<uint64_t>::max();
  constexpr uint64_t kCutoff = uint64_t{1} << 63;
  if (!neg && u >= kCutoff) return Error(std::string(kRangeError));
  if (neg && u > kCutoff) return Error(std::string(kRangeError));
  if (neg) return static_cast<int64_t>(~u + 1);  // two's complement; -2^63 maps to itself
  return static_cast<int64_t>(u);
}

Result<bool> ParseGoBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") {
    return false;
  }
  return Error(std::string(kParseError));
}

void FlagSet::BoolVar(bool* p, std::string_view name, bool value, std::string_view usage) {
  *p = value;
  define(p, name, value ? "true" : "false", usage);
}

void FlagSet::IntVar(int64_t* p, std::string_view name, int64_t value, std::string_view usage) {
  *p = value;
  define(p, name, std::to_string(value), usage);
}

void FlagSet::StringVar(std::string* p, std::string_view name, std::string_view value,
                        std::string_view usage) {
  *p = std::string(value);
  define(p, name, std::string(value), usage);
}

void FlagSet::define(Target target, std::string_view name, std::string defValue,
                     std::string_view usage) {
  // Go panics on these; here they poison the set so that Parse reports them.
  std::optional<std::string> fault;
  if (HasPrefix(name, "-")) {
    fault = "flag " + Quote(name) + " begins with -";
  } else if (name.find('=') != std::string_view::npos) {
    fault = "flag " + Quote(name) + " contains =";
  } else if (flags_.find(name) != flags_.end()) {
    fault = "flag redefined: " + std::string(name);
  }
  if (fault) {
    if (!defineError_) defineError_ = std::move(fault);
    return;
  }
  flags_.emplace(std::string(name), Flag{target, std::string(usage), std::move(defValue)});
}

Status FlagSet::set(const Flag& f, std::string_view value) {
  if (auto p = std::get_if<bool*>(&f.target)) {
    Result<bool> b = ParseGoBool(value);
    if (!b.ok()) return b.error();
    **p = *b;
  } else if (auto p = std::get_if<int64_t*>(&f.target)) {
    Result<int64_t> n = ParseGoInt(value);
    if (!n.ok()) return n.error();
    **p = *n;
  } else {
    *std::get<std::string*>(f.target) = std::string(value);
  }
  return Status::Ok();
}

FlagParseResult FlagSet::Parse(const std::vector<std::string>& args) {
  auto fail = [](std::string message) {
    return FlagParseResult{ParseOutcome::kError, {}, std::move(message)};
  };
  if (defineError_) return fail(*defineError_);
  size_t i = 0;
  while (i < args.size()) {
    const std::string& s = args[i];
    if (s.size() < 2 || s[0] != '-') break;  // a non-flag, "-" included, ends the flags
    size_t minuses = 1;
    if (s[1] == '-') {
      minuses = 2;
      if (s.size() == 2) {  // "--" ends the flags and is consumed
        ++i;
        break;
      }
    }
    std::string_view name = std::string_view(s).substr(minuses);
    if (name.empty() || name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + s);
    ++i;

    bool hasValue = false;
    std::string_view value;
    if (size_t eq = name.find('=', 1); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      hasValue = true;
    }

    auto it = flags_.find(name);
    if (it == flags_.end()) {
      if (name == "help" || name == "h") return FlagParseResult{ParseOutcome::kHelp, {}, {}};
      return fail("flag provided but not defined: -" + std::string(name));
    }
    const Flag& f = it->second;

    if (std::holds_alternative<bool*>(f.target)) {
      // A boolean takes its value only after "="; alone it means true.
      Status st = set(f, hasValue ? value : std::string_view("true"));
      if (!st.ok()) {
        return fail("invalid boolean value " + Quote(value) + " for -" + std::string(name) + ": " +
                    st.error().Message());
      }
      continue;
    }
    if (!hasValue && i < args.size()) {
      value = args[i++];
      hasValue = true;
    }
    if (!hasValue) return fail("flag needs an argument: -" + std::string(name));
    if (Status st = set(f, value); !st.ok()) {
      return fail("invalid value " + Quote(value) + " for flag -" + std::string(name) + ": " +
                  st.error().Message());
    }
  }
  return FlagParseResult{
      ParseOutcome::kOk, {args.begin() + static_cast<std::ptrdiff_t>(i), args.end()}, {}};
}

std::string FlagSet::Defaults() const {
  std::string out;
  for (const auto& [name, f] : flags_) {
    std::string kindName = "value";
    std::string_view zero;
    if (std::holds_alternative<bool*>(f.target)) {
      kindName = "";
      zero = "false";
    } else if (std::holds_alternative<int64_t*>(f.target)) {
      kindName = "int";
      zero = "0";
    } else {
      kindName = "string";
    }
    auto [valueName, usage] = unquoteUsage(f.usage, std::move(kindName));

    std::string line = "  -" + name;  // two blanks before the dash
    if (!valueName.empty()) line += " " + valueName;
    // Go keeps one-letter booleans on one line; four blanks before the tab
    // align for both 4- and 8-column tab stops.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    for (char c : usage) {
      if (c == '\n') {
        line += "\n    \t";
      } else {
        line += c;
      }
    }
    if (f.defValue != zero) {
      line += " (default ";
      line += std::holds_alternative<std::string*>(f.target) ? Quote(f.defValue) : f.defValue;
      line += ")";
    }
    out += line;
    out += '\n';
  }
  return out;
}

std::string FlagSet::Usage(std::string_view programName) const {
  std::string head =
      programName.empty() ? "Usage:\n" : "Usage of " + std::string(programName) + ":\n";
  return head + Defaults();
}

}  // namespace tavrin::base
