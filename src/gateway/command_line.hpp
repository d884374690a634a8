// The tavrin command line: its flags, the options they fill, and the
// start-up choices made from them (the SOCKS5 proxy URL and how it is logged).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/flags.hpp"
#include "gateway/settings.hpp"

namespace tavrin::gateway {

// -max-body-memory not given: the budget is DefaultBodyMemory().
inline constexpr int64_t kMaxBodyMemoryDerived = -1;

// Where scripts/fetch-tokenizer.sh puts the Qwen3 tokenizer.json, fixed at
// build time (the CMake cache value TAVRIN_TOKENIZER_JSON).
inline constexpr std::string_view kDefaultTokenizerPath = TAVRIN_TOKENIZER_JSON;

// The hosted Space that serves the default model.
inline constexpr std::string_view kDefaultEndpoint = "https://qwen-qwen3-8-flash-next.hf.space";

// The values of the flags, after parsing. Values are kept as given: the
// service trims and defaults them.
struct Options {
  int64_t port = 8080;
  std::string endpoint{kDefaultEndpoint};
  std::string defaultModel{api::kQwenModelID};
  bool thinking = true;
  std::string hfToken;
  std::string apiKey;
  std::string baseURL;
  std::string userAgent;
  std::string socksProxy;
  bool accessLog = false;
  bool chatPage = true;
  std::string tokenizer;  // empty: kDefaultTokenizerPath
  // The public port's limits, in seconds (0: no limit) and counts; see
  // http_server::ServerOptions.
  int64_t headerTimeout = 60;
  int64_t bodyTimeout = 60;
  int64_t keepAliveTimeout = 75;
  int64_t sendTimeout = 60;
  int64_t maxConnections = 0;
  int64_t upstreamIdle = 1024;   // idle connections to the Space kept at most
  int64_t maxBodyMemory = 1024;  // MiB; kMaxBodyMemoryDerived when not given
  int64_t loopThreads = 0;       // 0: one per processor
  int64_t drainTimeout = 30;
  std::string accessKey;       // comma-separated; with TAVRIN_ACCESS_KEYS and the file
  std::string accessKeysFile;  // one key a line
  std::string corsOrigins = "*";
  std::string metricsAddr;  // host:port of the metrics listener; empty: none
  // Stored Responses: "embedded", "off" or "redis://HOST:PORT/DB"; see store/open_store.hpp.
  std::string responsesStore = "embedded";
  int64_t responsesStoreMiB = 64;        // the embedded store's bound
  int64_t responsesStoreTTL = 3600;      // seconds a stored response lives
  int64_t responsesStoreTimeout = 1000;  // milliseconds a Redis connect or command may take
  int64_t responsesStoreCoolOff = 2000;  // milliseconds Redis calls fail at once after a failure
  std::string fallbackEndpoints;         // comma-separated; empty: TAVRIN_FALLBACK_ENDPOINTS
  int64_t spaceCooldown = 60;            // seconds a failed or refusing Space is set aside
  int64_t apiCheckInterval = 300;        // seconds between checks of the Spaces' API; 0: none
};

// Registers the flags on fs, bound to the fields of o, in their
// documented order; an alias follows the flag it names and shows the default
// its variable had at that point. o must outlive fs.
void RegisterFlags(base::FlagSet& fs, Options& o);

struct CommandLineResult {
  base::ParseOutcome outcome = base::ParseOutcome::kOk;
  Options options;      // kOk: the parsed values
  std::string message;  // kError: the fault's line
};

// Parses the arguments after the program name. On kHelp the caller prints
// CommandLineUsage to standard error and exits 0; on kError it prints message,
// a line feed and the usage, and exits 2. Arguments after the flags are ignored.
CommandLineResult ParseCommandLine(const std::vector<std::string>& args);

// "Usage of <programName>:\n" and one entry per flag (FlagSet::Usage).
std::string CommandLineUsage(std::string_view programName);

// The SOCKS5 proxy URL to use: flagValue when non-empty, else the first
// non-empty of ALL_PROXY, all_proxy, SOCKS5_PROXY, socks5_proxy, SOCKS_PROXY,
// socks_proxy; else "". Taken unchanged.
std::string ChooseProxyURL(std::string_view flagValue, const base::Env& env = base::ProcessEnv());

// The configuration of a process started with o: the flag values, the proxy
// URL chosen by ChooseProxyURL, the credential and user-agent flags as the
// configured values, and env for the per-request resolvers.
Config NewConfig(const Options& o, const base::Env& env = base::ProcessEnv());

// Loads the access keys of o (-access-key, TAVRIN_ACCESS_KEYS in env,
// -access-keys-file) into c.accessKeys; none given leaves them off. Fails
// when the file cannot be read.
Status LoadAccessKeys(const Options& o, const base::Env& env, Config& c);

// url without its user name and password, for the log: everything from just
// after the scheme's "//" (from the start when there is none before the last
// "@") up to and including the last "@" is removed. A URL without "@" is
// returned unchanged.
std::string RedactProxyURL(std::string_view url);

}  // namespace tavrin::gateway
