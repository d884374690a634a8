#include "gateway/command_line.hpp"

#include <algorithm>
#include <array>

#include "base/text.hpp"

namespace tavrin::gateway {

void RegisterFlags(base::FlagSet& fs, Options& o) {
  fs.IntVar(&o.port, "port", 8080, "Port to listen on");
  fs.StringVar(&o.endpoint, "endpoint", kDefaultEndpoint, "Upstream HuggingFace Space URL");
  fs.StringVar(&o.defaultModel, "model", api::kQwenModelID, "Default model ID");
  fs.BoolVar(&o.thinking, "thinking", true, "Enable thinking/reasoning mode by default");
  fs.BoolVar(&o.thinking, "enable-thinking", o.thinking, "Alias for -thinking");
  fs.StringVar(&o.hfToken, "hf-token", "", "Optional HuggingFace Token for private/gated spaces");
  fs.StringVar(&o.apiKey, "api-key", "", "Optional upstream API key for BYOK inference");
  fs.StringVar(&o.baseURL, "base-url", "", "Optional upstream base URL for BYOK inference");
  fs.StringVar(&o.userAgent, "user-agent", "", "Custom User-Agent header");
  fs.StringVar(&o.userAgent, "ua", o.userAgent, "Alias for -user-agent");
  fs.StringVar(&o.socksProxy, "socks", "", "SOCKS5 proxy URL (e.g. socks5://127.0.0.1:1080)");
  fs.StringVar(&o.socksProxy, "proxy", o.socksProxy, "Alias for -socks");
  fs.StringVar(&o.socksProxy, "socks5", o.socksProxy, "Alias for -socks");
  fs.BoolVar(&o.accessLog, "access-log", false,
             "Log one line per request (request id, method, path, status, duration, bytes)");
  fs.StringVar(&o.tokenizer, "tokenizer", "",
               "`path` of the Qwen3 tokenizer.json for the usage counts (default: the one "
               "scripts/install-deps.sh fetches)");
  fs.IntVar(&o.headerTimeout, "header-timeout", 60,
            "Seconds a client may take to send a request's headers, then 408 (0: no limit)");
  fs.IntVar(&o.bodyTimeout, "body-timeout", 60,
            "Seconds a request body may pause, then 408 (0: no limit)");
  fs.IntVar(&o.keepAliveTimeout, "keepalive-timeout", 75,
            "Seconds an idle kept-alive connection waits for its next request (0: no limit)");
  fs.IntVar(&o.sendTimeout, "send-timeout", 60,
            "Seconds a client may take no byte of an answer before it is dropped (0: no limit)");
  fs.IntVar(&o.maxConnections, "max-connections", 0,
            "Open client connections at most (0: half the descriptor limit)");
  fs.IntVar(&o.upstreamIdle, "upstream-idle", 1024,
            "Idle connections to the Space kept at most; fewer while fewer were busy at once "
            "lately (0: none)");
  fs.IntVar(&o.maxBodyMemory, "max-body-memory", 1024,
            "MiB of request bodies held at once; a body past it gets 503");
  fs.IntVar(&o.loopThreads, "loop-threads", 0,
            "Threads that serve the client connections (0: one per processor)");
  fs.IntVar(&o.drainTimeout, "drain-timeout", 30,
            "Seconds requests in flight may take to finish after SIGTERM or SIGINT");
  fs.StringVar(&o.accessKey, "access-key", "",
               "Comma-separated `keys`, one of which every model and chat request must present "
               "(Authorization: Bearer or api-key); also TAVRIN_ACCESS_KEYS");
  fs.StringVar(&o.accessKeysFile, "access-keys-file", "",
               "`path` of a file of access keys, one a line, read again when it changes");
  fs.StringVar(&o.corsOrigins, "cors-origins", "*",
               "Comma-separated origins browsers may call from (* for any)");
  fs.StringVar(&o.metricsAddr, "metrics-addr", "",
               "`host:port` to serve Prometheus metrics on at /metrics, e.g. 127.0.0.1:9464 (off "
               "when empty)");
  fs.BoolVar(&o.chatPage, "chat-page", true,
             "Serve the chat page at /chat (-chat-page=false turns it off)");
  fs.StringVar(&o.responsesStore, "responses-store", "embedded",
               "Where stored Responses are kept: embedded (in the process), off, or "
               "redis://HOST:PORT/DB (shared by the instances that name it)");
  fs.IntVar(&o.responsesStoreMiB, "responses-store-mib", 64,
            "MiB the embedded response store may hold; the oldest responses go first");
  fs.IntVar(&o.responsesStoreTTL, "responses-store-ttl", 3600,
            "Seconds a stored response is kept (in Redis, its key's expiry)");
  fs.IntVar(&o.responsesStoreTimeout, "responses-store-timeout", 1000,
            "Milliseconds a Redis connect or command may take before the store counts as down");
  fs.IntVar(&o.responsesStoreCoolOff, "responses-store-cooloff", 2000,
            "Milliseconds store calls fail at once after Redis was found down, before one tries "
            "it again");
  fs.StringVar(&o.fallbackEndpoints, "fallback-endpoints", "",
               "Comma-separated `URLs` of Spaces serving the same model, tried in order when "
               "-endpoint refuses or fails; also TAVRIN_FALLBACK_ENDPOINTS");
  fs.IntVar(&o.spaceCooldown, "space-cooldown", 60,
            "Seconds a Space that failed, or refused without naming a time, is set aside");
  fs.IntVar(&o.apiCheckInterval, "api-check-interval", 300,
            "Seconds between checks that each Space's API still takes tavrin's inputs (0: no "
            "checks)");
}

CommandLineResult ParseCommandLine(const std::vector<std::string>& args) {
  CommandLineResult out;
  base::FlagSet fs;
  RegisterFlags(fs, out.options);
  // Not given: derived from the machine's memory (the usage line keeps the
  // 1024 it always showed).
  out.options.maxBodyMemory = kMaxBodyMemoryDerived;
  base::FlagParseResult r = fs.Parse(args);
  out.outcome = r.outcome;
  out.message = std::move(r.message);
  return out;
}

std::string CommandLineUsage(std::string_view programName) {
  Options o;
  base::FlagSet fs;
  RegisterFlags(fs, o);
  return fs.Usage(programName);
}

std::string ChooseProxyURL(std::string_view flagValue, const base::Env& env) {
  if (!flagValue.empty()) return std::string(flagValue);
  static constexpr std::array<std::string_view, 6> kProxyVars = {
      "ALL_PROXY", "all_proxy", "SOCKS5_PROXY", "socks5_proxy", "SOCKS_PROXY", "socks_proxy",
  };
  for (std::string_view name : kProxyVars) {
    if (std::string v = env(name); !v.empty()) return v;
  }
  return "";
}

Config NewConfig(const Options& o, const base::Env& env) {
  Config c;
  c.port = o.port;
  c.endpoint = o.endpoint;
  c.modelFlag = o.defaultModel;
  c.thinking = o.thinking;
  c.socksProxy = ChooseProxyURL(o.socksProxy, env);
  c.accessLog = o.accessLog;
  c.chatPage = o.chatPage;
  c.tokenizer = o.tokenizer;
  c.ConfiguredUserAgent = o.userAgent;
  c.ConfiguredToken = o.hfToken;
  c.ConfiguredAPIKey = o.apiKey;
  c.ConfiguredBaseURL = o.baseURL;
  if (base::TrimSpace(o.corsOrigins) != "*") c.corsOrigins = AccessKeys::SplitList(o.corsOrigins);
  c.fallbackEndpoints = AccessKeys::SplitList(
      o.fallbackEndpoints.empty() ? env("TAVRIN_FALLBACK_ENDPOINTS") : o.fallbackEndpoints);
  c.spaceCooldown = std::max<int64_t>(o.spaceCooldown, 0);
  c.apiCheckInterval = std::max<int64_t>(o.apiCheckInterval, 0);
  c.env = env;
  return c;
}

Status LoadAccessKeys(const Options& o, const base::Env& env, Config& c) {
  std::vector<std::string> keys = AccessKeys::SplitList(o.accessKey);
  for (std::string& k : AccessKeys::SplitList(env("TAVRIN_ACCESS_KEYS")))
    keys.push_back(std::move(k));
  if (keys.empty() && o.accessKeysFile.empty()) return Status::Ok();
  auto loaded = AccessKeys::Load(std::move(keys), o.accessKeysFile);
  if (!loaded) return loaded.error();
  c.accessKeys = std::move(loaded).value();
  return Status::Ok();
}

std::string RedactProxyURL(std::string_view url) {
  size_t at = url.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  // Only a "//" before the credentials is the scheme's; one after them (in a
  // path) must not decide where the cut starts, or the credentials would stay.
  size_t start = 0;
  if (size_t slashes = url.find("//"); slashes != std::string_view::npos && slashes + 2 <= at) {
    start = slashes + 2;
  }
  std::string out(url.substr(0, start));
  out += url.substr(at + 1);
  return out;
}

}  // namespace tavrin::gateway
