// A reply that is nothing but one JSON tool call, bare or in a code fence,
// is a call without tags (DetectToolCalls with bareCalls). While such a
// reply streams, its content is held as long as the whole of it may still
// be that call, and passed on as soon as it cannot: at its first byte that
// is neither white space, "{" nor a fence, or once its JSON value has ended
// and is no call or is followed by more text.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "toolcall/stream_filter.hpp"

namespace tavrin::toolcall {

// One per streamed reply's content, used by one thread: Feed every piece,
// then Finish once. Work is linear in the content's length.
class BareCallHold {
 public:
  // onText receives the content to pass on (to the tag filter), in order.
  void Feed(std::string_view text, const OnContent& onText);
  // The content ended: held content that is one call gives that call
  // (without Index); otherwise the held text is passed on.
  void Finish(const OnContent& onText, const OnToolCall& onCall);

 private:
  void decide(const OnContent& onText);
  void release(const OnContent& onText);
  // Where the JSON value begins, or why it cannot yet be found.
  enum class Start { kFound, kWait, kNone };
  Start findValue();

  bool passing_ = false;
  std::string held_;
  bool fenced_ = false;
  size_t value_ = std::string::npos;  // the value's "{" in held_
  // The value's structure read so far: bytes scanned, nesting, string state.
  size_t scanned_ = 0;
  size_t depth_ = 0;
  bool inString_ = false;
  bool escaped_ = false;
  size_t valueEnd_ = std::string::npos;  // one past the value's last byte
};

}  // namespace tavrin::toolcall
