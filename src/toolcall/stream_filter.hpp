// Tool calls in a streamed reply. The content arrives in pieces; ordinary text
// is passed on at once, text inside <tool_call> ... </tool_call> is withheld
// and each complete block becomes one tool-call event. A tag split across
// pieces is caught by holding back a tail that could begin one. Blocks are
// cut and read as DetectToolCalls cuts and reads them in a whole reply: a
// block ends at its closing tag, or unclosed at the next opening tag or the
// end, and one that holds no call is passed on as text, tags and all.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "api/records.hpp"

namespace tavrin::toolcall {

// Receives ordinary text in order; may be called with an empty text, which it
// may drop. The view is valid only during the call.
using OnContent = std::function<void(std::string_view)>;
// Receives one parsed call, with Index set to its position in the stream.
using OnToolCall = std::function<void(const api::ToolCall&)>;

// One filter per streamed response, used by one thread: Feed every piece in
// order, Flush once at the end, then HasEmittedCalls picks the finish reason.
// The receivers are called synchronously and must not use the filter.
struct StreamToolCallFilter {
  bool inToolCall = false;
  // The current call's text without tags; empty outside a call.
  std::string toolCallBuf;
  // Between calls to Feed only a held-back tail: a proper prefix of
  // "<tool_call>" outside a call (at most 10 bytes), of "</tool_call>" or
  // "<tool_call>" inside one (at most 11 bytes).
  std::string buf;
  int64_t toolIndex = 0;  // Index of the next call emitted
  bool emittedCall = false;

  // Work is linear in chunk's length: only the held tail and chunk are
  // searched, never the text passed on or collected before.
  void Feed(std::string_view chunk, const OnContent& onContent, const OnToolCall& onToolCall);
  // Settles the end of the stream: an unclosed call, with the held tail as
  // its text, is resolved (a call, or its text verbatim); outside a call the
  // held tail is passed on as text.
  void Flush(const OnContent& onContent, const OnToolCall& onToolCall);
  bool HasEmittedCalls() const { return emittedCall; }

 private:
  // Emits the block of toolCallBuf as a call, or as text with the tags received.
  void resolve(bool closed, const OnContent& onContent, const OnToolCall& onToolCall);
};

}  // namespace tavrin::toolcall
