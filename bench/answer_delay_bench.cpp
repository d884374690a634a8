// How long a streamed answer's text waits in tavrin: for every byte of the
// content, the time from the Space's event that brought it (its data line,
// as read from the event stream) to the moment the answer hands it on to the
// client's writer. The Space is modelled sending one piece every --pace-ms
// milliseconds (a model writing about 50 tokens a second): a byte handed on
// in the event that brought it waits only the work on that event, measured;
// a byte held for later events waits their pace as well.
//
//   answer_delay_bench [--pace-ms N] [--repeat N]
//
// Prints one line per reply shape and repetition:
//   shape=plain p50_us=... p99_us=... max_us=...
// Shapes: plain prose; a reply that opens with "{" (a JSON answer, no call)
// while tools are offered. bench/answer_delay.sh runs this program built
// from two trees in turns and compares them.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "upstream/streamed_answer.hpp"
// The snapshot reader has a file of its own in newer trees.
#if __has_include("upstream/space_snapshot.hpp")
#include "upstream/space_snapshot.hpp"
#else
#include "upstream/reasoning.hpp"
#endif

namespace {

using Clock = std::chrono::steady_clock;
using tavrin::upstream::AnswerOptions;
using tavrin::upstream::parseAssistantText;
using tavrin::upstream::StreamedAnswer;

constexpr size_t kReplyBytes = 3000;
constexpr size_t kPieceBytes = 5;  // a token is a few bytes

std::string proseReply() {
  std::string out;
  while (out.size() < kReplyBytes) {
    out += "The capital of France is Paris, a city of about two million people. ";
    out += "It lies on the Seine; h\xC3\xA9llo to its museums, and a < b holds.\n";
  }
  out.resize(kReplyBytes);
  return out;
}

std::string braceReply() {
  std::string out = "{\"summary\": \"A list of facts\", \"points\": [";
  while (out.size() < kReplyBytes - 40) out += "\"Paris lies on the Seine, h\xC3\xA9llo.\", ";
  out += "\"The end.\"]}";
  return out;
}

// The data line of an event whose snapshot is text, as the Space writes it.
std::string dataLine(std::string_view text) {
  std::string out = R"([[{"role":"user","content":"Tell me"},{"role":"assistant","content":")";
  for (char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      default:
        out += c;
    }
  }
  out += R"("}],null])";
  return out;
}

struct Delays {
  double p50 = 0, p99 = 0, max = 0;  // microseconds
};

Delays measure(const std::string& reply, double paceUs) {
  // Events: the snapshot ends and their data lines, made before the clock runs.
  std::vector<size_t> ends;
  std::vector<std::string> lines;
  for (size_t end = kPieceBytes;; end += kPieceBytes) {
    end = std::min(end, reply.size());
    // A piece never ends inside a UTF-8 sequence: the Space sends characters.
    while (end < reply.size() && (static_cast<unsigned char>(reply[end]) & 0xC0) == 0x80) ++end;
    ends.push_back(end);
    lines.push_back(dataLine(std::string_view(reply).substr(0, end)));
    if (end == reply.size()) break;
  }
  std::vector<size_t> arrivedIn(reply.size());  // the event that brought each byte
  for (size_t i = 0, from = 0; i < ends.size(); from = ends[i++]) {
    std::fill(arrivedIn.begin() + static_cast<std::ptrdiff_t>(from),
              arrivedIn.begin() + static_cast<std::ptrdiff_t>(ends[i]), i);
  }

  std::vector<double> delays;
  delays.reserve(reply.size());
  size_t event = 0;
  Clock::time_point eventStart;
  size_t sent = 0;
  StreamedAnswer answer(
      {[](std::string_view) {},
       [&](std::string_view s) {
         double work = std::chrono::duration<double, std::micro>(Clock::now() - eventStart).count();
         for (size_t k = 0; k < s.size() && sent < reply.size(); ++k, ++sent) {
           double waited = static_cast<double>(event - arrivedIn[sent]) * paceUs;
           delays.push_back(waited + work);
         }
       },
       [](const tavrin::api::ToolCall&) {}},
      AnswerOptions{});
  std::string text;
  for (event = 0; event < lines.size(); ++event) {
    eventStart = Clock::now();
    text = parseAssistantText(lines[event]).text;
    answer.Feed(text);
  }
  event = lines.size() - 1;  // the end of the stream comes with the last event
  eventStart = Clock::now();
  answer.Finish(text);
  if (delays.empty()) return {};
  std::sort(delays.begin(), delays.end());
  auto at = [&](double q) { return delays[static_cast<size_t>(q * (delays.size() - 1))]; };
  return {at(0.5), at(0.99), delays.back()};
}

}  // namespace

int main(int argc, char** argv) {
  double paceMs = 20;
  int repeat = 5;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--pace-ms") == 0) paceMs = std::atof(argv[i + 1]);
    if (std::strcmp(argv[i], "--repeat") == 0) repeat = std::atoi(argv[i + 1]);
  }
  const std::string prose = proseReply();
  const std::string brace = braceReply();
  for (int r = 0; r < repeat; ++r) {
    for (auto [name, reply] : {std::pair{"plain", &prose}, std::pair{"brace", &brace}}) {
      Delays d = measure(*reply, paceMs * 1000);
      std::printf("shape=%s p50_us=%.2f p99_us=%.2f max_us=%.2f\n", name, d.p50, d.p99, d.max);
    }
  }
  return 0;
}
