#include "upstream/event_stream.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace tavrin::upstream {
namespace {

std::vector<std::string> sortLines(std::string_view body, size_t pieceSize) {
  EventStreamReader reader;
  std::vector<std::string> got;
  for (size_t i = 0; i < body.size(); i += pieceSize) {
    reader.Feed(body.substr(i, pieceSize), [&](const EventLine& ev) {
      got.push_back(std::string(ev.event) + "|" + std::string(ev.data));
    });
  }
  return got;
}

TEST(EventStreamReader, SortsLinesWhateverThePieces) {
  const std::string body =
      "data: before\n"
      "event: generating\n"
      "data: [1]\r\n"
      "\n"
      ": comment\n"
      "event:error\n"  // no blank after the colon: ignored
      "data:[2]\n"     // likewise
      "id: 7\n"
      "event:  error\n"  // two blanks: the name has a leading blank
      "data: [3]\n"
      "\xC2\xA0"
      "event: error\xE2\x80\xA8\n"  // Unicode white space trimmed
      "data: \"x\"   \n"
      "event: complete\n"
      "data: [4]";  // no final line feed: dropped
  const std::vector<std::string> want = {
      "|before",
      "generating|[1]",
      " error|[3]",
      "error|\"x\"",
  };
  // Sizes run from single bytes to the whole body, so cuts also fall inside "\r\n" and inside the
  // three bytes of U+2028.
  for (size_t piece = 1; piece <= body.size(); ++piece) {
    EXPECT_EQ(sortLines(body, piece), want) << "piece size " << piece;
  }
}

// Data lines compared with the one before as their bytes arrive: every
// stream, cut at every byte and in pieces of every size, gives its lines
// whole, each with how it compares with the data line before it (when it
// was compared) exactly as comparing the two whole lines says.
TEST(EventStreamReader, ComparesEachDataLineWithTheOneBefore) {
  struct Case {
    const char* what;
    std::string body;
    // The data; "*" before one compared with none, "~" after one not kept.
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"growing",
       "data: [\"ab\"]\ndata: [\"abc\"]\ndata: [\"abcd\"]\n",
       {"*[\"ab\"]", "[\"abc\"]", "[\"abcd\"]"}},
      {"a change in the middle",
       "data: [\"abcdef\"]\ndata: [\"abXdef\"]\n",
       {"*[\"abcdef\"]", "[\"abXdef\"]"}},
      {"shrinking, then growing",
       "data: abcdef\ndata: abc\ndata: abcdefgh\n",
       {"*abcdef", "abc", "abcdefgh"}},
      {"the same again, CRLF", "data: abc\r\ndata: abc\r\ndata: abc\n", {"*abc", "abc", "abc"}},
      {"a changed start", "data: abc\ndata: xbc\n", {"*abc", "xbc"}},
      // The same up to the blank, which the trimming takes off.
      {"trimmed into the same part", "data: ab cd\ndata: ab \n", {"*ab cd", "ab"}},
      {"white space alone is no data line", "data: abc\ndata:   \r\ndata: abd\n", {"*abc", "abd"}},
      {"other lines between", "data: abc\nevent: x\n: note\n\ndata: abcd\n", {"*abc", "abcd"}},
      {"a data line that does not begin its line",
       "data: abc\n\tdata: abc\ndata: abc\n",
       {"*abc", "abc~", "*abc"}},
      {"no blank after the colon", "data: abc\ndata:abc\ndata: abd\n", {"*abc", "abd"}},
      {"a last line without its line feed", "data: abc\ndata: abcd", {"*abc"}},
  };
  for (const auto& c : cases) {
    const std::string_view body(c.body);
    // Two pieces cut at `cut`, then pieces of `size` bytes.
    for (size_t cut = 0, size = 1; size <= body.size(); cut <= body.size() ? ++cut : ++size) {
      std::vector<std::string_view> pieces;
      if (cut <= body.size()) {
        pieces = {body.substr(0, cut), body.substr(cut)};
      } else {
        for (size_t i = 0; i < body.size(); i += size) pieces.push_back(body.substr(i, size));
      }
      EventStreamReader reader;
      std::vector<std::string> got;
      std::string latest;
      for (std::string_view piece : pieces) {
        reader.Feed(piece, [&](const EventLine& ev) {
          std::string tag = ev.since.known ? "" : "*";
          const SinceLast want = CompareLines(latest, ev.data);
          if (ev.since.known && (ev.since.same != want.same || ev.since.before != want.before)) {
            tag = "(compared wrongly)";
          }
          got.push_back(tag + std::string(ev.data) + (ev.kept ? "" : "~"));
          latest = ev.data;
        });
      }
      EXPECT_EQ(got, c.want) << c.what << ", cut at " << cut << ", pieces of " << size;
    }
  }
}

// An endless line, a data line or another, ends the reading.
TEST(EventStreamReader, EndlessLineIsCutOff) {
  for (std::string_view start : {"", "data: "}) {
    EventStreamReader reader;
    std::string chunk(1 << 20, 'x');
    int calls = 0;
    reader.Feed(start, [&](const EventLine&) { ++calls; });
    for (size_t sent = 0; sent <= EventStreamReader::kMaxLine; sent += chunk.size()) {
      reader.Feed(chunk, [&](const EventLine&) { ++calls; });
    }
    EXPECT_TRUE(reader.Overflowed()) << start;
    reader.Feed("\ndata: late\n", [&](const EventLine&) { ++calls; });
    EXPECT_EQ(calls, 0) << start;
  }
}

}  // namespace
}  // namespace tavrin::upstream
