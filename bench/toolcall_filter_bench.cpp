// The streaming tool-call filter fed a long reply in 4-byte pieces, the way a
// token stream arrives. Throughput shows the cost per byte; per_byte_ratio
// compares the cost per byte of a 1 MiB reply with that of 64 KiB replies
// measured in the same run: work linear in each piece keeps it near 1, while
// rescanning what was received before would grow it with the reply's length.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include "toolcall/stream_filter.hpp"

namespace tavrin::toolcall {
namespace {

constexpr size_t kPiece = 4;         // a token is a few bytes
constexpr size_t kSmall = 64 << 10;  // 64 KiB
constexpr size_t kLarge = 1 << 20;   // 1 MiB

enum class Shape { kPlain, kWithCalls, kOneLongCall };

// A reply of exactly size bytes.
std::string reply(Shape shape, size_t size) {
  std::string out;
  out.reserve(size + 256);
  switch (shape) {
    case Shape::kPlain:
      while (out.size() < size)
        out += "Plain text with a < sign, h\xC3\xA9llo, and <toolbox> tags. ";
      break;
    case Shape::kWithCalls:
      while (out.size() < size) {
        out += "Some text before the call, h\xC3\xA9llo < world. ";
        out += R"(<tool_call>{"name":"get_weather","arguments":{"city":"Paris"}}</tool_call>)";
      }
      break;
    case Shape::kOneLongCall:
      out = R"(<tool_call>{"name":"write","arguments":{"text":")";
      while (out.size() < size - 16) out += "data <tool_ </tool_c ";
      out += R"("}}</tool_call>)";
      break;
  }
  out.resize(size);
  return out;
}

// Feeds text in kPiece-byte pieces and flushes; returns the bytes passed on.
size_t feed(std::string_view text) {
  size_t passed = 0;
  OnContent onContent = [&](std::string_view s) { passed += s.size(); };
  OnToolCall onToolCall = [&](const api::ToolCall& c) { passed += c.Function.Arguments.size(); };
  StreamToolCallFilter f;
  for (size_t i = 0; i < text.size(); i += kPiece) {
    f.Feed(text.substr(i, kPiece), onContent, onToolCall);
  }
  f.Flush(onContent, onToolCall);
  return passed;
}

void BM_Feed1MiB(benchmark::State& state, Shape shape) {
  const std::string text = reply(shape, kLarge);
  for (auto _ : state) benchmark::DoNotOptimize(feed(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

// Both sizes are fed the same number of bytes per iteration (16 small replies
// against one large one), so the ratio is one of costs per byte.
void BM_PerByteRatio(benchmark::State& state, Shape shape) {
  const std::string small = reply(shape, kSmall);
  const std::string large = reply(shape, kLarge);
  using Clock = std::chrono::steady_clock;
  Clock::duration smallTime{}, largeTime{};
  for (auto _ : state) {
    auto t0 = Clock::now();
    for (size_t k = 0; k < kLarge / kSmall; ++k) benchmark::DoNotOptimize(feed(small));
    auto t1 = Clock::now();
    benchmark::DoNotOptimize(feed(large));
    auto t2 = Clock::now();
    smallTime += t1 - t0;
    largeTime += t2 - t1;
  }
  state.counters["per_byte_ratio"] =
      std::chrono::duration<double>(largeTime) / std::chrono::duration<double>(smallTime);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * 2 * kLarge));
}

BENCHMARK_CAPTURE(BM_Feed1MiB, plain, Shape::kPlain)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Feed1MiB, with_calls, Shape::kWithCalls)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Feed1MiB, one_long_call, Shape::kOneLongCall)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_PerByteRatio, plain, Shape::kPlain)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_PerByteRatio, with_calls, Shape::kWithCalls)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_PerByteRatio, one_long_call, Shape::kOneLongCall)
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tavrin::toolcall

BENCHMARK_MAIN();
