// The Space's snapshots read as an answer streams: every event repeats the
// whole chat so far, and the answer grows by a few bytes an event. Each
// stream of 64 events is read two ways in the same run: whole, every
// snapshot parsed (parseAssistantText), and by the stream's SnapshotReader,
// which reads each snapshot only where it is new. The reader's first
// snapshot, read whole, is left out of its timing: in a long answer it is one
// event of many. Counters: us_per_event and ms_per_MiB of the timed snapshot
// bytes (printed with a unit of "s" by the library: read them as the unit in
// their name); bytes_per_second. BM_AnswerStreamed is the whole upstream
// path of a streamed answer in one process: the event stream's bytes, in
// reads of 16 KiB, through the line reader, the snapshot reader, the
// reasoning split, the stop cutter and the tool-call filter, to a sink that
// drops what it gets; for an answer of prose lines (/0), one that is the
// Space's quoted thinking block (/1), and one long line (/2).
//
//   snapshot_bench [--benchmark_repetitions=N]
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "support/gradio_wire.hpp"
#include "upstream/answer_reader.hpp"
#include "upstream/snapshot_reader.hpp"
#include "upstream/space_snapshot.hpp"

namespace tavrin::upstream {
namespace {

namespace gradio = testsupport::gradio;
namespace bj = boost::json;

constexpr int kEvents = 64;
constexpr size_t kGrowth = 4;  // bytes of answer an event: a token or so

// kEvents data lines as the Space writes them: a question, and an answer of
// about `size` bytes that grows by kGrowth bytes an event.
// shape 1: the answer is the Space's quoted thinking block instead; 2: one
// line, without line feeds.
std::vector<std::string> stream(size_t size, int shape = 0) {
  std::string answer = shape == 1 ? "> Thinking Process\n>\n" : "";
  const char* line = shape == 1   ? "> Plain text, \"quoted\", h\xC3\xA9llo.\n"
                     : shape == 2 ? "Plain text, \"quoted\", h\xC3\xA9llo. "
                                  : "Plain text, \"quoted\", h\xC3\xA9llo.\n";
  while (answer.size() < size) answer += line;
  answer.resize(size);
  std::vector<std::string> out;
  for (int i = 0; i < kEvents; ++i) {
    answer += "abcd";
    bj::array chat{gradio::ChatMessage("user", "What is the answer?"),
                   gradio::ChatMessage("assistant", bj::string(answer))};
    out.push_back(gradio::Outputs(chat, bj::array{"", nullptr}));
  }
  return out;
}

void count(benchmark::State& state, size_t bytes, int perIteration = kEvents) {
  const double events = static_cast<double>(state.iterations()) * perIteration;
  state.counters["us_per_event"] =
      benchmark::Counter(events * 1e-6, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["ms_per_MiB"] = benchmark::Counter(
      static_cast<double>(state.iterations()) * static_cast<double>(bytes) / (1 << 20) * 1e-3,
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes));
}

size_t total(const std::vector<std::string>& s) {
  size_t n = 0;
  for (const auto& x : s) n += x.size();
  return n;
}

void BM_ReadWhole(benchmark::State& state) {
  auto s = stream(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    for (const auto& data : s) benchmark::DoNotOptimize(parseAssistantText(data));
  }
  count(state, total(s));
}

void BM_ReadWhereNew(benchmark::State& state) {
  auto s = stream(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    state.PauseTiming();
    SnapshotReader reader;  // one stream's reader
    reader.Read(s[0]);
    state.ResumeTiming();
    for (size_t i = 1; i < s.size(); ++i) {
      benchmark::DoNotOptimize(reader.Read(s[i], CompareLines(s[i - 1], s[i])));
    }
  }
  count(state, total(s) - s[0].size(), kEvents - 1);
}

// A streamed answer's sink that keeps nothing.
class DroppingSink : public AnswerSink {
 public:
  void OnOpen() override {}
  void OnReasoning(std::string_view text) override { benchmark::DoNotOptimize(text.data()); }
  void OnContent(std::string_view text) override { benchmark::DoNotOptimize(text.data()); }
  void OnToolCall(const api::ToolCall&) override {}
  void OnFinish(std::string_view) override {}
  void OnError(const Error&) override {}
};

void BM_AnswerStreamed(benchmark::State& state) {
  auto s = stream(static_cast<size_t>(state.range(0)), static_cast<int>(state.range(1)));
  std::string body;
  for (size_t i = 0; i < s.size(); ++i) {
    body += i + 1 < s.size() ? "event: generating\ndata: " : "event: complete\ndata: ";
    body += s[i];
    body += "\n\n";
  }
  constexpr size_t kRead = 16 << 10;  // what one read of the socket gives
  AnswerOptions options;
  options.bareToolCalls = true;  // a request that offered tools: the filter reads it all
  for (auto _ : state) {
    DroppingSink sink;
    runtime::CancelSource stop;
    AnswerReader reader(sink, /*streamed=*/true, options, stop, nullptr, nullptr);
    for (size_t at = 0; at < body.size(); at += kRead) {
      reader.Feed(std::string_view(body).substr(at, kRead));
      reader.CaughtUp();
    }
    reader.End(std::nullopt);
  }
  count(state, body.size());
}

BENCHMARK(BM_ReadWhole)->Arg(1 << 10)->Arg(16 << 10)->Arg(100 << 10)->Arg(1 << 20);
BENCHMARK(BM_ReadWhereNew)->Arg(1 << 10)->Arg(16 << 10)->Arg(100 << 10)->Arg(1 << 20);
// The second argument: the answer's shape (see stream).
BENCHMARK(BM_AnswerStreamed)->ArgsProduct({{1 << 10, 16 << 10, 100 << 10, 1 << 20}, {0, 1, 2}});

}  // namespace
}  // namespace tavrin::upstream

BENCHMARK_MAIN();
