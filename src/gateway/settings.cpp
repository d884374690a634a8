#include "gateway/settings.hpp"

#include <array>
#include <optional>

#include "base/text.hpp"

namespace tavrin::gateway {
namespace {

// Hugging Face user access tokens begin with this prefix.
constexpr std::string_view kHFTokenPrefix = "hf_";
// The placeholder key OpenAI clients are commonly given when no real key is needed.
constexpr std::string_view kDummyKey = "sk-dummy";
// "bearer" in any letter case and exactly one blank.
constexpr std::string_view kBearerPrefix = "bearer ";

// The lower-cased model names that mean the hosted Qwen model.
constexpr std::array<std::string_view, 6> kQwenAliases = {
    "qwen",
    "qwen-flash",
    "qwen3.8-flash",
    "qwen-flash-next",
    "qwen3.8-flash-next",
    "qwen/qwen3.8-flash-next",
};

std::string_view header(const http_server::Request* r, std::string_view name) {
  return r == nullptr ? std::string_view() : r->headers.Get(name);
}

// The client's key: the token of an Authorization header of the form
// "Bearer <token>", trimmed; nothing when the header is of another form.
// Without Authorization, x-api-key (as Anthropic's clients send their key)
// counts the same, trimmed.
std::optional<std::string> bearerToken(const http_server::Request* r) {
  std::string_view auth = header(r, "Authorization");
  if (auth.empty()) {
    std::string_view key = header(r, "x-api-key");
    if (key.empty()) return std::nullopt;
    return std::string(base::TrimSpace(key));
  }
  // Lower-casing never turns non-ASCII into "bearer ", so a match means the
  // header's own first 7 bytes are that word and the blank.
  if (!base::HasPrefix(base::ToLower(auth), kBearerPrefix) || auth.size() < kBearerPrefix.size()) {
    return std::nullopt;
  }
  return std::string(base::TrimSpace(auth.substr(kBearerPrefix.size())));
}

bool hasHFForm(std::string_view token) { return base::HasPrefix(token, kHFTokenPrefix); }

}  // namespace

std::string Config::EffectiveUserAgent(const http_server::Request* r) const {
  if (auto h = header(r, "X-User-Agent"); !h.empty()) return std::string(h);
  if (!ConfiguredUserAgent.empty()) return ConfiguredUserAgent;
  return std::string(api::kDefaultUserAgent);
}

bool Config::Admits(const http_server::Request& r, std::string_view keyHeader) const {
  if (!accessKeys) return true;
  if (auto t = bearerToken(&r); t && accessKeys->Admits(*t)) return true;
  return accessKeys->Admits(r.headers.Get(keyHeader));
}

std::string Config::PresentedAccessKey(const http_server::Request& r,
                                       std::string_view keyHeader) const {
  if (!accessKeys) return {};
  if (auto t = bearerToken(&r); t && accessKeys->Admits(*t)) return *t;
  if (auto h = r.headers.Get(keyHeader); accessKeys->Admits(h)) return std::string(h);
  return {};
}

std::string Config::EffectiveHFToken(const http_server::Request* r) const {
  if (auto h = header(r, "X-HF-Token"); !h.empty() && !isAccessKey(h)) return std::string(h);
  if (auto t = bearerToken(r); !accessKeys && t && hasHFForm(*t)) return *t;
  if (!ConfiguredToken.empty()) return ConfiguredToken;
  return env("HF_TOKEN");
}

std::string Config::EffectiveUpstreamKey(const http_server::Request* r) const {
  if (auto t = bearerToken(r);
      !accessKeys && t && !t->empty() && *t != "-" && !hasHFForm(*t) && *t != kDummyKey) {
    return *t;
  }
  if (auto h = header(r, "api-key"); !h.empty() && !isAccessKey(h)) return std::string(h);
  // A base URL the client chose is a destination the operator did not: the
  // operator's key (configured or in the environment) never goes with it.
  if (!header(r, "X-Base-URL").empty()) return {};
  if (!ConfiguredAPIKey.empty()) return ConfiguredAPIKey;
  if (auto v = env("OPENAI_API_KEY"); !v.empty()) return v;
  return env("QWEN_API_KEY");
}

std::string Config::EffectiveUpstreamBaseURL(const http_server::Request* r) const {
  if (auto h = header(r, "X-Base-URL"); !h.empty()) return std::string(h);
  if (!ConfiguredBaseURL.empty()) return ConfiguredBaseURL;
  if (auto v = env("OPENAI_BASE_URL"); !v.empty()) return v;
  return env("QWEN_BASE_URL");
}

bool Config::isAccessKey(std::string_view value) const {
  return accessKeys && accessKeys->Admits(value);
}

api::RequestSettings Config::ResolveRequestSettings(const http_server::Request* r,
                                                    std::string_view reqModel,
                                                    std::string_view defaultModel) const {
  api::RequestSettings s;
  s.userAgent = EffectiveUserAgent(r);
  s.hfToken = EffectiveHFToken(r);
  s.upstreamKey = EffectiveUpstreamKey(r);
  s.upstreamBaseURL = EffectiveUpstreamBaseURL(r);
  s.model = EffectiveModelID(reqModel, defaultModel);
  return s;
}

std::string EffectiveModelID(std::string_view reqModel, std::string_view defaultModel) {
  std::string_view clean = base::TrimSpace(reqModel);
  if (clean.empty()) return std::string(defaultModel);
  std::string lower = base::ToLower(clean);
  for (std::string_view alias : kQwenAliases) {
    if (lower == alias) return std::string(api::kQwenModelID);
  }
  return std::string(clean);
}

}  // namespace tavrin::gateway
