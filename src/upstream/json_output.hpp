// Structured output by instruction. The Space has no JSON mode: the request's
// response_format becomes an instruction in the system prompt, and the answer
// is the JSON value found in the model's reply, without the code fence or
// the prose a model likes to put around it.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "api/records.hpp"
#include "toolcall/stream_filter.hpp"

namespace tavrin::upstream {

// The instruction for the system prompt, in the tools prompt's manner (it
// begins with an empty line); empty when the request asks for no JSON
// ("text", or no response_format). A schema is given as compact JSON.
std::string FormatResponseFormatPrompt(const api::ResponseFormat& format);

// True when the answer's content is to be the JSON value of the reply.
bool WantsJsonValue(const api::ResponseFormat& format);

// The JSON value in a reply: it begins at the first "{" (or "[", for a
// schema's answer) and is the one JSON value that begins there, as its bytes
// stood in the reply. A reply without such a readable value comes back as it
// was; found, when given, tells which.
std::string_view ExtractJsonValue(std::string_view reply, const api::ResponseFormat& format,
                                  bool* found = nullptr);

// ExtractJsonValue while the reply streams: text before the value's start
// is held, the value's bytes are passed on as soon as they are read and
// valid so far (from its first key or element on: "{" alone may be prose),
// and what follows the value is dropped. A reply that turns
// out to hold no readable value gets the rest of its text passed on as it
// came (the client then reports its parse error); if the value broke off or
// went wrong after its beginning was sent, the text before it stays dropped:
// only then does the stream differ from ExtractJsonValue of the whole reply.
class StreamingJsonExtractor {
 public:
  explicit StreamingJsonExtractor(const api::ResponseFormat& format);
  ~StreamingJsonExtractor();
  StreamingJsonExtractor(const StreamingJsonExtractor&) = delete;
  StreamingJsonExtractor& operator=(const StreamingJsonExtractor&) = delete;

  void Feed(std::string_view text, const toolcall::OnContent& onContent);
  // The reply ended: a value never begun leaves the held text passed on.
  void Finish(const toolcall::OnContent& onContent);
  // The value is complete (nothing after it will be passed on).
  bool Complete() const;

 private:
  struct Parser;
  void sendValue(std::string_view bytes, const toolcall::OnContent& onContent);
  void settle();  // the value is complete
  enum class State { kBefore, kInValue, kDone, kPassThrough };
  bool arrays_;
  State state_ = State::kBefore;
  std::string held_;     // the text before the value's start
  std::string pending_;  // the value's beginning, until it is plainly JSON
  std::string space_;    // white space read after the value's last byte sent
  bool sentValue_ = false;
  std::unique_ptr<Parser> parser_;  // reads the value; made at its start
};

}  // namespace tavrin::upstream
