// The gateway's metrics: requests by route, method and status, the chat
// answers of every chat API (durations, time to the first chunk of a stream,
// streams in flight, finish reasons, tool calls, tokens) and the upstream
// failures that ended them. The chat route counts its answers
// (gateway/chat_route.hpp). Made at start-up on the process's registry
// (gateway/metrics_registry.hpp); safe from every thread.
#pragma once

#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>

#include <array>
#include <chrono>
#include <optional>
#include <string_view>

#include "base/error.hpp"

namespace tavrin::gateway {

// The route label of a request path: the path itself for the gateway's
// routes ("/v1/chat/completions", "/healthz", ...), "/v1/models/{id}" and
// "/models/{id}" for model items, "/v1/responses/{id}" (and
// ".../input_items", and the same without "/v1") for stored responses,
// "/chat/{file}" for the chat page's files, and "other" for every other path.
std::string_view RouteLabel(std::string_view path);

class GatewayMetrics {
 public:
  using Clock = std::chrono::steady_clock;

  explicit GatewayMetrics(prometheus::Registry& r);

  // One request answered (the router's wrapper calls this).
  void Request(std::string_view path, std::string_view method, int status);

  void StreamBegan() { streamsInFlight_.Increment(); }
  void StreamEnded() { streamsInFlight_.Decrement(); }
  // A chat request's whole time, from its handler's start to its answer's end.
  void ChatDone(bool stream, Clock::duration d);
  void FirstChunk(Clock::duration d);
  void ToolCall() { toolCalls_.Increment(); }
  void Tokens(int64_t prompt, int64_t completion);
  void Finished(std::string_view reason);
  // The answer failed, before or after it began: finish reason "error" and
  // the failure's kind.
  void Failed(const Error& error);

 private:
  prometheus::Family<prometheus::Counter>& requests_;
  prometheus::Gauge& streamsInFlight_;
  std::array<prometheus::Histogram*, 2> chatDurations_{};  // whole, stream
  prometheus::Histogram& firstChunk_;
  prometheus::Counter& toolCalls_;
  prometheus::Family<prometheus::Counter>& tokens_;
  prometheus::Counter& promptTokens_;
  prometheus::Counter& completionTokens_;
  prometheus::Family<prometheus::Counter>& finishes_;
  prometheus::Family<prometheus::Counter>& failures_;
};

}  // namespace tavrin::gateway
