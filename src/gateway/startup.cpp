#include "gateway/startup.hpp"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>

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
  auto cfg = std::make_shared<const Config>(NewConfig(cl.options));

  // The tokenizer is read on first use; here only whether its file is there.
  // One named on the command line must be; without one, counts are 0.
  std::string tokenizerPath =
      cfg->tokenizer.empty() ? std::string(kDefaultTokenizerPath) : cfg->tokenizer;
  bool haveTokenizer = std::ifstream(tokenizerPath).is_open();
  if (!haveTokenizer && !cfg->tokenizer.empty()) {
    platform::Log("Tokenizer failed: cannot read " + tokenizerPath);
    return 1;
  }

  auto service =
      upstream::NewQwenService(cfg->endpoint, cfg->modelFlag, cfg->socksProxy, cfg->thinking);
  if (haveTokenizer) service->usage = std::make_shared<const upstream::UsageCounter>(tokenizerPath);
  std::shared_ptr<const upstream::QwenService> svc = std::move(service);
  platform::Router mux = NewRouter(svc, cfg);

  std::string addr = ":";
  addr += std::to_string(cfg->port);
  platform::Log("Starting tavrin gateway on " + addr + " -> " + cfg->endpoint);
  if (!cfg->socksProxy.empty()) {
    platform::Log("Routing through SOCKS5 proxy: " + RedactProxyURL(cfg->socksProxy));
  }
  if (!haveTokenizer) {
    platform::Log("No tokenizer at " + tokenizerPath +
                  " (scripts/fetch-tokenizer.sh fetches it): usage counts are 0");
  }

  // A client that goes away mid-answer must cost a failed write, not the process.
  std::signal(SIGPIPE, SIG_IGN);

  auto server = platform::HttpServer::Listen("", cfg->port);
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
