// The Spaces a chat may go to: the -endpoint first, then the fallbacks that
// serve the same model, each with its health. A Space that refused for now
// (a quota, a full queue) or failed all its attempts is set aside for its
// Retry-After or the cooldown; one whose API no longer matches the inputs
// tavrin sends is left out until a check finds it matching again.
#pragma once

#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/registry.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin::upstream {

// What the latest check of a Space's API description found.
enum class SpaceApi {
  kUnchecked,  // not read yet, or it could not be read (the Space is tried all the same)
  kMatches,    // /chat_response takes the inputs tavrin sends
  kNoLongerMatches,
};

// One Space as /readyz shows it.
struct SpaceStatus {
  std::string space;         // the endpoint without user name, password or query
  bool inUse = true;         // not set aside and its API not known to differ
  int64_t asideSeconds = 0;  // set aside: seconds until it is tried again
  SpaceApi api = SpaceApi::kUnchecked;
  std::string apiReason;  // why the API does not match, or could not be read
};

// The endpoint as it may be shown (logs, metrics labels, /readyz): without
// user name and password and without its query.
std::string SpaceLabel(std::string_view endpoint);

// Safe from every thread. The state sits behind a mutex held only to read or
// set a few fields, never across a wait.
class SpacePool {
 public:
  using Clock = std::chrono::steady_clock;

  // endpoints in the order they are tried, each without its trailing "/".
  // cooldown: how long a Space that failed, or refused without naming a
  // time, is set aside. now: the clock (tests stand in their own).
  SpacePool(std::vector<std::string> endpoints, std::chrono::seconds cooldown,
            std::function<Clock::time_point()> now = Clock::now);

  size_t Size() const { return spaces_.size(); }
  const std::string& Endpoint(size_t i) const { return spaces_[i].endpoint; }

  // The Spaces a new chat tries, in order: those in use; when none is, the
  // one set aside that comes back first, so that a chat is never refused
  // without asking a Space (and one Space alone behaves as it always did).
  // A Space whose API no longer matches is never in it: empty when that holds
  // for all of them.
  std::vector<size_t> Order() const;

  // The chat's answer came from Space i: it is in use again.
  void Answered(size_t i);
  // Space i refused for now: set aside for retryAfter (the cooldown when 0).
  // Both give how long it is now set aside when it was in use until now
  // (nothing when it already was set aside, or the time is 0), for the log.
  std::optional<std::chrono::seconds> Refused(size_t i, std::chrono::seconds retryAfter);
  // Space i failed all its attempts: set aside for the cooldown.
  std::optional<std::chrono::seconds> Failed(size_t i);

  // The outcome of a check of Space i's API; reason says why it does not
  // match (or could not be read). True when the state changed.
  bool ApiChecked(size_t i, SpaceApi api, std::string reason);
  // Why the Spaces' API no longer matches (the first one's reason).
  std::string MismatchReason() const;

  std::vector<SpaceStatus> Statuses() const;

  // Counts per Space from now on: tavrin_space_up, tavrin_space_api_matches
  // and tavrin_space_requests_total, labelled by SpaceLabel (one series per
  // configured Space, so the labels are bounded by the list).
  void AttachMetrics(prometheus::Registry& r);

 private:
  struct Space {
    std::string endpoint;
    Clock::time_point asideUntil{};
    SpaceApi api = SpaceApi::kUnchecked;
    std::string apiReason;
    prometheus::Gauge* up = nullptr;
    prometheus::Gauge* apiMatches = nullptr;
    prometheus::Counter* answered = nullptr;
    prometheus::Counter* refused = nullptr;
    prometheus::Counter* failed = nullptr;
  };

  std::optional<std::chrono::seconds> setAside(size_t i, std::chrono::seconds d,
                                               prometheus::Counter* Space::*counter);
  // Brings the gauges up to date (a set-aside time may have run out); mu_ held.
  void refreshGauges(Clock::time_point now) const;

  const std::chrono::seconds cooldown_;
  const std::function<Clock::time_point()> now_;
  mutable std::mutex mu_;
  std::vector<Space> spaces_;
};

}  // namespace tavrin::upstream
