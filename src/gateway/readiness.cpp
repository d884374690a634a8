#include "gateway/readiness.hpp"

#include "api/json.hpp"

namespace tavrin::gateway {
namespace {

std::string_view apiName(upstream::SpaceApi a) {
  switch (a) {
    case upstream::SpaceApi::kMatches:
      return "matches";
    case upstream::SpaceApi::kNoLongerMatches:
      return "no_longer_matches";
    case upstream::SpaceApi::kUnchecked:
      break;
  }
  return "unchecked";
}

}  // namespace

Readiness ReadinessOf(bool serving, const upstream::SpacePool* spaces) {
  if (!serving) return {503, "{\"status\":\"draining\"}\n"};
  if (spaces == nullptr) return {200, "{\"status\":\"ready\"}\n"};
  auto statuses = spaces->Statuses();
  bool anyMatches = false;
  for (const auto& s : statuses)
    anyMatches = anyMatches || s.api != upstream::SpaceApi::kNoLongerMatches;
  Readiness out;
  out.status = anyMatches ? 200 : 503;
  api::JsonWriter j(out.body);
  j.BeginObject();
  j.Key("status");
  j.String(anyMatches ? "ready" : "not_ready");
  if (!anyMatches) {
    j.Key("reason");
    j.String("the Space's API no longer matches: " + spaces->MismatchReason());
  }
  j.Key("spaces");
  j.BeginArray();
  for (const auto& s : statuses) {
    j.BeginObject();
    j.Key("space");
    j.String(s.space);
    j.Key("state");
    j.String(s.asideSeconds > 0 ? "set_aside" : "in_use");
    if (s.asideSeconds > 0) {
      j.Key("retry_in");
      j.Int(s.asideSeconds);
    }
    j.Key("api");
    j.String(apiName(s.api));
    if (s.api != upstream::SpaceApi::kMatches && !s.apiReason.empty()) {
      j.Key("reason");
      j.String(s.apiReason);
    }
    j.EndObject();
  }
  j.EndArray();
  j.EndObject();
  out.body.push_back('\n');
  return out;
}

}  // namespace tavrin::gateway
