// Any bytes through the JSON readers and the chat- and Messages-request
// decoders: reading fails or gives a value whose compact encoding reads back
// to itself; a Messages request translates or is refused, never more.
#include <string>
#include <utility>

#include "api/json.hpp"
#include "api/messages_request.hpp"
#include "api/records.hpp"
#include "fuzz_check.hpp"

namespace {

using namespace tavrin::api;
using tavrin::fuzz::Require;

// The compact encoding of v, which every value the reader gives has.
std::string encode(const JsonValue& v) {
  auto encoded = EncodeCompact(v);
  Require(encoded.ok(), "a value the reader gave has no compact encoding");
  return std::move(encoded).value();
}

void requireRoundTrip(const JsonValue& v) {
  std::string encoded = encode(v);
  auto again = ReadWhole(encoded);
  Require(again.ok(), "a compact encoding does not read back");
  std::string reencoded = encode(*again);
  Require(reencoded == encoded, "a compact encoding reads back different");
}

// Whether a message as the list shows it can be written as JSON.
bool writes(const MessageList::View& v) {
  ChatMessage m;
  m.Role = v.Role;
  m.Content = boost::json::string(v.Content);
  m.ToolCalls.assign(v.ToolCalls.begin(), v.ToolCalls.end());
  m.ToolCallID = v.ToolCallID;
  m.Name = v.Name;
  m.ReasoningContent = v.ReasoningContent;
  return ToJson(m).ok();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input = tavrin::fuzz::AsText(data, size);
  auto first = ReadFirstValue(input);
  if (first) requireRoundTrip(*first);
  if (auto whole = ReadWhole(input)) {
    Require(first.ok() && encode(*whole) == encode(*first),
            "a whole read and a first-value read of the same text differ");
  }
  if (auto request = DecodeChatCompletionRequest(input)) {
    for (const MessageList::View& m : request->Messages) {
      Require(writes(m), "a decoded message cannot be written");
    }
  }
  if (auto messages = DecodeMessagesRequest(input)) {
    if (auto chat = ChatRequestFromMessages(*messages)) {
      for (const MessageList::View& m : chat->Messages) {
        Require(writes(m), "a translated message cannot be written");
      }
    }
  }
  return 0;
}
