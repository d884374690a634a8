// The gateway's configured values and the resolvers of the five per-request
// settings. Each resolver takes the first non-empty of: request header,
// configured value, environment variable, built-in value.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "platform/http.hpp"

namespace tavrin::gateway {

// Process-wide values copied from the non-empty credential and user-agent
// flags at start-up. Written once before the server starts serving and only
// read afterwards, so request threads read them without a lock.
inline std::string ConfiguredUserAgent;
inline std::string ConfiguredToken;
inline std::string ConfiguredAPIKey;
inline std::string ConfiguredBaseURL;

// The User-Agent shown to the Space when neither the client nor the operator chose one.
inline constexpr std::string_view kDefaultUserAgent =
    "Mozilla/5.0 (X11; Linux x86_64; rv:153.0) Gecko/20100101 Firefox/153.0";

// The model every alias of the hosted Qwen model resolves to.
inline constexpr std::string_view kQwenModelID = "Qwen/Qwen3.8-Flash-Next";

// Looks up an environment variable; "" when it is unset. Empty and unset are
// the same to every reader here.
using Env = std::function<std::string(std::string_view name)>;

// The process environment (getenv). The gateway never changes its
// environment, so concurrent lookups are safe.
const Env& ProcessEnv();

// With r == nullptr the header steps are skipped. None of them fails.

// X-User-Agent, ConfiguredUserAgent, kDefaultUserAgent. Never empty.
std::string EffectiveUserAgent(const platform::Request* r);

// X-HF-Token, a Hugging Face bearer token from Authorization, ConfiguredToken, HF_TOKEN.
std::string EffectiveHFToken(const platform::Request* r, const Env& env = ProcessEnv());

// A bearer token from Authorization that is not "-", not a Hugging Face
// token and not the dummy key; then api-key, ConfiguredAPIKey,
// OPENAI_API_KEY, QWEN_API_KEY.
std::string EffectiveUpstreamKey(const platform::Request* r, const Env& env = ProcessEnv());

// X-Base-URL, ConfiguredBaseURL, OPENAI_BASE_URL, QWEN_BASE_URL.
std::string EffectiveUpstreamBaseURL(const platform::Request* r, const Env& env = ProcessEnv());

// reqModel trimmed; defaultModel when that is empty; kQwenModelID for the
// known aliases of the hosted model (any letter case); otherwise the trimmed name.
std::string EffectiveModelID(std::string_view reqModel, std::string_view defaultModel);

}  // namespace tavrin::gateway
