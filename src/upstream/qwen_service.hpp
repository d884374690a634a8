// QwenService: the gateway's one handle on the hosted Space, with the defaults
// that stand in when a request brings nothing better and the one upstream
// HTTP client through which every upstream request goes.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "api/records.hpp"
#include "gateway/settings.hpp"
#include "platform/error.hpp"
#include "platform/http.hpp"
#include "platform/http_client.hpp"
#include "upstream/retry.hpp"

namespace tavrin::upstream {

// The model id of a service made without one.
inline constexpr std::string_view kDefaultModelName = gateway::kQwenModelID;

// Set once by NewQwenService and only read afterwards, from many request
// threads at once (tests may replace client and sleep before first use).
class QwenService {
 public:
  std::string endpoint;   // the Space's base URL, no trailing "/"
  std::string modelName;  // default model id; never empty
  std::string token;      // default Space token; may be empty
  std::string apiKey;     // default pass-through API key; may be empty
  std::string baseURL;    // default pass-through base URL; may be empty
  bool enableThinking = false;
  std::shared_ptr<platform::HttpClient> client;  // safe for many threads
  Sleeper sleep = RealSleep;                     // the retry loop's pauses

  // The four model entries, all with the same creation time (now).
  std::vector<api::ModelItem> ListModels() const;

  // Answers one chat request through the Space. Gives an error only while
  // nothing has been written to w, so the caller can still answer 502; r is
  // read for its headers only, and the upstream requests are not bound to it.
  Status Chat(platform::ResponseWriter& w, const platform::Request& r,
              api::ChatCompletionRequest req) const;
};

// Builds the service: endpoint without its trailing slashes, modelName or
// kDefaultModelName, the rest as given, and the pooled upstream client, whose
// every connection goes through the SOCKS5 proxy socksProxy when that is not
// empty. Never fails: a bad endpoint or proxy URL shows on the first request.
std::shared_ptr<QwenService> NewQwenService(std::string endpoint, std::string modelName,
                                            std::string token, std::string apiKey,
                                            std::string baseURL, std::string socksProxy,
                                            bool enableThinking);

}  // namespace tavrin::upstream
