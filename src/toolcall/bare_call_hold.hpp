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
  bool readLead(const OnContent& onText);
  bool readFence(std::string_view rest, const OnContent& onText);
  bool readFenceLine();
  bool readFenceBody(const OnContent& onText);
  bool readValue(const OnContent& onText);
  bool readAfterValue(const OnContent& onText);
  void release(const OnContent& onText);
  void waitForMore();  // all held text is read
  // How far from pos_ the next byte that is not white space is; npos, with
  // all held text read, while there is none.
  size_t textAhead();

  // What is being read at pos_: white space before the content's first
  // byte, the rest of a fence's opening line, white space before a fenced
  // value, a fence inside the fence (held to the end), the JSON value, white
  // space after it, a closing fence line, white space after that.
  enum class Phase {
    kLead,
    kFenceLine,
    kFenceBody,
    kNested,
    kValue,
    kAfterValue,
    kClosingFence,
    kAfterFence
  };
  bool passing_ = false;
  std::string held_;
  Phase phase_ = Phase::kLead;
  size_t pos_ = 0;  // where reading resumes in held_
  bool fenced_ = false;
  size_t value_ = 0;     // the value's "{" in held_
  size_t valueEnd_ = 0;  // one past its last byte, once read
  // The value's structure read so far.
  size_t depth_ = 0;
  bool inString_ = false;
  bool escaped_ = false;
};

}  // namespace tavrin::toolcall
