// The Qwen3 tokenizer counting a 1 MiB mixed text (English prose, code, JSON,
// Chinese, Russian, emoji, white-space runs), the cost of the usage counts.
// Throughput is the figure; per_byte_ratio compares the cost per byte of the
// 1 MiB text with that of 64 KiB texts cut from it, measured in the same run:
// work linear in the text keeps it near 1. LongPiece is the worst case, one
// piece of 1 MiB (a single run of letters), which BPE merges in O(n log n).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "tokenizer/tokenizer.hpp"

namespace tavrin::tokenizer {
namespace {

constexpr size_t kSmall = 64 << 10;  // 64 KiB
constexpr size_t kLarge = 1 << 20;   // 1 MiB

const Tokenizer& tokenizer() {
  static const std::shared_ptr<const Tokenizer> t = [] {
    auto r = Tokenizer::Load(TAVRIN_TOKENIZER_JSON);
    if (!r) {
      std::fprintf(stderr, "%s (run scripts/install-deps.sh)\n", r.error().Message().c_str());
      std::exit(1);
    }
    return *r;
  }();
  return *t;
}

// Paragraphs chosen in a fixed pseudo-random order until size bytes, cut at a
// character boundary.
std::string mixedText(size_t size) {
  static const char* const kParts[] = {
      "The quick brown fox jumps over the lazy dog. It's a sentence that uses every letter, "
      "and we've all typed it a hundred times while testing keyboards and fonts.\n\n",
      "def fib(n):\n    if n < 2:\n        return n\n    return fib(n - 1) + fib(n - 2)\n\n",
      "{\"name\": \"get_weather\", \"arguments\": {\"city\": \"Paris\", \"unit\": \"celsius\"}}\n",
      "机器学习是人工智能的一个分支，它使计算机能够在没有明确编程的情况下学习。\n",
      "Съешь же ещё этих мягких французских булок, да выпей чаю.\n",
      "Great job! 🎉👍🏽 See you tomorrow 🙂 — “quoted” text… ",
      "    indented line\twith\ttabs    and   runs   of   blanks\r\n",
      "<think>\nThe user wants a summary; keep it short.\n</think>\n\n",
      "Numbers: 3.14159, 2024-12-22, 0x1F, 1e10, 42%, $19.99.\n",
  };
  std::string out;
  unsigned seed = 15;
  while (out.size() < size) {
    seed = seed * 1103515245u + 12345u;
    out += kParts[(seed >> 16) % std::size(kParts)];
  }
  size_t cut = size;
  while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) --cut;
  out.resize(cut);
  return out;
}

void BM_CountMixed1MiB(benchmark::State& state) {
  const Tokenizer& t = tokenizer();
  const std::string text = mixedText(kLarge);
  size_t tokens = 0;
  for (auto _ : state) benchmark::DoNotOptimize(tokens = t.Count(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  state.counters["bytes_per_token"] =
      static_cast<double>(text.size()) / static_cast<double>(tokens);
}
BENCHMARK(BM_CountMixed1MiB)->Unit(benchmark::kMillisecond);

// 16 texts of 64 KiB against one of 1 MiB, interleaved in every iteration.
void BM_PerByteRatio(benchmark::State& state) {
  const Tokenizer& t = tokenizer();
  const std::string large = mixedText(kLarge);
  using Clock = std::chrono::steady_clock;
  Clock::duration smallTime{}, largeTime{};
  for (auto _ : state) {
    auto t0 = Clock::now();
    for (size_t k = 0; k < kLarge / kSmall; ++k) {
      benchmark::DoNotOptimize(t.Count(std::string_view(large).substr(k * kSmall, kSmall)));
    }
    auto t1 = Clock::now();
    benchmark::DoNotOptimize(t.Count(large));
    auto t2 = Clock::now();
    smallTime += t1 - t0;
    largeTime += t2 - t1;
  }
  state.counters["per_byte_ratio"] = std::chrono::duration<double>(largeTime).count() /
                                     std::chrono::duration<double>(smallTime).count();
}
BENCHMARK(BM_PerByteRatio)->Unit(benchmark::kMillisecond);

void BM_CountLongPiece1MiB(benchmark::State& state) {
  const Tokenizer& t = tokenizer();
  const std::string text(kLarge, 'a');
  for (auto _ : state) benchmark::DoNotOptimize(t.Count(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_CountLongPiece1MiB)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tavrin::tokenizer

BENCHMARK_MAIN();
