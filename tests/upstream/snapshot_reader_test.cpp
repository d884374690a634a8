// The snapshot reader against the whole reading of every snapshot
// (parseAssistantText): streams of the Space's shape that grow, change in
// the middle, shrink, change an earlier message or their other outputs, and
// snapshots cut or spoilt at every byte of their text.
#include "upstream/snapshot_reader.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "support/gradio_wire.hpp"
#include "upstream/space_snapshot.hpp"

namespace tavrin::upstream {
namespace {

namespace gradio = testsupport::gradio;
namespace bj = boost::json;

// Reads every snapshot of a stream with one reader, told how each compares
// with the one before (exactly, and again with a `same` cut short by up to
// 64 bytes: a lower bound must do too), and each alone; both must agree, a
// snapshot without a text leaves the last one standing, and the bytes the
// reader calls unchanged are the text's before. Gives how many snapshots the
// reader read whole, of the exact run.
size_t expectSameReading(const std::vector<std::string>& stream) {
  size_t wholeReads = 0;
  for (bool exact : {true, false}) {
    std::mt19937 rng(3);
    SnapshotReader reader;
    std::string latest;
    for (size_t i = 0; i < stream.size(); ++i) {
      const std::string_view previous =
          i > 0 ? std::string_view(stream[i - 1]) : std::string_view();
      SinceLast since = CompareLines(previous, stream[i]);
      if (!exact) {
        since.same -= std::min<size_t>(since.same, rng() % 65);
        since.before = previous.substr(since.same);
      }
      since.known = i > 0;
      AssistantText want = parseAssistantText(stream[i]);
      EXPECT_EQ(reader.Read(stream[i], since), want.found) << "snapshot " << i << ": " << stream[i];
      if (want.found) {
        EXPECT_LE(reader.Unchanged(), std::min(latest.size(), want.text.size()))
            << "snapshot " << i;
        EXPECT_EQ(std::string_view(want.text).substr(0, reader.Unchanged()),
                  std::string_view(latest).substr(0, reader.Unchanged()))
            << "snapshot " << i << ": " << stream[i];
        latest = want.text;
      }
      EXPECT_EQ(reader.Text(), latest) << "snapshot " << i << ": " << stream[i];
      if (::testing::Test::HasFailure()) return 0;
    }
    if (exact) wholeReads = reader.WholeReads();
  }
  return wholeReads;
}

std::string snapshot(const std::string& question, const std::string& answer,
                     const bj::value& extra = "") {
  bj::array chat{gradio::ChatMessage("user", bj::string(question)),
                 gradio::ChatMessage("assistant", bj::string(answer))};
  return gradio::Outputs(chat, bj::array{extra, nullptr});
}

// Random text with what JSON escapes: quotes, backslashes, control
// characters, characters beyond ASCII and beyond the BMP (written as
// surrogate pairs).
std::string randomText(std::mt19937& rng, size_t n) {
  static const std::vector<std::string> kPieces = {"a",
                                                   "b",
                                                   " ",
                                                   "word ",
                                                   "\"",
                                                   "\\",
                                                   "\n",
                                                   "\t",
                                                   "\x01",
                                                   "/",
                                                   "\xc3\xa9",
                                                   "\xe2\x82\xac",
                                                   "\xf0\x9f\x98\x80",
                                                   "<think>",
                                                   "---",
                                                   "\\u00"};
  std::string s;
  while (s.size() < n) s += kPieces[rng() % kPieces.size()];
  return s;
}

TEST(SnapshotReader, GrowingAnswersAreReadWholeOnce) {
  std::mt19937 rng(7);
  for (size_t start : {0, 100, 10000}) {
    std::string answer = randomText(rng, start);
    std::vector<std::string> stream;
    for (int i = 0; i < 300; ++i) {
      answer += randomText(rng, rng() % 5);
      stream.push_back(snapshot("q?", answer));
    }
    EXPECT_EQ(expectSameReading(stream), 1u) << start;
  }
}

// A stream of snapshots with changes anywhere: in the middle of the text
// (before and after a mark), a text that shrinks, an earlier message
// changed, other outputs changed, the answer's message gone, content as a
// list of parts.
std::vector<std::string> changingStream(std::mt19937& rng) {
  std::string question = "q", answer = randomText(rng, rng() % 12000);
  std::vector<std::string> stream;
  for (int i = 0; i < 60; ++i) {
    switch (rng() % 9) {
      case 0:
        if (!answer.empty()) {
          size_t at = rng() % answer.size();
          answer = answer.substr(0, at) + randomText(rng, rng() % 8) + answer.substr(at);
        }
        break;
      case 1:
        answer.resize(answer.size() - std::min(answer.size(), size_t{rng() % 50}));
        break;
      case 2:
        question += randomText(rng, 3);
        break;
      case 3:
        stream.push_back(snapshot(question, answer, bj::string(randomText(rng, 4))));
        continue;
      case 4: {
        bj::array chat{gradio::ChatMessage("user", bj::string(question))};
        stream.push_back(gradio::Outputs(chat, bj::array{"", nullptr}));
        continue;
      }
      case 5: {
        bj::array parts{bj::string(answer), bj::object{{"type", "text"}, {"text", "!"}}};
        bj::array chat{gradio::ChatMessage("user", bj::string(question)),
                       gradio::ChatMessage("assistant", parts)};
        stream.push_back(gradio::Outputs(chat, bj::array{"", nullptr}));
        continue;
      }
      default:
        answer += randomText(rng, rng() % 6);
    }
    stream.push_back(snapshot(question, answer));
  }
  return stream;
}

TEST(SnapshotReader, ChangesAnywhereReadAsTheWholeReadingDoes) {
  std::mt19937 rng(8);
  for (int round = 0; round < 40; ++round) expectSameReading(changingStream(rng));
}

// The same streams as the Space sends them, with heartbeats between, in
// pieces of random sizes through the line reader, which tells the snapshot
// reader how each snapshot compares with the one before, as the answer
// reader does: every text is the whole reading's, and a growing stream is
// read whole once.
TEST(SnapshotReader, ThroughTheLineReaderAsTheWholeReadingDoes) {
  std::mt19937 rng(9);
  for (int round = 0; round < 40; ++round) {
    std::vector<std::string> stream = changingStream(rng);
    if (round % 4 == 0) {  // only growing
      stream.clear();
      std::string answer = randomText(rng, rng() % 5000);
      for (int i = 0; i < 60; ++i) stream.push_back(snapshot("q", answer += randomText(rng, 3)));
    }
    std::string body;
    for (const auto& s : stream) {
      body += "event: generating\r\ndata: " + s + "\r\n\r\n";
      if (round % 4 != 0 && rng() % 8 == 0) body += "event: heartbeat\ndata: null\n\n";
    }
    EventStreamReader lines;
    SnapshotReader reader;
    bool readLast = false;
    std::string latest;
    size_t events = 0;
    auto onData = [&](const EventLine& ev) {
      const bool known = readLast;
      readLast = ev.event != "heartbeat";
      if (!readLast) return;
      ASSERT_LT(events, stream.size());
      EXPECT_EQ(ev.data, stream[events]) << "round " << round << ", event " << events;
      AssistantText want = parseAssistantText(stream[events]);
      const bool found = known ? reader.Read(ev.data, ev.since) : reader.Read(ev.data);
      EXPECT_EQ(found, want.found) << "round " << round << ", event " << events;
      if (want.found) latest = want.text;
      EXPECT_EQ(reader.Text(), latest) << "round " << round << ", event " << events;
      ++events;
    };
    for (size_t at = 0; at < body.size();) {
      const size_t n = 1 + rng() % (rng() % 2 ? 16 : 20000);
      lines.Feed(std::string_view(body).substr(at, n), onData);
      at += n;
    }
    EXPECT_EQ(events, stream.size()) << "round " << round;
    if (round % 4 == 0) {
      EXPECT_EQ(reader.WholeReads(), 1u) << "round " << round;
    }
    if (::testing::Test::HasFailure()) break;
  }
}

// A grown snapshot whose new text bytes (as the Space writes them) are cut
// at every byte, or have a byte put in at every place: cut escapes and
// characters, quotes, lone surrogates, bad UTF-8, the text's string ended early.
TEST(SnapshotReader, SpoiltNewBytesAtEveryPlace) {
  const std::string answer = "Hello, \"w\\orld\"\n\xc3\xa9\xf0\x9f\x98\x80 end";
  const std::string before = snapshot("q", "Hi");
  const std::string whole = snapshot("q", "Hi" + answer);
  // The bytes of the text's string as written, between the two snapshots.
  const size_t open = before.find("\"Hi") + 1;
  const size_t grown = whole.size() - before.size();
  const std::string rawNew = whole.substr(open + 2, grown);
  const std::string head = whole.substr(0, open + 2), tail = before.substr(open + 2);
  static const std::vector<std::string> kBytes = {
      "\"", "\\", "\x01", "\xff", "\xc3", "\x80", "\\ud800", "\\udc00", "\\u", "\\x", "a"};
  std::vector<std::string> stream{before};
  for (size_t cut = 0; cut <= rawNew.size(); ++cut) {
    stream.push_back(head + rawNew.substr(0, cut) + tail);
    for (const auto& b : kBytes) {
      stream.push_back(head + rawNew.substr(0, cut) + b + rawNew.substr(cut) + tail);
      stream.push_back(before);  // back to a good one, so every spoilt one is read anew
    }
  }
  expectSameReading(stream);
}

// Snapshots that are not of the Space's shape, or not JSON: nothing found,
// and the text before them stands.
TEST(SnapshotReader, RefusedSnapshotsLeaveTheTextStanding) {
  std::vector<std::string> stream{snapshot("q", "ab"),
                                  "not json",
                                  snapshot("q", "abc").substr(5),
                                  "[]",
                                  snapshot("q", "abcd"),
                                  snapshot("q", "abcd") + "x",
                                  "  " + snapshot("q", "abcde") + " \n",
                                  snapshot("q", "abcdef")};
  expectSameReading(stream);
}

}  // namespace
}  // namespace tavrin::upstream
