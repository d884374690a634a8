#include "gateway/metrics.hpp"

#include <string>

#include "base/metric_buckets.hpp"
#include "gateway/stored_responses.hpp"

namespace tavrin::gateway {
namespace {

constexpr std::array<std::string_view, 14> kRoutes = {
    "/v1/chat/completions",
    "/chat/completions",
    "/v1/responses",
    "/responses",
    "/v1/messages",
    "/messages",
    "/v1/messages/count_tokens",
    "/messages/count_tokens",
    "/v1/models",
    "/models",
    "/healthz",
    "/readyz",
    "/chat",
    "/",
};

// The methods the gateway serves; anything else is "other".
std::string_view methodLabel(std::string_view m) {
  // The match is case-sensitive: "GET" keeps its name, "get" becomes "other".
  for (std::string_view known : {"GET", "POST", "OPTIONS", "HEAD"}) {
    if (m == known) return known;
  }
  return "other";
}

// A status the server sent is one of its own three-digit codes; anything
// else would be a fault, kept from making series of its own.
std::string statusLabel(int status) {
  return status >= 100 && status <= 599 ? std::to_string(status) : "other";
}

// The finish reasons an answer can have; anything new shows as "other".
std::string_view reasonLabel(std::string_view r) {
  // "error" is not in this list: passed to Finished it would count as "other". Failed writes that
  // label itself.
  for (std::string_view known : {"stop", "tool_calls", "length", "content_filter"}) {
    if (r == known) return known;
  }
  return "other";
}

// Keeps the fraction, so 1500 ms is observed as 1.5.
double seconds(GatewayMetrics::Clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

}  // namespace

std::string_view RouteLabel(std::string_view path) {
  for (std::string_view route : kRoutes) {
    if (path == route) return route;
  }
  if (path.starts_with("/v1/models/") && path.size() > 11) return "/v1/models/{id}";
  if (path.starts_with("/models/") && path.size() > 8) return "/models/{id}";
  // The chat page's script and style sheet, named by their content's hash.
  if (path.starts_with("/chat/") && path.size() > 6) return "/chat/{file}";
  if (auto stored = StoredResponsePathOf(path)) {
    bool v1 = path.starts_with("/v1/");
    if (stored->inputItems)
      return v1 ? "/v1/responses/{id}/input_items" : "/responses/{id}/input_items";
    return v1 ? "/v1/responses/{id}" : "/responses/{id}";
  }
  return "other";
}

GatewayMetrics::GatewayMetrics(prometheus::Registry& r)
    : requests_(prometheus::BuildCounter()
                    .Name("tavrin_http_requests_total")
                    .Help("Requests answered on the main port, by route, method and status.")
                    .Register(r)),
      streamsInFlight_(prometheus::BuildGauge()
                           .Name("tavrin_streams_in_flight")
                           .Help("Streamed chat answers being written right now.")
                           .Register(r)
                           .Add({})),
      firstChunk_(prometheus::BuildHistogram()
                      .Name("tavrin_stream_first_chunk_seconds")
                      .Help("Streamed chat answers: from the request to the first reasoning, "
                            "content or tool-call chunk.")
                      .Register(r)
                      .Add({}, base::DurationBuckets())),
      toolCalls_(prometheus::BuildCounter()
                     .Name("tavrin_tool_calls_total")
                     .Help("Tool calls emitted in chat answers.")
                     .Register(r)
                     .Add({})),
      tokens_(prometheus::BuildCounter()
                  .Name("tavrin_tokens_total")
                  .Help("Tokens counted for the answers whose usage was counted, by type.")
                  .Register(r)),
      promptTokens_(tokens_.Add({{"type", "prompt"}})),
      completionTokens_(tokens_.Add({{"type", "completion"}})),
      finishes_(prometheus::BuildCounter()
                    .Name("tavrin_chat_answers_total")
                    .Help("Chat answers by finish reason (\"error\": the answer failed, before "
                          "or after it began).")
                    .Register(r)),
      failures_(prometheus::BuildCounter()
                    .Name("tavrin_upstream_failures_total")
                    .Help("Chat answers ended by an upstream failure, by its kind.")
                    .Register(r)) {
  auto& durations = prometheus::BuildHistogram()
                        .Name("tavrin_chat_duration_seconds")
                        .Help(
                            "Chat requests from the request to the answer's end, whole answers "
                            "(stream=\"false\") and streams.")
                        .Register(r);
  chatDurations_[0] = &durations.Add({{"stream", "false"}}, base::DurationBuckets());
  chatDurations_[1] = &durations.Add({{"stream", "true"}}, base::DurationBuckets());
  for (std::string_view reason : {"stop", "tool_calls", "error"}) {
    finishes_.Add({{"finish_reason", std::string(reason)}});
  }
}

void GatewayMetrics::Request(std::string_view path, std::string_view method, int status) {
  // Add returns the existing counter when the label set was seen before, so repeated requests
  // raise one series.
  requests_
      .Add({{"route", std::string(RouteLabel(path))},
            {"method", std::string(methodLabel(method))},
            {"status", statusLabel(status)}})
      .Increment();
}

void GatewayMetrics::ChatDone(bool stream, Clock::duration d) {
  chatDurations_[stream ? 1 : 0]->Observe(seconds(d));
}

void GatewayMetrics::FirstChunk(Clock::duration d) { firstChunk_.Observe(seconds(d)); }

void GatewayMetrics::Tokens(int64_t prompt, int64_t completion) {
  // A counter may not go down, so zero and negative counts are skipped, each side on its own: (12,
  // 0) adds 12 prompt tokens and nothing else.
  if (prompt > 0) promptTokens_.Increment(static_cast<double>(prompt));
  if (completion > 0) completionTokens_.Increment(static_cast<double>(completion));
}

void GatewayMetrics::Finished(std::string_view reason) {
  finishes_.Add({{"finish_reason", std::string(reasonLabel(reason))}}).Increment();
}

void GatewayMetrics::Failed(const Error& error) {
  finishes_.Add({{"finish_reason", "error"}}).Increment();
  failures_.Add({{"kind", std::string(ErrorKindName(error.Kind()))}}).Increment();
}

}  // namespace tavrin::gateway
