// What /readyz answers: whether this process should be sent chats, and the
// state of each Space it sends them to.
#pragma once

#include <string>

#include "upstream/space_pool.hpp"

namespace tavrin::gateway {

struct Readiness {
  int status = 200;
  std::string body;  // JSON and a line feed
};

// 503 {"status":"draining"} once a drain has begun (serving false); 503
// {"status":"not_ready","reason":"the Space's API no longer matches: ...",
// "spaces":[...]} when no Space's API matches; else 200 {"status":"ready"},
// with "spaces" when there is a pool. Each Space:
//   {"space": URL without credentials, "state": "in_use" or "set_aside",
//    "retry_in": seconds (set aside only), "api": "matches",
//    "no_longer_matches" or "unchecked", "reason": why (when not "matches")}
Readiness ReadinessOf(bool serving, const upstream::SpacePool* spaces);

}  // namespace tavrin::gateway
