// The streaming tool-call filter fed a text in fuzzer-chosen pieces must pass
// on the same text and the same calls as when fed the text whole.
#include <string>
#include <tuple>
#include <vector>

#include "fuzz_check.hpp"
#include "toolcall/stream_filter.hpp"

namespace {

struct Output {
  std::string text;
  std::vector<std::tuple<int64_t, std::string, std::string>> calls;  // index, name, arguments
};

Output run(const std::vector<std::string_view>& pieces) {
  Output out;
  tavrin::toolcall::StreamToolCallFilter filter;
  auto onContent = [&](std::string_view s) { out.text.append(s); };
  auto onCall = [&](const tavrin::api::ToolCall& c) {
    tavrin::fuzz::Require(c.Index.has_value(), "a streamed call without an index");
    out.calls.emplace_back(*c.Index, c.Function.Name, c.Function.Arguments);
  };
  for (std::string_view p : pieces) filter.Feed(p, onContent, onCall);
  filter.Flush(onContent, onCall);
  tavrin::fuzz::Require(filter.HasEmittedCalls() == !out.calls.empty(),
                        "HasEmittedCalls disagrees with the calls");
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto split = tavrin::fuzz::SplitInput(tavrin::fuzz::AsText(data, size));
  Output whole = run({split.text});
  Output pieces = run(split.pieces);
  tavrin::fuzz::Require(pieces.text == whole.text, "split text differs from whole");
  tavrin::fuzz::Require(pieces.calls == whole.calls, "split calls differ from whole");
  return 0;
}
