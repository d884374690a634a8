/*
 * Checks that EventStreamReader pairs data lines with the event name in force, however the bytes
 * are cut, and that it gives up on a line that never ends. sortLines feeds a body in slices of a
 * chosen size and flattens what the callback gets to "event|data" strings, so that a whole run
 * compares as one vector.
 */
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

TEST(EventStreamReader, EndlessLineIsCutOff) {
  EventStreamReader reader;
  std::string chunk(1 << 20, 'x');
  int calls = 0;
  // The bound is inclusive, so the chunks add up to more than kMaxLine.
  for (size_t sent = 0; sent <= EventStreamReader::kMaxLine; sent += chunk.size()) {
    reader.Feed(chunk, [&](const EventLine&) { ++calls; });
  }
  EXPECT_TRUE(reader.Overflowed());
  // The line feed ends the endless line and a well-formed data line follows, yet nothing may be
  // reported: an overflow is final for this reader.
  reader.Feed("\ndata: late\n", [&](const EventLine&) { ++calls; });
  EXPECT_EQ(calls, 0);
}

}  // namespace
}  // namespace tavrin::upstream
