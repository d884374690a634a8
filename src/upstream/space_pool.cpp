#include "upstream/space_pool.hpp"

#include <algorithm>
#include <utility>

namespace tavrin::upstream {

std::string SpaceLabel(std::string_view endpoint) {
  endpoint = endpoint.substr(0, endpoint.find_first_of("?#"));
  size_t scheme = endpoint.find("://");
  size_t hostStart = scheme == std::string_view::npos ? 0 : scheme + 3;
  size_t hostEnd = endpoint.find('/', hostStart);
  std::string_view authority = endpoint.substr(hostStart, hostEnd - hostStart);
  size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(endpoint);
  std::string out(endpoint.substr(0, hostStart));
  out += authority.substr(at + 1);
  if (hostEnd != std::string_view::npos) out += endpoint.substr(hostEnd);
  return out;
}

SpacePool::SpacePool(std::vector<std::string> endpoints, std::chrono::seconds cooldown,
                     std::function<Clock::time_point()> now)
    : cooldown_(cooldown), now_(std::move(now)) {
  for (auto& e : endpoints) {
    while (!e.empty() && e.back() == '/') e.pop_back();
    Space s;
    s.endpoint = std::move(e);
    spaces_.push_back(std::move(s));
  }
}

std::vector<size_t> SpacePool::Order() const {
  std::lock_guard lock(mu_);
  const auto now = now_();
  refreshGauges(now);
  std::vector<size_t> order;
  size_t soonest = spaces_.size();
  for (size_t i = 0; i < spaces_.size(); ++i) {
    const Space& s = spaces_[i];
    if (s.api == SpaceApi::kNoLongerMatches) continue;
    if (s.asideUntil <= now) {
      order.push_back(i);
    } else if (soonest == spaces_.size() || s.asideUntil < spaces_[soonest].asideUntil) {
      soonest = i;
    }
  }
  if (order.empty() && soonest < spaces_.size()) order.push_back(soonest);
  return order;
}

void SpacePool::Answered(size_t i) {
  std::lock_guard lock(mu_);
  Space& s = spaces_[i];
  s.asideUntil = {};
  if (s.answered != nullptr) s.answered->Increment();
  refreshGauges(now_());
}

std::optional<std::chrono::seconds> SpacePool::setAside(size_t i, std::chrono::seconds d,
                                                        prometheus::Counter* Space::*counter) {
  std::lock_guard lock(mu_);
  Space& s = spaces_[i];
  const auto now = now_();
  const bool wasInUse = s.asideUntil <= now;
  s.asideUntil = std::max(s.asideUntil, now + d);
  if (s.*counter != nullptr) (s.*counter)->Increment();
  refreshGauges(now);
  if (!wasInUse || d.count() <= 0) return std::nullopt;
  return d;
}

std::optional<std::chrono::seconds> SpacePool::Refused(size_t i, std::chrono::seconds retryAfter) {
  return setAside(i, retryAfter.count() > 0 ? retryAfter : cooldown_, &Space::refused);
}

std::optional<std::chrono::seconds> SpacePool::Failed(size_t i) {
  return setAside(i, cooldown_, &Space::failed);
}

bool SpacePool::ApiChecked(size_t i, SpaceApi api, std::string reason) {
  std::lock_guard lock(mu_);
  Space& s = spaces_[i];
  // A Space that cannot be read keeps what the last reading found.
  if (api == SpaceApi::kUnchecked && s.api != SpaceApi::kUnchecked) {
    s.apiReason = std::move(reason);
    return false;
  }
  bool changed = s.api != api || (api == SpaceApi::kNoLongerMatches && s.apiReason != reason);
  s.api = api;
  s.apiReason = std::move(reason);
  refreshGauges(now_());
  return changed;
}

std::string SpacePool::MismatchReason() const {
  std::lock_guard lock(mu_);
  for (const Space& s : spaces_) {
    if (s.api == SpaceApi::kNoLongerMatches) return s.apiReason;
  }
  return {};
}

std::vector<SpaceStatus> SpacePool::Statuses() const {
  std::lock_guard lock(mu_);
  const auto now = now_();
  refreshGauges(now);
  std::vector<SpaceStatus> out;
  for (const Space& s : spaces_) {
    SpaceStatus st;
    st.space = SpaceLabel(s.endpoint);
    if (s.asideUntil > now) {
      st.asideSeconds = std::chrono::ceil<std::chrono::seconds>(s.asideUntil - now).count();
    }
    st.api = s.api;
    st.apiReason = s.apiReason;
    st.inUse = st.asideSeconds == 0 && s.api != SpaceApi::kNoLongerMatches;
    out.push_back(std::move(st));
  }
  return out;
}

void SpacePool::AttachMetrics(prometheus::Registry& r) {
  auto& up = prometheus::BuildGauge()
                 .Name("tavrin_space_up")
                 .Help(
                     "1 while the Space is in use; 0 while it is set aside (it refused for now "
                     "or failed all its attempts) or its API no longer matches.")
                 .Register(r);
  auto& api = prometheus::BuildGauge()
                  .Name("tavrin_space_api_matches")
                  .Help(
                      "0 once a check found that the Space's chat_response endpoint no longer "
                      "takes the inputs tavrin sends; else 1.")
                  .Register(r);
  auto& requests = prometheus::BuildCounter()
                       .Name("tavrin_space_requests_total")
                       .Help(
                           "Chats sent to the Space, by outcome: answered (the answer came from "
                           "it), refused (for now: a quota, a full queue) or failed (all its "
                           "attempts).")
                       .Register(r);
  std::lock_guard lock(mu_);
  for (Space& s : spaces_) {
    const std::string label = SpaceLabel(s.endpoint);
    s.up = &up.Add({{"space", label}});
    s.apiMatches = &api.Add({{"space", label}});
    s.answered = &requests.Add({{"space", label}, {"outcome", "answered"}});
    s.refused = &requests.Add({{"space", label}, {"outcome", "refused"}});
    s.failed = &requests.Add({{"space", label}, {"outcome", "failed"}});
  }
  refreshGauges(now_());
}

void SpacePool::refreshGauges(Clock::time_point now) const {
  for (const Space& s : spaces_) {
    if (s.up == nullptr) continue;
    bool matches = s.api != SpaceApi::kNoLongerMatches;
    s.up->Set(matches && s.asideUntil <= now ? 1 : 0);
    s.apiMatches->Set(matches ? 1 : 0);
  }
}

}  // namespace tavrin::upstream
