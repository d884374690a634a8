#include "gateway/command_line.hpp"

#include <gtest/gtest.h>

#include <map>

namespace tavrin::gateway {
namespace {

using base::ParseOutcome;

base::Env envFrom(std::map<std::string, std::string, std::less<>> vars) {
  return [vars = std::move(vars)](std::string_view name) {
    auto it = vars.find(name);
    return it == vars.end() ? std::string() : it->second;
  };
}

TEST(ParseCommandLine, NoArgumentsGiveTheDefaults) {
  CommandLineResult r = ParseCommandLine({});
  ASSERT_EQ(r.outcome, ParseOutcome::kOk);
  EXPECT_EQ(r.options.port, 8080);
  EXPECT_EQ(r.options.endpoint, kDefaultEndpoint);
  EXPECT_EQ(r.options.defaultModel, "Qwen/Qwen3.8-Flash-Next");
  EXPECT_TRUE(r.options.thinking);
  EXPECT_FALSE(r.options.accessLog);
  // Derived from the machine's memory, although the usage line says 1024.
  EXPECT_EQ(r.options.maxBodyMemory, kMaxBodyMemoryDerived);
  EXPECT_EQ(ParseCommandLine({"-max-body-memory", "1024"}).options.maxBodyMemory, 1024);
  for (const std::string* s : {&r.options.hfToken, &r.options.apiKey, &r.options.baseURL,
                               &r.options.userAgent, &r.options.socksProxy}) {
    EXPECT_EQ(*s, "");
  }
}

TEST(ParseCommandLine, FlagsAndAliases) {
  struct Case {
    std::vector<std::string> args;
    bool thinking;
    std::string proxy, userAgent;
  } cases[] = {
      {{"-thinking", "false"}, true, "", ""},  // "false" is the first non-flag: parsing stops
      {{"-thinking", "false", "-socks", "s"}, true, "", ""},
      {{"-thinking=false"}, false, "", ""},
      {{"-enable-thinking=false"}, false, "", ""},
      {{"--enable-thinking=0", "-thinking"}, true, "", ""},
      {{"-socks", "a", "-proxy", "b"}, true, "b", ""},  // the last of the names wins
      {{"-proxy=b", "--socks5", "c"}, true, "c", ""},
      {{"-ua", "x/1", "-user-agent=y/2"}, true, "", "y/2"},
  };
  for (const auto& c : cases) {
    CommandLineResult r = ParseCommandLine(c.args);
    ASSERT_EQ(r.outcome, ParseOutcome::kOk) << c.args[0] << ": " << r.message;
    EXPECT_EQ(r.options.thinking, c.thinking) << c.args[0];
    EXPECT_EQ(r.options.socksProxy, c.proxy) << c.args[0];
    EXPECT_EQ(r.options.userAgent, c.userAgent) << c.args[0];
  }

  CommandLineResult all =
      ParseCommandLine({"-port=0x1F90", "-endpoint", "http://e", "-model=", "-hf-token", "hf_t",
                        "-api-key", "k", "-base-url", "http://b", "rest", "-port", "1"});
  ASSERT_EQ(all.outcome, ParseOutcome::kOk);
  EXPECT_EQ(all.options.port, 8080);
  EXPECT_EQ(all.options.endpoint, "http://e");
  EXPECT_EQ(all.options.defaultModel, "");
  EXPECT_EQ(all.options.hfToken, "hf_t");
  EXPECT_EQ(all.options.apiKey, "k");
  EXPECT_EQ(all.options.baseURL, "http://b");

  EXPECT_EQ(ParseCommandLine({"-port", "-1"}).options.port, -1);  // no range check here
  EXPECT_TRUE(ParseCommandLine({"-access-log"}).options.accessLog);
  EXPECT_FALSE(ParseCommandLine({"-access-log=false"}).options.accessLog);
  EXPECT_EQ(ParseCommandLine({"-tokenizer", "/t.json"}).options.tokenizer, "/t.json");
  EXPECT_EQ(NewConfig(ParseCommandLine({"-tokenizer=/t.json"}).options).tokenizer, "/t.json");
  EXPECT_TRUE(NewConfig(ParseCommandLine({}).options).chatPage);
  EXPECT_FALSE(NewConfig(ParseCommandLine({"-chat-page=false"}).options).chatPage);
}

TEST(ParseCommandLine, HelpAndFaults) {
  EXPECT_EQ(ParseCommandLine({"-h"}).outcome, ParseOutcome::kHelp);
  EXPECT_EQ(ParseCommandLine({"--help"}).outcome, ParseOutcome::kHelp);
  struct Case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"-verbose"}, "flag provided but not defined: -verbose"},
      {{"-port", "80x"}, "invalid value \"80x\" for flag -port: parse error"},
      {{"-port=99999999999999999999"},
       "invalid value \"99999999999999999999\" for flag -port: value out of range"},
      {{"-thinking=maybe"}, "invalid boolean value \"maybe\" for -thinking: parse error"},
      {{"-model"}, "flag needs an argument: -model"},
      {{"---port=1"}, "bad flag syntax: ---port=1"},
  };
  for (const auto& c : cases) {
    CommandLineResult r = ParseCommandLine(c.args);
    EXPECT_EQ(r.outcome, ParseOutcome::kError) << c.args[0];
    EXPECT_EQ(r.message, c.message);
  }
}

