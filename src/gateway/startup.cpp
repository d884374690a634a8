#include "gateway/startup.hpp"

#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "gateway/command_line.hpp"
#include "gateway/endpoints.hpp"
#include "gateway/settings.hpp"
#include "platform/http_server.hpp"
#include "platform/log.hpp"
#include "upstream/qwen_service.hpp"

namespace tavrin::gateway {

int Run(const std::string& programName, const std::vector<std::string>& args) {
  auto cl = ParseCommandLine(args);
  if (cl.outcome == platform::ParseOutcome::kHelp) {
    std::fputs(CommandLineUsage(programName).c_str(), stderr);
    return 0;
  }
  if (cl.outcome == platform::ParseOutcome::kError) {
    std::fputs((cl.message + "\n" + CommandLineUsage(programName)).c_str(), stderr);
    return 2;
  }
  const Options& o = cl.options;

  if (!o.userAgent.empty()) ConfiguredUserAgent = o.userAgent;
  if (!o.hfToken.empty()) ConfiguredToken = o.hfToken;
  if (!o.apiKey.empty()) ConfiguredAPIKey = o.apiKey;
  if (!o.baseURL.empty()) ConfiguredBaseURL = o.baseURL;

  std::string proxyURL = ChooseProxyURL(o.socksProxy);
  std::shared_ptr<const upstream::QwenService> svc = upstream::NewQwenService(
      o.endpoint, o.defaultModel, o.hfToken, o.apiKey, o.baseURL, proxyURL, o.thinking);
  platform::Router mux = NewRouter(svc, o.defaultModel, o.accessLog);

  std::string addr = ":";
  addr += std::to_string(o.port);
  platform::Log("Starting tavrin gateway on " + addr + " -> " + o.endpoint);
  if (!proxyURL.empty()) platform::Log("Routing through SOCKS5 proxy: " + RedactProxyURL(proxyURL));

  // A client that goes away mid-answer must cost a failed write, not the process.
  std::signal(SIGPIPE, SIG_IGN);

  auto server = platform::HttpServer::Listen("", o.port);
  if (!server) {
    platform::Log("Server failed: " + server.error().Message());
    return 1;
  }
  Status st = server->Serve(mux);
  platform::Log("Server failed: " + (st ? std::string("server stopped") : st.error().Message()));
  // End at once, like a fatal log: destroying the server would wait for
  // every request still being served.
  std::exit(1);
}

}  // namespace tavrin::gateway
