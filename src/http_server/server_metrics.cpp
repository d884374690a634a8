#include "http_server/server_metrics.hpp"

#include <string>

namespace tavrin::http_server {

ServerMetrics::ServerMetrics(prometheus::Registry& r)
    : open_(prometheus::BuildGauge()
                .Name("tavrin_open_connections")
                .Help("Client connections open on the main port.")
                .Register(r)
                .Add({})) {
  auto& refused = prometheus::BuildCounter()
                      .Name("tavrin_connections_refused_total")
                      .Help(
                          "Clients answered 503 before their request was served, by the limit "
                          "that refused them.")
                      .Register(r);
  static constexpr std::array<std::string_view, 4> kRefusals = {"connections", "threads",
                                                                "descriptors", "body_memory"};
  for (size_t i = 0; i < kRefusals.size(); ++i) {
    refused_[i] = &refused.Add({{"limit", std::string(kRefusals[i])}});
  }
  auto& limits = prometheus::BuildCounter()
                     .Name("tavrin_time_limits_hit_total")
                     .Help("Client connections ended by a time limit, by the limit.")
                     .Register(r);
  static constexpr std::array<std::string_view, 4> kLimits = {"header", "body", "idle", "send"};
  for (size_t i = 0; i < kLimits.size(); ++i) {
    timeLimits_[i] = &limits.Add({{"limit", std::string(kLimits[i])}});
  }
}

}  // namespace tavrin::http_server
