#include "upstream/metrics.hpp"

#include <string>

#include "base/metric_buckets.hpp"

namespace tavrin::upstream {
namespace {

// The order must match index(): kJoin is 0 and kStream is 1, here as in attempts_ and durations_.
constexpr std::array<const char*, 2> kPhases = {"join", "stream"};

// A retry's cause: "status" (with the code), "refused" (no connection
// made), else the kind's name ("timeout", "tls", "closed", "protocol", ...).
std::string causeOf(const Error& e) {
  if (e.Is(ErrorKind::kHttpStatus)) return "status";
  if (e.Is(ErrorKind::kConnect)) return "refused";
  return std::string(ErrorKindName(e.Kind()));
}

// A status code as a label: only the three digits of a real status, so a
// peer's odd reply cannot make new series without bound.
std::string codeOf(const Error& e) {
  int code = e.HttpStatus();
  // 503 gives "503", while 0 or 999 gives the empty label, so there are at most 501 values.
  return code >= 100 && code <= 599 ? std::to_string(code) : "";
}

}  // namespace

UpstreamMetrics::UpstreamMetrics(prometheus::Registry& r, bool socks5)
    : socks5_(socks5),
      retries_(prometheus::BuildCounter()
                   .Name("tavrin_upstream_retries_total")
                   .Help("Failed upstream attempts that another attempt followed, by request "
                         "and cause (code: the status for cause=\"status\").")
                   .Register(r)),
      dialFailures_(prometheus::BuildCounter()
                        .Name("tavrin_socks5_dial_failures_total")
                        .Help("Upstream connections that could not be made through the SOCKS5 "
                              "proxy.")
                        .Register(r)
                        .Add({})),
      stops_(prometheus::BuildCounter()
                 .Name("tavrin_stop_sequences_hit_total")
                 .Help("Answers that a stop sequence of the request ended.")
                 .Register(r)
                 .Add({})),
      jsonFailures_(prometheus::BuildCounter()
                        .Name("tavrin_structured_output_failures_total")
                        .Help("Answers that asked for JSON (response_format) whose reply held no "
                              "readable JSON value.")
                        .Register(r)
                        .Add({})) {
  auto& attempts = prometheus::BuildCounter()
                       .Name("tavrin_upstream_attempts_total")
                       .Help("Upstream request attempts, by request (join or stream).")
                       .Register(r);
  auto& durations = prometheus::BuildHistogram()
                        .Name("tavrin_upstream_request_duration_seconds")
                        .Help(
                            "Upstream requests from the first attempt to the outcome, retries "
                            "included, by request (join or stream).")
                        .Register(r);
  for (size_t i = 0; i < kPhases.size(); ++i) {
    attempts_[i] = &attempts.Add({{"request", kPhases[i]}});
    durations_[i] = &durations.Add({{"request", kPhases[i]}}, base::DurationBuckets());
  }
}

void UpstreamMetrics::AttemptFailed(UpstreamPhase phase, const Error& failure, bool retrying) {
  // Counted before the retrying check, so that the last attempt counts too: three refused dials in
  // one loop give 3 dial failures but 2 retries.
  if (socks5_ && failure.Is(ErrorKind::kConnect)) dialFailures_.Increment();
  if (!retrying) return;
  // Add returns the existing counter when these labels were used before, so repeated causes add up
  // in one series.
  retries_
      .Add({{"request", kPhases[index(phase)]},
            {"cause", causeOf(failure)},
            {"code", codeOf(failure)}})
      .Increment();
}

void UpstreamMetrics::Duration(UpstreamPhase phase, std::chrono::steady_clock::duration d) {
  // Converts to fractional seconds, the unit in the metric's name: 1500 ms is observed as 1.5.
  durations_[index(phase)]->Observe(std::chrono::duration<double>(d).count());
}

}  // namespace tavrin::upstream
