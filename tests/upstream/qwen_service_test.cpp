#include "upstream/qwen_service.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "support/local_http_server.hpp"

namespace tavrin::upstream {
namespace {

using testsupport::LocalHttpServer;
using testsupport::RecordedRequest;
using testsupport::Reply;

TEST(NewQwenService, TrimsEveryTrailingSlashOfTheEndpoint) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"https://qwen-qwen3-demo.hf.space", "https://qwen-qwen3-demo.hf.space"},
      {"https://qwen-qwen3-demo.hf.space/", "https://qwen-qwen3-demo.hf.space"},
      {"https://qwen-qwen3-demo.hf.space///", "https://qwen-qwen3-demo.hf.space"},
      {"http://127.0.0.1:7860/prefix//", "http://127.0.0.1:7860/prefix"},
      {"https://x.hf.space/ ", "https://x.hf.space/ "},  // nothing else is touched
      {"///", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(NewQwenService(c.in, "", "", false)->endpoint, c.want) << c.in;
  }
}

TEST(NewQwenService, CopiesTheDefaultsAndMakesTheClient) {
  auto svc = NewQwenService("https://x.hf.space/", "", "", true);
  // An empty model name selects this default; a given name, as further down, is kept as it is.
  EXPECT_EQ(svc->modelName, "Qwen/Qwen3.8-Flash-Next");
  EXPECT_TRUE(svc->enableThinking);
  EXPECT_NE(svc->client, nullptr);
  EXPECT_TRUE(static_cast<bool>(svc->sleep));
  EXPECT_EQ(NewQwenService("", "qwen-flash", "", false)->modelName, "qwen-flash");
  EXPECT_FALSE(NewQwenService("", "", "", false)->enableThinking);
}

TEST(QwenService, ListModelsGivesFourEntriesWithOneTimestamp) {
  struct Case {
    std::string model;
    std::vector<std::string> want;
  } cases[] = {
      {"", {"Qwen/Qwen3.8-Flash-Next", "qwen3.8-flash-next", "qwen-flash-next", "qwen-flash"}},
      {"custom/model", {"custom/model", "qwen3.8-flash-next", "qwen-flash-next", "qwen-flash"}},
      // Not de-duplicated.
      {"qwen-flash", {"qwen-flash", "qwen3.8-flash-next", "qwen-flash-next", "qwen-flash"}},
  };
  auto unixNow = [] {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  };
  for (const auto& c : cases) {
    auto svc = NewQwenService("https://x.hf.space", c.model, "", false);
    // The clock is read on both sides of the call and in whole seconds, so the bounds hold even if
    // a second ticks over during it.
    int64_t before = unixNow();
    auto models = svc->ListModels();
    int64_t after = unixNow();
    // This has to stop the test on a mismatch, since the loop indexes the four wanted names with i
    // and the checks after it read models[0].
    ASSERT_EQ(models.size(), 4u) << c.model;
    for (size_t i = 0; i < models.size(); ++i) {
      EXPECT_EQ(models[i].ID, c.want[i]) << c.model << " #" << i;
      EXPECT_EQ(models[i].Object, "model");
      EXPECT_EQ(models[i].OwnedBy, "qwen");
      // With all timestamps equal to the first, the two range checks after the loop cover the
      // whole list.
      EXPECT_EQ(models[i].Created, models[0].Created);
    }
    EXPECT_GE(models[0].Created, before);
    EXPECT_LE(models[0].Created, after);
  }
}

// With a proxy setting no connection may go straight to the Space: here the
// proxy is not listening, so the request fails without reaching the server.
TEST(NewQwenService, WithAProxyNoConnectionGoesDirect) {
  LocalHttpServer space([](const RecordedRequest&, Reply& reply) { reply.Send(200, "ok"); });
  auto maker = [&]() -> Result<http_client::ClientRequest> {
    return http_client::ClientRequest{"GET", space.Url("/"), {}, ""};
  };

  auto direct = NewQwenService(space.Url(), "", "", false);
  auto resp = DoWithFibonacciRetry(*direct->client, maker, 1, {});
  ASSERT_TRUE(resp.ok()) << resp.error().Message();
  EXPECT_EQ(space.Connections(), 1u);

  std::string proxy = "socks5://127.0.0.1:" + std::to_string(testsupport::UnusedPort());
  auto proxied = NewQwenService(space.Url(), "", proxy, false);
  resp = DoWithFibonacciRetry(*proxied->client, maker, 1, {});
  ASSERT_FALSE(resp.ok());
  EXPECT_THAT(resp.error().Message(), ::testing::HasSubstr("socks5"));
  EXPECT_EQ(space.Connections(), 1u);
}

}  // namespace
}  // namespace tavrin::upstream
