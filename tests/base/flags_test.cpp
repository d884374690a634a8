#include "base/flags.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/text.hpp"

namespace tavrin::base {
namespace {

using ::testing::ElementsAreArray;

// A small set with one flag of each kind, an alias and a one-letter boolean.
struct Sample {
  bool verbose = false, v = false;
  int64_t n = 0;
  std::string name;
  FlagSet fs;

  Sample() {
    fs.BoolVar(&verbose, "verbose", true, "Talk more");
    fs.BoolVar(&verbose, "chatty", verbose, "Alias for -verbose");
    fs.BoolVar(&v, "v", false, "One letter");
    fs.IntVar(&n, "n", 7, "A number");
    fs.StringVar(&name, "name", "dflt", "A name");
  }
};

TEST(FlagSet, ParsesGoSyntax) {
  struct Case {
    std::vector<std::string> args;
    ParseOutcome outcome;
    std::string message;            // kError only
    std::vector<std::string> rest;  // kOk only
    bool verbose = true;
    int64_t n = 7;
    std::string name = "dflt";
  } cases[] = {
      {{}, ParseOutcome::kOk, "", {}},
      {{"-n", "5", "--name=x", "a", "-n", "9"},
       ParseOutcome::kOk,
       "",
       {"a", "-n", "9"},
       true,
       5,
       "x"},
      {{"--n=0x1F", "-name", "-n"}, ParseOutcome::kOk, "", {}, true, 31, "-n"},  // a value may look
                                                                                 // like a flag
      {{"-name="}, ParseOutcome::kOk, "", {}, true, 7, ""},
      {{"-name=a=b"}, ParseOutcome::kOk, "", {}, true, 7, "a=b"},  // first '=' splits
      // A boolean takes a value only after '='; the next argument ends the flags.
      {{"-verbose", "false", "-n", "1"}, ParseOutcome::kOk, "", {"false", "-n", "1"}},
      {{"-verbose=false"}, ParseOutcome::kOk, "", {}, false},
      {{"-verbose=0", "-chatty"}, ParseOutcome::kOk, "", {}, true},  // last name wins
      {{"-chatty=F"}, ParseOutcome::kOk, "", {}, false},
      {{"--", "-n", "1"}, ParseOutcome::kOk, "", {"-n", "1"}},
      {{"-", "-n", "1"}, ParseOutcome::kOk, "", {"-", "-n", "1"}},  // a lone dash is not a flag
      {{"x", "-bogus"}, ParseOutcome::kOk, "", {"x", "-bogus"}},
      {{"-h"}, ParseOutcome::kHelp, "", {}},
      {{"--help", "-bogus"}, ParseOutcome::kHelp, "", {}},
      {{"-help=1"}, ParseOutcome::kHelp, "", {}},
      {{"-n", "3", "-h"}, ParseOutcome::kHelp, "", {}},
      {{"-bogus"}, ParseOutcome::kError, "flag provided but not defined: -bogus", {}},
      {{"--bogus=1"}, ParseOutcome::kError, "flag provided but not defined: -bogus", {}},
      {{"---n"}, ParseOutcome::kError, "bad flag syntax: ---n", {}},
      {{"-=x"}, ParseOutcome::kError, "bad flag syntax: -=x", {}},
      {{"--=x"}, ParseOutcome::kError, "bad flag syntax: --=x", {}},
      {{"-n"}, ParseOutcome::kError, "flag needs an argument: -n", {}},
      {{"-name"}, ParseOutcome::kError, "flag needs an argument: -name", {}},
      {{"-n", "abc"}, ParseOutcome::kError, "invalid value \"abc\" for flag -n: parse error", {}},
      {{"-n=9223372036854775808"},
       ParseOutcome::kError,
       "invalid value \"9223372036854775808\" for flag -n: value out of range",
       {}},
      {{"-n="}, ParseOutcome::kError, "invalid value \"\" for flag -n: parse error", {}},
      {{"-verbose=yes"},
       ParseOutcome::kError,
       "invalid boolean value \"yes\" for -verbose: parse error",
       {}},
      {{"-verbose="},
       ParseOutcome::kError,
       "invalid boolean value \"\" for -verbose: parse error",
       {}},
      {{"-verbose=\t"},
       ParseOutcome::kError,
       "invalid boolean value \"\\t\" for -verbose: parse error",
       {}},
  };
  for (const auto& c : cases) {
    std::string label;
    for (const auto& a : c.args) label += Quote(a) + " ";
    Sample s;
    FlagParseResult r = s.fs.Parse(c.args);
    EXPECT_EQ(r.outcome, c.outcome) << label;
    EXPECT_EQ(r.message, c.message) << label;
    if (c.outcome != ParseOutcome::kOk) continue;
    EXPECT_THAT(r.args, ElementsAreArray(c.rest)) << label;
    EXPECT_EQ(s.verbose, c.verbose) << label;
    EXPECT_EQ(s.n, c.n) << label;
    EXPECT_EQ(s.name, c.name) << label;
  }
}

TEST(FlagSet, ValuesSetBeforeAFaultStay) {
  // As in Go, flags before the faulty one have already been set.
  Sample s;
  EXPECT_EQ(s.fs.Parse({"-n", "2", "-bogus", "-n", "3"}).outcome, ParseOutcome::kError);
  EXPECT_EQ(s.n, 2);
}

TEST(FlagSet, UsageMatchesGoPrintDefaults) {
  Sample s;
  s.fs.StringVar(&s.name, "empty", "", "Help\nover two lines");
  s.fs.StringVar(&s.name, "quoted", "a\"b", "Read `file` first");
  s.fs.IntVar(&s.n, "zero", 0, "Zero is not shown");
  s.fs.BoolVar(&s.v, "x", true, "");
  EXPECT_EQ(s.fs.Usage("prog"),
            "Usage of prog:\n"
            "  -chatty\n"
            "    \tAlias for -verbose (default true)\n"
            "  -empty string\n"
            "    \tHelp\n"
            "    \tover two lines\n"
            "  -n int\n"
            "    \tA number (default 7)\n"
            "  -name string\n"
            "    \tA name (default \"dflt\")\n"
            "  -quoted file\n"
            "    \tRead file first (default \"a\\\"b\")\n"
            "  -v\tOne letter\n"
            "  -verbose\n"
            "    \tTalk more (default true)\n"
            "  -x\t (default true)\n"
            "  -zero int\n"
            "    \tZero is not shown\n");
  EXPECT_EQ(FlagSet().Usage(""), "Usage:\n");
}

TEST(FlagSet, BadDefinitionsFailEveryParse) {
  struct Case {
    std::string name, message;
  } cases[] = {
      {"n", "flag redefined: n"},
      {"-dash", "flag \"-dash\" begins with -"},
      {"a=b", "flag \"a=b\" contains ="},
  };
  for (const auto& c : cases) {
    Sample s;
    int64_t other = 0;
    s.fs.IntVar(&other, c.name, 1, "");
    FlagParseResult r = s.fs.Parse({});
    EXPECT_EQ(r.outcome, ParseOutcome::kError) << c.name;
    EXPECT_EQ(r.message, c.message);
  }
}

TEST(ParseGoInt, FollowsStrconvParseIntBaseZero) {
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  struct Case {
    std::string in;
    int64_t want;
    std::string err;  // "" for success
  } cases[] = {
      {"0", 0, ""},
      {"-0", 0, ""},
      {"+12", 12, ""},
      {"-12", -12, ""},
      {"0x1f", 31, ""},
      {"0X1F", 31, ""},
      {"-0x10", -16, ""},
      {"017", 15, ""},  // a bare leading zero means octal
      {"0o17", 15, ""},
      {"0O17", 15, ""},
      {"0b101", 5, ""},
      {"0B101", 5, ""},
      {"1_000", 1000, ""},  // underscores between digits, even in decimal
      {"0x_1F", 31, ""},    // ... or right after a base prefix
      {"0_7", 7, ""},
      {"9223372036854775807", kMax, ""},
      {"-9223372036854775808", kMin, ""},
      {"0x7fffffffffffffff", kMax, ""},
      {"", 0, "parse error"},
      {"+", 0, "parse error"},
      {"-", 0, "parse error"},
      {"--1", 0, "parse error"},
      {"+-1", 0, "parse error"},
      {" 1", 0, "parse error"},
      {"1 ", 0, "parse error"},
      {"0x", 0, "parse error"},  // too short for a prefix: octal "x"
      {"0b", 0, "parse error"},
      {"08", 0, "parse error"},
      {"0b102", 0, "parse error"},
      {"0xg", 0, "parse error"},
      {"1.5", 0, "parse error"},
      {"_1", 0, "parse error"},
      {"1_", 0, "parse error"},
      {"1__0", 0, "parse error"},
      {"_0x1", 0, "parse error"},
      {"0x__1", 0, "parse error"},
      {"0x1_", 0, "parse error"},
      {"\xEF\xBC\x91", 0, "parse error"},  // FULLWIDTH DIGIT ONE
      {"9223372036854775808", 0, "value out of range"},
      {"-9223372036854775809", 0, "value out of range"},
      {"18446744073709551616", 0, "value out of range"},
      {"0x10000000000000000", 0, "value out of range"},
      {"99999999999999999999x", 0, "value out of range"},  // overflow is seen before the 'x'
  };
  for (const auto& c : cases) {
    Result<int64_t> r = ParseGoInt(c.in);
    if (c.err.empty()) {
      ASSERT_TRUE(r.ok()) << Quote(c.in) << ": " << r.error().Message();
      EXPECT_EQ(*r, c.want) << Quote(c.in);
    } else {
      ASSERT_FALSE(r.ok()) << Quote(c.in) << " gave " << *r;
      EXPECT_EQ(r.error().Message(), c.err) << Quote(c.in);
    }
  }
}

TEST(ParseGoBool, AcceptsStrconvSpellingsOnly) {
  for (const char* s : {"1", "t", "T", "true", "TRUE", "True"}) EXPECT_TRUE(*ParseGoBool(s)) << s;
  for (const char* s : {"0", "f", "F", "false", "FALSE", "False"})
    EXPECT_FALSE(*ParseGoBool(s)) << s;
  for (const char* s : {"", "yes", "tRUE", "on", " true", "2"}) {
    Result<bool> r = ParseGoBool(s);
    ASSERT_FALSE(r.ok()) << s;
    EXPECT_EQ(r.error().Message(), "parse error");
  }
}

}  // namespace
}  // namespace tavrin::base
