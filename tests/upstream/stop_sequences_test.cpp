// The cut at the request's stop sequences names the sequence it found, whole
// and while the content streams, split at every byte.
#include "upstream/stop_sequences.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tavrin::upstream {
namespace {

TEST(StopSequencesTest, TheCutNamesItsSequence) {
  struct Case {
    const char* content;
    std::vector<std::string> stops;
    const char* cut;
    const char* sequence;  // "" when none was found
  } cases[] = {
      {"one two STOP three", {"STOP"}, "one two ", "STOP"},
      {"no stop here", {"STOP"}, "no stop here", ""},
      {"a END b STOP", {"STOP", "END"}, "a ", "END"},  // the earliest place wins
      // Two begin at the same place: the shorter, completed first.
      {"x abc", {"abc", "ab"}, "x ", "ab"},
      {"x abc", {"ab", "abc"}, "x ", "ab"},
      // One begins earlier: it wins, though another completed before it.
      {"abcd", {"abcd", "bc"}, "", "abcd"},
      {"abcd", {"bcd", "abcd"}, "", "abcd"},
      {"xx ab", {"ab", "ab"}, "xx ", "ab"},
      {"END at once", {"", "END"}, "", "END"},
  };
  for (const auto& c : cases) {
    StopCut whole = CutAtStop(c.content, c.stops);
    EXPECT_EQ(whole.content, c.cut) << c.content;
    EXPECT_EQ(whole.found, *c.sequence != '\0') << c.content;
    EXPECT_EQ(whole.sequence, c.sequence) << c.content;
    std::string content(c.content);
    for (size_t at = 0; at <= content.size(); ++at) {
      StreamingStopCutter cutter(c.stops);
      std::string out;
      auto onContent = [&](std::string_view t) { out.append(t); };
      cutter.Feed(std::string_view(content).substr(0, at), onContent);
      cutter.Feed(std::string_view(content).substr(at), onContent);
      cutter.Finish(onContent);
      EXPECT_EQ(out, c.cut) << c.content << " split at " << at;
      EXPECT_EQ(cutter.Sequence(), c.sequence) << c.content << " split at " << at;
    }
  }
}

}  // namespace
}  // namespace tavrin::upstream
