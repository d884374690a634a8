// The gateway's configuration, made once at start-up and only read
// afterwards, and the resolvers of the five per-request settings. Each
// resolver takes the first non-empty of: request header, configured value,
// environment variable, built-in value.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "api/request_settings.hpp"
#include "base/env.hpp"
#include "gateway/access_keys.hpp"
#include "http_server/handler.hpp"

namespace tavrin::gateway {

// The process's configuration as a value: what the command line gave, after
// the start-up choices (the proxy URL), and the environment that the
// resolvers read. Start-up builds one (NewConfig) and shares it read-only
// with every request; tests build their own.
struct Config {
  int64_t port = 8080;
  std::string endpoint;  // -endpoint as given (the service trims it)
  // -fallback-endpoints (else TAVRIN_FALLBACK_ENDPOINTS): tried in order after endpoint.
  std::vector<std::string> fallbackEndpoints;
  int64_t spaceCooldown = 60;      // -space-cooldown, seconds
  int64_t apiCheckInterval = 300;  // -api-check-interval, seconds; 0: no checks
  std::string modelFlag;           // -model as given: the service's default and the health line
  bool thinking = true;            // -thinking
  std::string socksProxy;  // the chosen SOCKS5 proxy URL (flag or environment); may be empty
  bool accessLog = false;  // -access-log
  bool chatPage = true;    // -chat-page: serve the chat page at /chat
  std::string tokenizer;   // -tokenizer as given; empty: the default path
  // The access keys (-access-key, TAVRIN_ACCESS_KEYS, -access-keys-file); null: off.
  std::shared_ptr<const AccessKeys> accessKeys;
  // The origins a browser may call from (-cors-origins); empty: any ("*").
  std::vector<std::string> corsOrigins;

  // The non-empty credential and user-agent flags; "" when not given.
  std::string ConfiguredUserAgent;
  std::string ConfiguredToken;
  std::string ConfiguredAPIKey;
  std::string ConfiguredBaseURL;

  // Where the environment steps of the resolvers look.
  base::Env env = base::ProcessEnv();

  // Wherever Authorization counts below, x-api-key (Anthropic's clients'
  // header) counts the same when the request has no Authorization.

  // With access keys on: true when r presents one, as "Authorization: Bearer
  // <key>" (or x-api-key) or in keyHeader (api-key; an API may name its
  // own). Always true with access keys off.
  bool Admits(const http_server::Request& r, std::string_view keyHeader = "api-key") const;
  // The access key r presents (the one Admits accepted, in Authorization or
  // keyHeader); empty with access keys off.
  std::string PresentedAccessKey(const http_server::Request& r,
                                 std::string_view keyHeader = "api-key") const;

  // With r == nullptr the header steps are skipped. None of them fails.
  // With access keys on, Authorization carries the access key and is no step
  // of any resolver, and no access key is ever taken as a credential to send
  // on (the Space token and upstream key then come from X-HF-Token and api-key).

  // X-User-Agent, ConfiguredUserAgent, api::kDefaultUserAgent. Never empty.
  std::string EffectiveUserAgent(const http_server::Request* r) const;

  // X-HF-Token, a Hugging Face bearer token from Authorization, ConfiguredToken, HF_TOKEN.
  std::string EffectiveHFToken(const http_server::Request* r) const;

  // A bearer token from Authorization that is not "-", not a Hugging Face
  // token and not the dummy key; then api-key, ConfiguredAPIKey,
  // OPENAI_API_KEY, QWEN_API_KEY. When the request names its own base URL
  // (X-Base-URL), only the request's own two steps count: the operator's key
  // is never paired with a destination the client chose.
  std::string EffectiveUpstreamKey(const http_server::Request* r) const;

  // X-Base-URL, ConfiguredBaseURL, OPENAI_BASE_URL, QWEN_BASE_URL.
  std::string EffectiveUpstreamBaseURL(const http_server::Request* r) const;

  // The five settings of one chat request: the four above and
  // EffectiveModelID(reqModel, defaultModel).
  api::RequestSettings ResolveRequestSettings(const http_server::Request* r,
                                              std::string_view reqModel,
                                              std::string_view defaultModel) const;

 private:
  // True when value is one of the access keys (never sent on).
  bool isAccessKey(std::string_view value) const;
};

// reqModel trimmed; defaultModel when that is empty; api::kQwenModelID
// for the known aliases of the hosted model (any letter case); otherwise the
// trimmed name.
std::string EffectiveModelID(std::string_view reqModel, std::string_view defaultModel);

}  // namespace tavrin::gateway
