// An AnswerSink that records the events of a chat answer as short lines, for
// tests of the upstream call without any HTTP server on the answer side.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "upstream/answer_sink.hpp"

namespace tavrin::testsupport {

// Lines: "open", "keepalive", "r:<text>", "c:<text>",
// "t<index or ->:<name>:<arguments>", "stop:<sequence>",
// "usage:<prompt>/<completion>/<total>"
// (only when wantsUsage), "finish:<reason>", "error:<kind>:<message>".
// Read events once the chat has returned; while it runs on another thread,
// use Events() and WaitFor().
class RecordingSink : public upstream::AnswerSink {
 public:
  void OnOpen() override { add("open"); }
  void OnKeepAlive() override { add("keepalive"); }
  void OnReasoning(std::string_view text) override { add("r:" + std::string(text)); }
  void OnContent(std::string_view text) override { add("c:" + std::string(text)); }
  void OnToolCall(const api::ToolCall& call) override {
    std::string index = call.Index ? std::to_string(*call.Index) : "-";
    add("t" + index + ":" + call.Function.Name + ":" + call.Function.Arguments);
  }
  void OnStopSequence(std::string_view sequence) override { add("stop:" + std::string(sequence)); }
  bool WantsUsage() const override { return wantsUsage; }
  void OnUsage(const api::Usage& u) override {
    add("usage:" + std::to_string(u.PromptTokens) + "/" + std::to_string(u.CompletionTokens) + "/" +
        std::to_string(u.TotalTokens));
  }
  void OnFinish(std::string_view reason) override { add("finish:" + std::string(reason)); }
  void OnError(const Error& error) override {
    add("error:" + std::string(ErrorKindName(error.Kind())) + ":" + error.Message());
  }

  std::vector<std::string> Events() const {
    std::lock_guard lock(mu_);
    return events;
  }
  // Waits until an event beginning with prefix has been recorded; false when
  // patience ran out.
  bool WaitFor(std::string_view prefix, std::chrono::milliseconds patience) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, patience, [&] {
      for (const auto& e : events) {
        if (e.compare(0, prefix.size(), prefix) == 0) return true;
      }
      return false;
    });
  }

  bool wantsUsage = false;
  std::vector<std::string> events;

 private:
  void add(std::string e) {
    std::lock_guard lock(mu_);
    events.push_back(std::move(e));
    cv_.notify_all();
  }
  mutable std::mutex mu_;
  std::condition_variable cv_;
};

}  // namespace tavrin::testsupport