TEST(CommandLineUsage, MatchesGoPrintDefaultsByteForByte) {
  EXPECT_EQ(CommandLineUsage("./tavrin"),
            "Usage of ./tavrin:\n"
            "  -access-key keys\n"
            "    \tComma-separated keys, one of which every model and chat request must present "
            "(Authorization: Bearer or api-key); also TAVRIN_ACCESS_KEYS\n"
            "  -access-keys-file path\n"
            "    \tpath of a file of access keys, one a line, read again when it changes\n"
            "  -access-log\n"
            "    \tLog one line per request (request id, method, path, status, duration, bytes)\n"
            "  -api-check-interval int\n"
            "    \tSeconds between checks that each Space's API still takes tavrin's inputs (0: "
            "no checks) (default 300)\n"
            "  -api-key string\n"
            "    \tOptional upstream API key for BYOK inference\n"
            "  -base-url string\n"
            "    \tOptional upstream base URL for BYOK inference\n"
            "  -body-timeout int\n"
            "    \tSeconds a request body may pause, then 408 (0: no limit) (default 60)\n"
            "  -chat-page\n"
            "    \tServe the chat page at /chat (-chat-page=false turns it off) (default true)\n"
            "  -cors-origins string\n"
            "    \tComma-separated origins browsers may call from (* for any) (default \"*\")\n"
            "  -drain-timeout int\n"
            "    \tSeconds requests in flight may take to finish after SIGTERM or SIGINT (default "
            "30)\n"
            "  -enable-thinking\n"
            "    \tAlias for -thinking (default true)\n"
            "  -endpoint string\n"
            "    \tUpstream HuggingFace Space URL (default "
            "\"https://qwen-qwen3-8-flash-next.hf.space\")\n"
            "  -fallback-endpoints URLs\n"
            "    \tComma-separated URLs of Spaces serving the same model, tried in order when "
            "-endpoint refuses or fails; also TAVRIN_FALLBACK_ENDPOINTS\n"
            "  -header-timeout int\n"
            "    \tSeconds a client may take to send a request's headers, then 408 (0: no limit) "
            "(default 60)\n"
            "  -hf-token string\n"
            "    \tOptional HuggingFace Token for private/gated spaces\n"
            "  -keepalive-timeout int\n"
            "    \tSeconds an idle kept-alive connection waits for its next request (0: no limit) "
            "(default 75)\n"
            "  -loop-threads int\n"
            "    \tThreads that serve the client connections (0: one per processor)\n"
            "  -max-body-memory int\n"
            "    \tMiB of request bodies held at once; a body past it gets 503 (default 1024)\n"
            "  -max-connections int\n"
            "    \tOpen client connections at most (0: half the descriptor limit)\n"
            "  -metrics-addr host:port\n"
            "    \thost:port to serve Prometheus metrics on at /metrics, e.g. 127.0.0.1:9464 (off "
            "when empty)\n"
            "  -model string\n"
            "    \tDefault model ID (default \"Qwen/Qwen3.8-Flash-Next\")\n"
            "  -port int\n"
            "    \tPort to listen on (default 8080)\n"
            "  -proxy string\n"
            "    \tAlias for -socks\n"
            "  -responses-store string\n"
            "    \tWhere stored Responses are kept: embedded (in the process), off, or "
            "redis://HOST:PORT/DB (shared by the instances that name it) (default \"embedded\")\n"
            "  -responses-store-cooloff int\n"
            "    \tMilliseconds store calls fail at once after Redis was found down, before one "
            "tries it again (default 2000)\n"
            "  -responses-store-mib int\n"
            "    \tMiB the embedded response store may hold; the oldest responses go first "
            "(default 64)\n"
            "  -responses-store-timeout int\n"
            "    \tMilliseconds a Redis connect or command may take before the store counts as "
            "down (default 1000)\n"
            "  -responses-store-ttl int\n"
            "    \tSeconds a stored response is kept (in Redis, its key's expiry) (default 3600)\n"
            "  -send-timeout int\n"
            "    \tSeconds a client may take no byte of an answer before it is dropped (0: no "
            "limit) (default 60)\n"
            "  -socks string\n"
            "    \tSOCKS5 proxy URL (e.g. socks5://127.0.0.1:1080)\n"
            "  -socks5 string\n"
            "    \tAlias for -socks\n"
            "  -space-cooldown int\n"
            "    \tSeconds a Space that failed, or refused without naming a time, is set aside "
            "(default 60)\n"
            "  -thinking\n"
            "    \tEnable thinking/reasoning mode by default (default true)\n"
            "  -tokenizer path\n"
            "    \tpath of the Qwen3 tokenizer.json for the usage counts (default: the one "
            "scripts/install-deps.sh fetches)\n"
            "  -ua string\n"
            "    \tAlias for -user-agent\n"
            "  -upstream-idle int\n"
            "    \tIdle connections to the Space kept at most; fewer while fewer were busy at once "
            "lately (0: none) (default 1024)\n"
            "  -user-agent string\n"
            "    \tCustom User-Agent header\n");
}

