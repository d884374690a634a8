// An AnswerSink that records the events of a chat answer as short lines, for
// tests of the upstream call without any HTTP server on the answer side.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "upstream/answer_sink.hpp"

namespace tavrin::testsupport {

// Lines: "open", "keepalive", "r:<text>", "c:<text>",
// "t<index or ->:<name>:<arguments>", "usage:<prompt>/<completion>/<total>"
// (only when wantsUsage), "finish:<reason>", "error:<kind>:<message>".
class RecordingSink : public upstream::AnswerSink {
 public:
  void OnOpen() override { events.push_back("open"); }
  void OnKeepAlive() override { events.push_back("keepalive"); }
  void OnReasoning(std::string_view text) override { events.push_back("r:" + std::string(text)); }
  void OnContent(std::string_view text) override { events.push_back("c:" + std::string(text)); }
  void OnToolCall(const api::ToolCall& call) override {
    std::string index = call.Index ? std::to_string(*call.Index) : "-";
    events.push_back("t" + index + ":" + call.Function.Name + ":" + call.Function.Arguments);
  }
  bool WantsUsage() const override { return wantsUsage; }
  void OnUsage(const api::Usage& u) override {
    events.push_back("usage:" + std::to_string(u.PromptTokens) + "/" +
                     std::to_string(u.CompletionTokens) + "/" + std::to_string(u.TotalTokens));
  }
  void OnFinish(std::string_view reason) override {
    events.push_back("finish:" + std::string(reason));
  }
  void OnError(const Error& error) override {
    events.push_back("error:" + std::string(ErrorKindName(error.Kind())) + ":" + error.Message());
    lastError = error;
  }

  bool wantsUsage = false;
  std::vector<std::string> events;
  std::optional<Error> lastError;
};

}  // namespace tavrin::testsupport
