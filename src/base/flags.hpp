// A command-line flag parser: one or two dashes, "-flag value" or
// "-flag=value" (booleans take a value only after "="), and its fault lines
// and usage text. It parses and describes; the caller decides what to print
// and which exit status to use. The syntax, the messages and the usage layout
// are those of Go's flag package, which the gateway's first users scripted
// against; the usage lines stay byte for byte.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.hpp"

namespace tavrin::base {

// How a parse ended.
enum class ParseOutcome {
  kOk,     // every flag was set; args holds the arguments after them
  kHelp,   // -h or -help was given and is not a defined flag: print the usage, exit 0
  kError,  // message holds the fault's line: print it and the usage, exit 2
};

struct FlagParseResult {
  ParseOutcome outcome = ParseOutcome::kOk;
  std::vector<std::string> args;  // kOk: the arguments that follow the flags
  std::string message;            // kError: e.g. "flag provided but not defined: -x"

  bool ok() const { return outcome == ParseOutcome::kOk; }
};

// A set of flags bound to caller-owned variables, which must outlive the set.
// Registering a flag stores its default into the variable; the default shown
// in the usage text is the one
// given at registration. A second name for the same variable (an alias) is
// simply another registration with the variable's current value as default.
class FlagSet {
 public:
  void BoolVar(bool* p, std::string_view name, bool value, std::string_view usage);
  // Integers take strconv.ParseInt(s, 0, 64) syntax; the usage text calls them "int".
  void IntVar(int64_t* p, std::string_view name, int64_t value, std::string_view usage);
  void StringVar(std::string* p, std::string_view name, std::string_view value,
                 std::string_view usage);

  // Parses the arguments that follow the program name. Parsing stops at the
  // first argument that is not a flag ("-" is not one) and after "--". Flags
  // set before a fault keep their values. A name registered twice, or one
  // that cannot be given (a leading "-", an "="), makes every parse fail.
  FlagParseResult Parse(const std::vector<std::string>& args);

  // The usage text: "Usage of <program>:\n" ("Usage:\n" for an empty name)
  // followed by Defaults().
  std::string Usage(std::string_view programName) const;
  // One entry per flag, sorted by name: the name and its value's word on one
  // line, the usage (and a default that is not the zero value) on the next.
  std::string Defaults() const;

 private:
  using Target = std::variant<bool*, int64_t*, std::string*>;
  struct Flag {
    Target target;
    std::string usage;
    std::string defValue;  // the default as text, as the usage shows it
  };

  void define(Target target, std::string_view name, std::string defValue, std::string_view usage);
  // Sets f from text, giving the cause ("parse error", "value out of range") on failure.
  static Status set(const Flag& f, std::string_view value);

  std::map<std::string, Flag, std::less<>> flags_;  // sorted by name, as the usage lists them
  std::optional<std::string> defineError_;
};

// An integer flag value: optional sign; 0x/0X hexadecimal, 0o/0O and a bare
// leading 0 octal, 0b/0B binary, decimal otherwise; underscores only between
// digits (or after a base prefix). Errors are "parse error" or "value out of
// range", the causes the fault line names.
Result<int64_t> ParseGoInt(std::string_view s);

// A boolean flag value: 1, t, T, TRUE, true, True, 0, f, F, FALSE, false, False.
Result<bool> ParseGoBool(std::string_view s);

}  // namespace tavrin::base
