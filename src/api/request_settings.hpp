// The settings of one chat request, resolved by the caller (the gateway, from
// the client's headers, its own configuration and the environment) and handed
// to the service as one value.
#pragma once

#include <string>
#include <string_view>

namespace tavrin::api {

// The model every alias of the hosted Qwen model resolves to, and the
// service's default model.
inline constexpr std::string_view kQwenModelID = "Qwen/Qwen3.8-Flash-Next";

// The User-Agent shown to the Space when neither the client nor the operator chose one.
inline constexpr std::string_view kDefaultUserAgent =
    "Mozilla/5.0 (X11; Linux x86_64; rv:153.0) Gecko/20100101 Firefox/153.0";

struct RequestSettings {
  std::string userAgent{kDefaultUserAgent};  // User-Agent of both Space requests
  std::string hfToken;          // sent as a bearer token to the Space; empty: no Authorization
  std::string upstreamKey;      // the Space's pass-through API key (input slot 11); may be empty
  std::string upstreamBaseURL;  // the Space's pass-through base URL (input slot 10); may be empty
  std::string model;            // the resolved model id; empty: the service's default
};

}  // namespace tavrin::api