TEST(ChooseProxyURL, FlagThenEnvironmentInOrder) {
  struct Case {
    const char* note;
    std::string flag;
    std::map<std::string, std::string, std::less<>> env;
    std::string want;
  } cases[] = {
      {"flag wins", "socks5://f:1", {{"ALL_PROXY", "socks5://e:1"}}, "socks5://f:1"},
      {"nothing", "", {}, ""},
      {"all_proxy over SOCKS5_PROXY", "", {{"all_proxy", "a"}, {"SOCKS5_PROXY", "s5"}}, "a"},
      {"ALL_PROXY first", "", {{"ALL_PROXY", "A"}, {"all_proxy", "a"}}, "A"},
      {"empty values skipped",
       "",
       {{"ALL_PROXY", ""}, {"all_proxy", ""}, {"SOCKS5_PROXY", ""}, {"socks5_proxy", "s5"}},
       "s5"},
      {"last two", "", {{"SOCKS_PROXY", "S"}, {"socks_proxy", "s"}}, "S"},
      {"last", "", {{"socks_proxy", " s "}}, " s "},  // taken unchanged
      {"other variables ignored", "", {{"HTTPS_PROXY", "h"}, {"http_proxy", "h"}}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ChooseProxyURL(c.flag, envFrom(c.env)), c.want) << c.note;
}

TEST(RedactProxyURL, StripsUserAndPassword) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"socks5://user:pass@127.0.0.1:1080", "socks5://127.0.0.1:1080"},
      {"socks5://user@host:1080", "socks5://host:1080"},
      {"socks5://u:p@ss@host:1", "socks5://host:1"},  // up to the last "@"
      {"socks5://127.0.0.1:1080", "socks5://127.0.0.1:1080"},
      {"user:pass@host:1080", "host:1080"},  // no "//": cut from the start
      {"", ""},
      {"socks5://@host", "socks5://host"},
      {"socks5://u:p@host//x", "socks5://host//x"},
      // A "//" after the credentials is no scheme separator: the credentials still go.
      {"u:p@host//x", "host//x"},
  };
  for (const auto& c : cases) EXPECT_EQ(RedactProxyURL(c.in), c.want) << c.in;
}

TEST(NewConfig, CarriesTheFlagsAndTheChosenProxy) {
  CommandLineResult r =
      ParseCommandLine({"-port", "9", "-model", "m", "-hf-token", "hf_t", "-api-key", "k",
                        "-base-url", "b", "-ua", "ua/1", "-thinking=false"});
  ASSERT_EQ(r.outcome, ParseOutcome::kOk);
  Config c = NewConfig(r.options, envFrom({{"all_proxy", "socks5://p:1"}}));
  EXPECT_EQ(c.port, 9);
  EXPECT_EQ(c.endpoint, kDefaultEndpoint);
  EXPECT_EQ(c.modelFlag, "m");
  EXPECT_FALSE(c.thinking);
  EXPECT_EQ(c.socksProxy, "socks5://p:1");
  EXPECT_EQ(c.ConfiguredToken, "hf_t");
  EXPECT_EQ(c.ConfiguredAPIKey, "k");
  EXPECT_EQ(c.ConfiguredBaseURL, "b");
  EXPECT_EQ(c.ConfiguredUserAgent, "ua/1");
  EXPECT_EQ(c.env("all_proxy"), "socks5://p:1");  // the resolvers read the same environment
}

TEST(NewConfig, FallbackSpacesFromTheFlagElseTheEnvironment) {
  auto env = envFrom({{"TAVRIN_FALLBACK_ENDPOINTS", "http://e1.example, http://e2.example"}});
  Config fromEnv = NewConfig(ParseCommandLine({}).options, env);
  EXPECT_EQ(fromEnv.fallbackEndpoints,
            (std::vector<std::string>{"http://e1.example", "http://e2.example"}));
  EXPECT_EQ(fromEnv.spaceCooldown, 60);
  EXPECT_EQ(fromEnv.apiCheckInterval, 300);
  Config fromFlag = NewConfig(ParseCommandLine({"-fallback-endpoints", "http://f.example,",
                                                "-space-cooldown", "5", "-api-check-interval=0"})
                                  .options,
                              env);
  EXPECT_EQ(fromFlag.fallbackEndpoints, std::vector<std::string>{"http://f.example"});
  EXPECT_EQ(fromFlag.spaceCooldown, 5);
  EXPECT_EQ(fromFlag.apiCheckInterval, 0);
  EXPECT_TRUE(NewConfig(ParseCommandLine({}).options, envFrom({})).fallbackEndpoints.empty());
}

}  // namespace
}  // namespace tavrin::gateway
