// The Space's API description read and compared with the inputs tavrin
// sends, once and on the checker's thread.
#include "upstream/space_api_check.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "api/json.hpp"
#include "http_client/beast_client.hpp"
#include "support/fake_space.hpp"
#include "support/gradio_wire.hpp"
#include "upstream/qwen_service.hpp"
#include "upstream/translate.hpp"

namespace tavrin::upstream {
namespace {

using namespace std::chrono_literals;
using testsupport::FakeSpace;

TEST(ReadApiDescription, MatchesOnlyTheThirteenInputs) {
  struct Case {
    std::string body;
    SpaceApi want;
    std::string reason;
  } cases[] = {
      {testsupport::gradio::ApiInfo(13), SpaceApi::kMatches, ""},
      {testsupport::gradio::ApiInfo(12), SpaceApi::kNoLongerMatches,
       "the Space's /chat_response endpoint takes 12 inputs, tavrin sends 13"},
      {testsupport::gradio::ApiInfo(1), SpaceApi::kNoLongerMatches,
       "the Space's /chat_response endpoint takes 1 input, tavrin sends 13"},
      {R"({"named_endpoints":{"/chat":{"parameters":[]}},"unnamed_endpoints":{}})",
       SpaceApi::kNoLongerMatches, "the Space has no /chat_response endpoint"},
      {R"({"named_endpoints":{"/chat_response":{}}})", SpaceApi::kNoLongerMatches,
       "the Space's /chat_response endpoint lists no parameters"},
      // Not a description: nothing is known.
      {"<html>", SpaceApi::kUnchecked, "the API description is unreadable"},
      {R"({"detail":"Not Found"})", SpaceApi::kUnchecked, "the API description is unreadable"},
  };
  for (const auto& c : cases) {
    ApiCheck got = ReadApiDescription(c.body);
    EXPECT_EQ(got.api, c.want) << c.body;
    EXPECT_EQ(got.reason, c.reason) << c.body;
  }
}

TEST(ReadApiDescription, CountsWhatTheTranslationSends) {
  QwenService svc;
  svc.endpoint = "http://space";
  auto req = api::DecodeChatCompletionRequest(R"({"messages":[{"role":"user","content":"x"}]})");
  ASSERT_TRUE(req.ok());
  auto t = TranslateRequest(svc, {}, *req);
  ASSERT_TRUE(t.ok());
  auto payload = api::ReadWhole(t->jsonPayload);
  ASSERT_TRUE(payload.ok());
  EXPECT_EQ(payload->at("data").as_array().size(), kSpaceInputs);
}

TEST(CheckSpaceApi, ReadsTheFakeSpacesDescription) {
  auto space = FakeSpace::Start();
  ASSERT_TRUE(space.ok());
  http_client::BeastClient client;
  api::RequestSettings settings;
  settings.hfToken = "hf_secret";
  EXPECT_EQ(CheckSpaceApi(client, space->BaseUrl(), settings, {}).api, SpaceApi::kMatches);
  ASSERT_TRUE(space->Script(R"({"apiInputs":14})").ok());
  ApiCheck changed = CheckSpaceApi(client, space->BaseUrl(), settings, {});
  EXPECT_EQ(changed.api, SpaceApi::kNoLongerMatches);
  EXPECT_EQ(changed.reason, "the Space's /chat_response endpoint takes 14 inputs, tavrin sends 13");
  EXPECT_EQ(space->ApiInfoRequests(), 2u);
  // Behind a prefix, as the Space's own path.
  EXPECT_EQ(CheckSpaceApi(client, space->BaseUrl() + "/x", settings, {}).api,
            SpaceApi::kNoLongerMatches);
  // Not reachable: nothing known.
  ApiCheck gone = CheckSpaceApi(client, "http://127.0.0.1:9", settings, {});
  EXPECT_EQ(gone.api, SpaceApi::kUnchecked);
  EXPECT_FALSE(gone.reason.empty());
}

struct Lines {
  std::mutex mu;
  std::vector<std::string> lines;
  std::function<void(const std::string&)> Func() {
    return [this](const std::string& l) {
      std::lock_guard lock(mu);
      lines.push_back(l);
    };
  }
  std::vector<std::string> Get() {
    std::lock_guard lock(mu);
    return lines;
  }
};

// Waits until pred holds; false when patience ran out.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds patience = 5s) {
  auto until = std::chrono::steady_clock::now() + patience;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

TEST(SpaceApiChecker, LogsAChangeOnceAndStopsAtOnce) {
  auto space = FakeSpace::Start();
  ASSERT_TRUE(space.ok());
  ASSERT_TRUE(space->Script(R"({"apiInputs":12})").ok());
  auto client = std::make_shared<http_client::BeastClient>();
  auto pool = std::make_shared<SpacePool>(
      std::vector<std::string>{space->BaseUrl(), "http://127.0.0.1:9"}, 60s);
  Lines log;
  auto started = std::chrono::steady_clock::now();
  SpaceApiChecker checker(client, pool, {}, std::chrono::seconds(3600), log.Func());
  checker.Start();
  ASSERT_TRUE(eventually([&] { return log.Get().size() >= 2; })) << log.Get().size();
  auto statuses = pool->Statuses();
  EXPECT_EQ(statuses[0].api, SpaceApi::kNoLongerMatches);
  EXPECT_FALSE(statuses[0].inUse);
  EXPECT_EQ(statuses[1].api, SpaceApi::kUnchecked);
  EXPECT_TRUE(statuses[1].inUse);  // not reachable is not a reason to leave it out
  auto lines = log.Get();
  EXPECT_EQ(lines[0], "Space API check: " + space->BaseUrl() +
                          " no longer matches: the Space's /chat_response endpoint takes 12 "
                          "inputs, tavrin sends 13; chats leave it out (502 when no Space is "
                          "left) until it matches again");
  EXPECT_EQ(lines[1].rfind("Space API check: cannot read http://127.0.0.1:9/gradio_api/info (", 0),
            0u)
      << lines[1];
  // The pause before the next round is cut short by Stop.
  checker.Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  EXPECT_EQ(log.Get().size(), 2u);
}

}  // namespace
}  // namespace tavrin::upstream
