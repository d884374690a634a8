// Any text through the tool-call parsers and the detection of calls in a
// complete reply: no crash, and every call found is well formed.
#include "base/text.hpp"
#include "fuzz_check.hpp"
#include "toolcall/detect.hpp"
#include "toolcall/parse.hpp"

namespace {

using tavrin::fuzz::Require;

void requireWellFormed(const tavrin::api::ToolCall& call) {
  Require(!call.Function.Name.empty(), "a call without a name");
  Require(call.ID.size() == 13 && tavrin::base::HasPrefix(call.ID, "call_"),
          "a call id that is not \"call_\" and eight characters");
  Require(call.Type == "function", "a call whose type is not \"function\"");
  Require(!call.Index.has_value(), "a call outside a stream with an index");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = tavrin::fuzz::AsText(data, size);
  if (auto call = tavrin::toolcall::parseSingleToolCall(text)) requireWellFormed(*call);
  if (auto call = tavrin::toolcall::parseXMLToolCall(text)) requireWellFormed(*call);
  auto detected = tavrin::toolcall::DetectToolCalls(text);
  Require(detected.found == !detected.calls.empty(), "found disagrees with the calls");
  Require(detected.found || detected.remaining == text, "content changed without a call");
  for (const auto& call : detected.calls) requireWellFormed(call);
  return 0;
}
