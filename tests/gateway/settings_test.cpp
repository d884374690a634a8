#include "gateway/settings.hpp"

#include <gtest/gtest.h>

#include <map>
#include <utility>
#include <vector>

namespace tavrin::gateway {
namespace {

using HeaderList = std::vector<std::pair<std::string, std::string>>;
using Env = base::Env;
using EnvMap = std::map<std::string, std::string, std::less<>>;

http_server::Request requestWith(const HeaderList& headers) {
  http_server::Request r;
  for (const auto& [name, value] : headers) r.headers.Add(name, value);
  return r;
}

Env envFrom(EnvMap vars) {
  return [vars = std::move(vars)](std::string_view name) {
    auto it = vars.find(name);
    return it == vars.end() ? std::string() : it->second;
  };
}

// A configuration with nothing configured; each test sets what it needs and
// resolves through the environment it names.
class SettingsTest : public ::testing::Test {
 protected:
  const Config& withEnv(Env env) {
    cfg.env = std::move(env);
    return cfg;
  }
  Config cfg;
};

TEST_F(SettingsTest, NothingGivenGivesBuiltInValues) {
  Env none = envFrom({});
  http_server::Request empty;
  const http_server::Request* requests[] = {nullptr, &empty};
  for (const http_server::Request* r : requests) {
    EXPECT_EQ(cfg.EffectiveUserAgent(r), api::kDefaultUserAgent);
    EXPECT_EQ(withEnv(none).EffectiveHFToken(r), "");
    EXPECT_EQ(withEnv(none).EffectiveUpstreamKey(r), "");
    EXPECT_EQ(withEnv(none).EffectiveUpstreamBaseURL(r), "");
  }
}

TEST_F(SettingsTest, UserAgent) {
  http_server::Request r = requestWith({{"x-user-agent", "client/1"}, {"X-User-Agent", "second"}});
  EXPECT_EQ(cfg.EffectiveUserAgent(&r), "client/1");  // name in any case, first value
  cfg.ConfiguredUserAgent = "operator/2";
  EXPECT_EQ(cfg.EffectiveUserAgent(&r), "client/1");
  http_server::Request blank = requestWith({{"X-User-Agent", ""}});
  EXPECT_EQ(cfg.EffectiveUserAgent(&blank), "operator/2");
  EXPECT_EQ(cfg.EffectiveUserAgent(nullptr), "operator/2");
}

TEST_F(SettingsTest, TokenAndKeyFromHeaders) {
  struct Case {
    const char* note;
    HeaderList headers;
    std::string token, key;  // with HF_TOKEN=env-hf and OPENAI_API_KEY=env-key
  } cases[] = {
      {"hf bearer is the token, never the key",
       {{"Authorization", "Bearer hf_abc"}},
       "hf_abc",
       "env-key"},
      {"hf bearer, key from api-key",
       {{"Authorization", "Bearer hf_abc"}, {"api-key", "k1"}},
       "hf_abc",
       "k1"},
      {"other bearer is the key", {{"Authorization", "Bearer sk-real"}}, "env-hf", "sk-real"},
      {"X-HF-Token wins over an hf bearer",
       {{"X-HF-Token", "mine"}, {"Authorization", "Bearer hf_abc"}},
       "mine",
       "env-key"},
      {"X-HF-Token unchanged", {{"X-HF-Token", " hf x "}}, " hf x ", "env-key"},
      {"scheme in capitals", {{"Authorization", "BEARER sk-up"}}, "env-hf", "sk-up"},
      {"scheme in mixed case, token case kept",
       {{"Authorization", "bEaReR Sk-Mixed"}},
       "env-hf",
       "Sk-Mixed"},
      {"token trimmed", {{"Authorization", "Bearer   sk-pad \t"}}, "env-hf", "sk-pad"},
      {"hf token trimmed", {{"Authorization", "Bearer  hf_x "}}, "hf_x", "env-key"},
      {"blank token: api-key",
       {{"Authorization", "Bearer    "}, {"api-key", "k2"}},
       "env-hf",
       "k2"},
      {"the word alone", {{"Authorization", "Bearer"}}, "env-hf", "env-key"},
      {"word and tab", {{"Authorization", "Bearer\tsk-x"}}, "env-hf", "env-key"},
      {"another scheme", {{"Authorization", "Basic dXNlcjpwYXNz"}}, "env-hf", "env-key"},
      {"dash is no key", {{"Authorization", "Bearer -"}, {"api-key", "k3"}}, "env-hf", "k3"},
      {"dummy is no key", {{"Authorization", "Bearer sk-dummy"}}, "env-hf", "env-key"},
      {"dummy compared byte for byte",
       {{"Authorization", "Bearer SK-DUMMY"}},
       "env-hf",
       "SK-DUMMY"},
      {"hf prefix compared byte for byte", {{"Authorization", "Bearer HF_x"}}, "env-hf", "HF_x"},
      {"the bare prefix has the hf form", {{"Authorization", "Bearer hf_"}}, "hf_", "env-key"},
      {"api-key unchanged, no tests", {{"api-key", "sk-dummy"}}, "env-hf", "sk-dummy"},
      {"first Authorization counts",
       {{"Authorization", "Basic x"}, {"authorization", "Bearer sk-2"}},
       "env-hf",
       "env-key"},
      // Anthropic's clients send their key as x-api-key: it counts as a bearer token.
      {"x-api-key is the key", {{"x-api-key", " sk-ant-real "}}, "env-hf", "sk-ant-real"},
      {"x-api-key hf token", {{"x-api-key", "hf_k"}}, "hf_k", "env-key"},
      {"x-api-key dummy is no key", {{"x-api-key", "sk-dummy"}}, "env-hf", "env-key"},
      {"Authorization wins over x-api-key",
       {{"Authorization", "Bearer sk-a"}, {"x-api-key", "sk-b"}},
       "env-hf",
       "sk-a"},
  };
  Env env = envFrom({{"HF_TOKEN", "env-hf"}, {"OPENAI_API_KEY", "env-key"}});
  for (const auto& c : cases) {
    http_server::Request r = requestWith(c.headers);
    EXPECT_EQ(withEnv(env).EffectiveHFToken(&r), c.token) << c.note;
    EXPECT_EQ(withEnv(env).EffectiveUpstreamKey(&r), c.key) << c.note;
  }
}

TEST_F(SettingsTest, FallbackOrder) {
  struct Case {
    const char* note;
    std::string configuredToken, configuredKey, configuredURL;
    EnvMap env;
    std::string token, key, url;
  } cases[] = {
      {"configured values before the environment",
       "cfg-hf",
       "cfg-key",
       "cfg-url",
       {{"HF_TOKEN", "e"}, {"OPENAI_API_KEY", "e"}, {"OPENAI_BASE_URL", "e"}},
       "cfg-hf",
       "cfg-key",
       "cfg-url"},
      {"OPENAI_ before QWEN_",
       "",
       "",
       "",
       {{"OPENAI_API_KEY", "ok"},
        {"QWEN_API_KEY", "qk"},
        {"OPENAI_BASE_URL", "ou"},
        {"QWEN_BASE_URL", "qu"}},
       "",
       "ok",
       "ou"},
      {"empty variables are passed over",
       "",
       "",
       "",
       {{"HF_TOKEN", ""},
        {"OPENAI_API_KEY", ""},
        {"QWEN_API_KEY", "qk"},
        {"OPENAI_BASE_URL", ""},
        {"QWEN_BASE_URL", "qu"}},
       "",
       "qk",
       "qu"},
  };
  for (const auto& c : cases) {
    cfg.ConfiguredToken = c.configuredToken;
    cfg.ConfiguredAPIKey = c.configuredKey;
    cfg.ConfiguredBaseURL = c.configuredURL;
    Env env = envFrom(c.env);
    EXPECT_EQ(withEnv(env).EffectiveHFToken(nullptr), c.token) << c.note;
    EXPECT_EQ(withEnv(env).EffectiveUpstreamKey(nullptr), c.key) << c.note;
    EXPECT_EQ(withEnv(env).EffectiveUpstreamBaseURL(nullptr), c.url) << c.note;
  }
}

TEST_F(SettingsTest, HeadersBeatConfiguredValues) {
  cfg.ConfiguredToken = "cfg-hf";
  cfg.ConfiguredAPIKey = "cfg-key";
  cfg.ConfiguredBaseURL = "cfg-url";
  Env env = envFrom({});
  http_server::Request r = requestWith({{"x-hf-token", "h-hf"},
                                        {"API-KEY", "h-key"},
                                        {"x-base-url", " http://h/v1 "},
                                        {"Authorization", "Bearer hf_z"}});
  EXPECT_EQ(withEnv(env).EffectiveHFToken(&r), "h-hf");
  EXPECT_EQ(withEnv(env).EffectiveUpstreamKey(&r), "h-key");
  EXPECT_EQ(withEnv(env).EffectiveUpstreamBaseURL(&r), " http://h/v1 ");  // unchanged

  http_server::Request bearer = requestWith({{"Authorization", "Bearer hf_z"}});
  EXPECT_EQ(withEnv(env).EffectiveHFToken(&bearer), "hf_z");
  EXPECT_EQ(withEnv(env).EffectiveUpstreamKey(&bearer), "cfg-key");
  http_server::Request blank = requestWith({{"X-Base-URL", ""}, {"X-HF-Token", ""}});
  EXPECT_EQ(withEnv(env).EffectiveUpstreamBaseURL(&blank), "cfg-url");
  EXPECT_EQ(withEnv(env).EffectiveHFToken(&blank), "cfg-hf");
}

TEST_F(SettingsTest, AClientsBaseURLNeverGetsTheOperatorsKey) {
  cfg.ConfiguredAPIKey = "cfg-key";
  struct Case {
    HeaderList headers;
    EnvMap env;
    std::string key;
    const char* note;
  } cases[] = {
      {{{"X-Base-URL", "https://anywhere.example/v1"}}, {}, "", "configured key withheld"},
      {{{"X-Base-URL", "https://anywhere.example/v1"}},
       {{"OPENAI_API_KEY", "env-key"}, {"QWEN_API_KEY", "q-key"}},
       "",
       "environment keys withheld"},
      {{{"X-Base-URL", "https://anywhere.example/v1"}, {"api-key", "own"}}, {}, "own", "own key"},
      {{{"X-Base-URL", "https://anywhere.example/v1"}, {"Authorization", "Bearer sk-own"}},
       {},
       "sk-own",
       "own bearer key"},
      {{{"X-Base-URL", "https://anywhere.example/v1"}, {"Authorization", "Bearer sk-dummy"}},
       {},
       "",
       "the dummy key is no key"},
      {{{"X-Base-URL", ""}}, {}, "cfg-key", "an empty X-Base-URL is not given"},
      {{}, {}, "cfg-key", "the operator's base URL keeps the operator's key"},
  };
  for (const auto& c : cases) {
    http_server::Request r = requestWith(c.headers);
    const Config& resolved = withEnv(envFrom(c.env));
    EXPECT_EQ(resolved.EffectiveUpstreamKey(&r), c.key) << c.note;
    EXPECT_EQ(resolved.ResolveRequestSettings(&r, "", "m").upstreamKey, c.key) << c.note;
  }
}

TEST_F(SettingsTest, WithAccessKeysAuthorizationIsTheAccessKeyOnly) {
  cfg.accessKeys = *AccessKeys::Load({"acc"}, "");
  cfg.ConfiguredAPIKey = "cfg-key";
  cfg.ConfiguredToken = "cfg-hf";
  struct Case {
    HeaderList headers;
    bool admitted;
    std::string hfToken, key;
  } cases[] = {
      {{}, false, "cfg-hf", "cfg-key"},
      {{{"Authorization", "Bearer acc"}}, true, "cfg-hf", "cfg-key"},
      {{{"Authorization", "Bearer hf_x"}}, false, "cfg-hf", "cfg-key"},  // no Space token step
      {{{"Authorization", "Bearer sk-x"}}, false, "cfg-hf", "cfg-key"},  // no upstream key step
      {{{"api-key", "acc"}}, true, "cfg-hf", "cfg-key"},                 // consumed, not sent on
      {{{"Authorization", "Bearer acc"}, {"api-key", "sk-own"}, {"X-HF-Token", "hf_own"}},
       true,
       "hf_own",
       "sk-own"},
      {{{"Authorization", "Bearer acc"}, {"X-HF-Token", "acc"}}, true, "cfg-hf", "cfg-key"},
  };
  for (const auto& c : cases) {
    http_server::Request r = requestWith(c.headers);
    const Config& resolved = withEnv(envFrom({}));
    EXPECT_EQ(resolved.Admits(r), c.admitted);
    EXPECT_EQ(resolved.PresentedAccessKey(r), c.admitted ? "acc" : "");
    EXPECT_EQ(resolved.EffectiveHFToken(&r), c.hfToken);
    EXPECT_EQ(resolved.EffectiveUpstreamKey(&r), c.key);
  }
  cfg.accessKeys.reset();
  EXPECT_TRUE(cfg.Admits(http_server::Request{})) << "off: every request is admitted";
  EXPECT_EQ(cfg.PresentedAccessKey(requestWith({{"Authorization", "Bearer acc"}})), "");
}

TEST(EffectiveModelID, ResolvesAliasesAndTrims) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", "dflt"},
      {" \t\n\xC2\xA0", "dflt"},  // white space only, NBSP included
      {"qwen", "Qwen/Qwen3.8-Flash-Next"},
      {"  QWEN\t", "Qwen/Qwen3.8-Flash-Next"},
      {"qwen-flash", "Qwen/Qwen3.8-Flash-Next"},
      {"qwen3.8-flash", "Qwen/Qwen3.8-Flash-Next"},
      {"Qwen-Flash-Next", "Qwen/Qwen3.8-Flash-Next"},
      {"qwen3.8-flash-next", "Qwen/Qwen3.8-Flash-Next"},
      {"qwen/qwen3.8-flash-next", "Qwen/Qwen3.8-Flash-Next"},
      {"\xE2\x80\x83qwen\xE3\x80\x80", "Qwen/Qwen3.8-Flash-Next"},  // EM SPACE, ideographic space
      {"qwen3.8", "qwen3.8"},                                       // only starts like an alias
      {"  My-Model ", "My-Model"},
      {"qwen flash", "qwen flash"},
  };
  for (const auto& c : cases) EXPECT_EQ(EffectiveModelID(c.in, "dflt"), c.want) << c.in;
  EXPECT_EQ(EffectiveModelID("  ", " raw default "), " raw default ");  // default unchanged
}

TEST_F(SettingsTest, ResolvesTheFiveSettingsIntoOneValue) {
  cfg.ConfiguredToken = "cfg-hf";
  http_server::Request r = requestWith(
      {{"Authorization", "Bearer sk-client"}, {"X-User-Agent", "agent/1"}, {"X-Base-URL", "u"}});
  api::RequestSettings s =
      withEnv(envFrom({{"HF_TOKEN", "env-hf"}})).ResolveRequestSettings(&r, " qwen ", "dflt");
  EXPECT_EQ(s.userAgent, "agent/1");
  EXPECT_EQ(s.hfToken, "cfg-hf");
  EXPECT_EQ(s.upstreamKey, "sk-client");
  EXPECT_EQ(s.upstreamBaseURL, "u");
  EXPECT_EQ(s.model, "Qwen/Qwen3.8-Flash-Next");
  EXPECT_EQ(cfg.ResolveRequestSettings(nullptr, "", "dflt").model, "dflt");
}

}  // namespace
}  // namespace tavrin::gateway
