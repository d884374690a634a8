#include "upstream/qwen_service.hpp"

#include <utility>

#include "base/clock.hpp"
#include "http_client/beast_client.hpp"
#include "socks/socks5_dialer.hpp"

namespace tavrin::upstream {

std::vector<api::ModelItem> QwenService::ListModels() const {
  int64_t now = base::UnixNow();
  std::string primaryID = modelName.empty() ? std::string(kDefaultModelName) : modelName;
  // The fixed ids are listed even when primaryID is one of them.
  return {
      {primaryID, "model", now, "qwen"},
      {"qwen3.8-flash-next", "model", now, "qwen"},
      {"qwen-flash-next", "model", now, "qwen"},
      {"qwen-flash", "model", now, "qwen"},
  };
}

std::shared_ptr<QwenService> NewQwenService(std::string endpoint, std::string modelName,
                                            std::string socksProxy, bool enableThinking) {
  while (!endpoint.empty() && endpoint.back() == '/') endpoint.pop_back();

  http_client::BeastClientOptions
      options;  // 300 s per attempt, 10 s connect and TLS, 100 idle, 90 s
  if (!socksProxy.empty()) {
    // Every new connection, the first and each after idle ones expire, is
    // tunnelled; the proxy URL keys the pool.
    options.dial = socks::MakeSOCKS5DialHook(socksProxy);
    options.dialKey = socksProxy;
  }

  auto svc = std::make_shared<QwenService>();
  svc->endpoint = std::move(endpoint);
  svc->modelName = modelName.empty() ? std::string(kDefaultModelName) : std::move(modelName);
  svc->enableThinking = enableThinking;
  svc->client = std::make_shared<http_client::BeastClient>(std::move(options));
  return svc;
}

}  // namespace tavrin::upstream
