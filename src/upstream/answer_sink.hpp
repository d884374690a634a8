// What the chat call learns while it drives the Space, as typed events. The
// HTTP side owns the sink and decides the wire format (an event stream or one
// JSON object); tests record the events.
#pragma once

#include <string_view>

#include "api/records.hpp"
#include "base/error.hpp"

namespace tavrin::upstream {

// Events arrive on the fiber (or thread) that called Chat, in this order:
//   OnOpen, then any of OnKeepAlive / OnReasoning / OnContent / OnToolCall /
//   OnCaughtUp,
//   then OnStopSequence when a stop sequence ended the answer, OnUsage when
//   the sink WantsUsage, then exactly one of OnFinish or OnError (neither
//   OnStopSequence nor OnUsage before OnError).
// No event comes when Chat gives an error (the answer never began). A
// streamed chat reports reasoning and content as they grow, each piece once;
// a whole chat reports them once, at the end, just before OnFinish.
class AnswerSink {
 public:
  virtual ~AnswerSink() = default;

  // The Space's event stream is open: the answer begins (for a stream, the role chunk).
  virtual void OnOpen() = 0;
  // The Space is alive but has nothing new (a heartbeat); streams pass it on.
  virtual void OnKeepAlive() {}
  // New reasoning text; never empty.
  virtual void OnReasoning(std::string_view text) = 0;
  // New answer text. Streamed: never empty. Whole: the answer's content,
  // possibly empty; not reported when the answer is tool calls only.
  virtual void OnContent(std::string_view text) = 0;
  // A finished tool call; streamed calls carry their Index, whole ones do not.
  virtual void OnToolCall(const api::ToolCall& call) = 0;
  // Everything the Space has sent so far is reported: until it sends more,
  // nothing new comes. A streamed answer may hold the events of one read
  // back until here and put them on the wire together, one write for many.
  virtual void OnCaughtUp() {}
  // A stop sequence of the request ended the answer's text; sequence is the
  // one found. The finish reason still tells whether the text held tool calls.
  virtual void OnStopSequence(std::string_view sequence) { (void)sequence; }
  // Whether the sink takes the call's token usage; counting is skipped when not.
  virtual bool WantsUsage() const { return false; }
  // The call's token usage (tokenizer/usage.hpp), just before OnFinish; all
  // zeros when the service has no tokenizer.
  virtual void OnUsage(const api::Usage& usage) { (void)usage; }
  // The answer is complete: "stop" or "tool_calls".
  virtual void OnFinish(std::string_view reason) = 0;
  // The answer failed after it began; what was reported before stays valid.
  // The message says what happened and never holds a token or key.
  virtual void OnError(const Error& error) = 0;
};

// A sink that passes every event on to inner, for a sink that watches an
// answer on its way (counting it, holding a refusal back) rather than writing
// it: such a sink overrides what it watches and calls the base for the rest,
// so an event added to AnswerSink reaches inner without anyone remembering it.
class ForwardingSink : public AnswerSink {
 public:
  explicit ForwardingSink(AnswerSink& inner) : inner_(inner) {}

  void OnOpen() override { inner_.OnOpen(); }
  void OnKeepAlive() override { inner_.OnKeepAlive(); }
  void OnReasoning(std::string_view text) override { inner_.OnReasoning(text); }
  void OnContent(std::string_view text) override { inner_.OnContent(text); }
  void OnToolCall(const api::ToolCall& call) override { inner_.OnToolCall(call); }
  void OnCaughtUp() override { inner_.OnCaughtUp(); }
  void OnStopSequence(std::string_view sequence) override { inner_.OnStopSequence(sequence); }
  bool WantsUsage() const override { return inner_.WantsUsage(); }
  void OnUsage(const api::Usage& usage) override { inner_.OnUsage(usage); }
  void OnFinish(std::string_view reason) override { inner_.OnFinish(reason); }
  void OnError(const Error& error) override { inner_.OnError(error); }

 private:
  AnswerSink& inner_;
};

}  // namespace tavrin::upstream
