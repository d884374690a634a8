#include "store/store_metrics.hpp"

#include <string>

namespace tavrin::store {

StoreMetrics::StoreMetrics(prometheus::Registry& r)
    : bound_(prometheus::BuildGauge()
                 .Name("tavrin_responses_store_bound_bytes")
                 .Help("The embedded response store's bound: the bytes its records may take.")
                 .Register(r)
                 .Add({})),
      bytes_(prometheus::BuildGauge()
                 .Name("tavrin_responses_store_bytes")
                 .Help("The bytes the embedded response store's records are counted at.")
                 .Register(r)
                 .Add({})),
      entries_(prometheus::BuildGauge()
                   .Name("tavrin_responses_store_entries")
                   .Help("Responses held by the embedded response store.")
                   .Register(r)
                   .Add({})),
      failures_(prometheus::BuildCounter()
                    .Name("tavrin_responses_store_failures_total")
                    .Help("Response store calls that failed, by operation (save, read, delete) "
                          "and the failure's kind.")
                    .Register(r)) {
  auto& evictions = prometheus::BuildCounter()
                        .Name("tavrin_responses_store_evictions_total")
                        .Help(
                            "Responses the embedded store dropped before they were deleted, by "
                            "reason (bound: room for newer ones; age: older than the limit).")
                        .Register(r);
  evictions_[0] = &evictions.Add({{"reason", "bound"}});
  evictions_[1] = &evictions.Add({{"reason", "age"}});
  auto& circuit = prometheus::BuildGauge()
                      .Name("tavrin_responses_store_circuit")
                      .Help(
                          "The Redis response store's breaker: 1 for its state (closed: calls go "
                          "to Redis; open: they fail at once after Redis was found down; "
                          "probing: one call sees whether it is back), 0 for the others.")
                      .Register(r);
  circuit_[0] = &circuit.Add({{"state", "closed"}});
  circuit_[1] = &circuit.Add({{"state", "open"}});
  circuit_[2] = &circuit.Add({{"state", "probing"}});
}

void StoreMetrics::Circuit(CircuitBreaker::State s) {
  auto at = static_cast<size_t>(s);
  for (size_t i = 0; i < circuit_.size(); ++i) circuit_[i]->Set(i == at ? 1 : 0);
}

void StoreMetrics::Failed(StoreOp op, const Error& error) {
  static constexpr std::array<const char*, 3> kOps = {"save", "read", "delete"};
  failures_
      .Add({{"op", kOps[static_cast<size_t>(op)]},
            {"kind", std::string(ErrorKindName(error.Kind()))}})
      .Increment();
}

}  // namespace tavrin::store
