// The Space's refusals for now as clients see them (OpenAI's 429 with
// Retry-After on every route, Anthropic's rate_limit_error on Messages, the rate-limit error event
// of a stream), the Spaces' states on /readyz and in the metrics, and the 502 of a Space whose API
// no longer matches, served in-process in front of fake Spaces.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "api/json.hpp"
#include "gateway/endpoints.hpp"
#include "gateway/metrics_registry.hpp"
#include "http_server/server.hpp"
#include "support/fake_space.hpp"
#include "support/raw_client.hpp"
#include "upstream/space_pool.hpp"

namespace tavrin::gateway {
namespace {

using testsupport::Answer;
using namespace std::chrono_literals;

constexpr std::string_view kWhole = R"({"messages":[{"role":"user","content":"hi"}]})";
constexpr std::string_view kStreamed =
    R"({"stream":true,"messages":[{"role":"user","content":"hi"}]})";

class RefusalsTest : public ::testing::Test {
 protected:
  // spaces fake Spaces, the first one the -endpoint.
  void start(size_t spaces) {
    std::vector<std::string> endpoints;
    for (size_t i = 0; i < spaces; ++i) {
      auto s = testsupport::FakeSpace::Start();
      ASSERT_TRUE(s.ok()) << s.error().Message();
      spaces_.push_back(std::move(s).value());
      endpoints.push_back(spaces_.back().BaseUrl());
    }
    auto svc = upstream::NewQwenService(endpoints[0], "", "", true);
    svc->sleep = [](std::chrono::milliseconds, const runtime::CancelToken&) {};
    svc->spaces = pool_ = std::make_shared<upstream::SpacePool>(endpoints, 60s);
    pool_->AttachMetrics(metrics_.Registry());
    auto cfg = std::make_shared<Config>();
    auto server = http_server::BackgroundServer::Start("127.0.0.1", 0, NewRouter(svc, cfg));
    ASSERT_TRUE(server.ok()) << server.error().Message();
    server_.emplace(std::move(server).value());
  }

  Answer post(std::string_view path, std::string_view body) {
    return testsupport::Exchange(
        server_->Port(), testsupport::RawRequest("POST", std::string(path), std::string(body), ""));
  }
  Answer get(std::string_view path) {
    return testsupport::Exchange(server_->Port(),
                                 testsupport::RawRequest("GET", std::string(path), "", ""));
  }

  gateway::MetricsRegistry metrics_{"test"};
  std::vector<testsupport::FakeSpace> spaces_;
  std::shared_ptr<upstream::SpacePool> pool_;
  std::optional<http_server::BackgroundServer> server_;
};

boost::json::value jsonOf(const std::string& body) {
  auto v = api::ReadWhole(body);
  EXPECT_TRUE(v.ok()) << body;
  return v.ok() ? *v : boost::json::value();
}

TEST_F(RefusalsTest, EachRefusalIsA429WithItsTimeOrStaysAFailure) {
  start(1);
  struct Case {
    const char* name;
    const char* script;
    int status;
    const char* retryAfter;  // "": no header
    const char* says;        // in the message
  } cases[] = {
      {"quota with a time",
       R"({"steps":[{"error":"You have exceeded your GPU quota (60s requested vs. 56s left). )"
       R"(retry in 0:09:48"}]})",
       429, "588", "You have exceeded your GPU quota"},
      {"quota without a time", R"({"steps":[{"error":"ZeroGPU quota exceeded"}]})", 429, "",
       "ZeroGPU quota exceeded"},
      {"queue is full", R"({"steps":[{"error":"Queue is full"}]})", 429, "", "Queue is full"},
      {"join 429 with a long Retry-After", R"({"joinStatus":429,"retryAfter":"120"})", 429, "120",
       "HTTP status 429"},
      {"join 429 without Retry-After", R"({"joinStatus":429})", 429, "", "HTTP status 429"},
      {"join 503: retried, then a failure", R"({"joinStatus":503})", 502, "", "HTTP status 503"},
      {"join 404: not retried", R"({"joinStatus":404})", 502, "",
       "request failed without retry: HTTP status 404"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(spaces_[0].Script(c.script).ok());
    struct Route {
      std::string_view path, body;
    } routes[] = {
        {"/v1/chat/completions", kWhole},
        {"/v1/responses", R"({"input":"hi"})"},
        {"/v1/messages",
         R"({"model":"m","max_tokens":9,"messages":[{"role":"user","content":"hi"}]})"},
    };
    for (const auto& route : routes) {
      SCOPED_TRACE(route.path);
      pool_->Answered(0);  // the refusal before sets it aside; ask it again
      Answer a = post(route.path, route.body);
      EXPECT_EQ(a.status, c.status) << a.body;
      EXPECT_EQ(a.Header("Retry-After"), c.retryAfter);
      EXPECT_NE(a.body.find(c.says), std::string::npos) << a.body;
      if (c.status == 429) {
        auto v = jsonOf(a.body);
        if (route.path == "/v1/messages") {  // Anthropic's shape
          EXPECT_EQ(v.at("error").at("type"), "rate_limit_error");
        } else {
          EXPECT_EQ(v.at("error").at("code"), "rate_limit_exceeded");
          EXPECT_EQ(v.at("error").at("type"), "requests");
        }
      }
    }
  }
  // Only the 404 went without retries.
  ASSERT_TRUE(spaces_[0].Reset().ok());
  ASSERT_TRUE(spaces_[0].Script(R"({"joinStatus":404})").ok());
  pool_->Answered(0);
  post("/v1/chat/completions", kWhole);
  EXPECT_EQ(spaces_[0].RecordedRequests().size(), 1u);
}

TEST_F(RefusalsTest, AStreamEndsWithTheRateLimitErrorEvent) {
  start(1);
  ASSERT_TRUE(spaces_[0].Script(R"({"steps":[{"error":"ZeroGPU quota exceeded"}]})").ok());
  Answer a = post("/v1/chat/completions", kStreamed);
  EXPECT_EQ(a.status, 200);
  EXPECT_NE(a.body.find("data: {\"error\":{\"message\":\"the Space reported an error: ZeroGPU "
                        "quota exceeded\",\"type\":\"requests\",\"code\":\"rate_limit_exceeded\"}}"
                        "\n\ndata: [DONE]\n\n"),
            std::string::npos)
      << a.body;
  EXPECT_EQ(a.body.find("finish_reason\":\"stop"), std::string::npos) << a.body;

  pool_->Answered(0);
  Answer r = post("/v1/responses", R"({"input":"hi","stream":true})");
  EXPECT_NE(r.body.find("event: response.failed"), std::string::npos) << r.body;
  EXPECT_NE(r.body.find(R"("code":"rate_limit_exceeded")"), std::string::npos) << r.body;
}

TEST_F(RefusalsTest, ReadyzShowsEachSpaceAndTheMetricsCountThem) {
  start(2);
  ASSERT_TRUE(spaces_[0].Script(R"({"joinStatus":429,"retryAfter":"300"})").ok());
  ASSERT_TRUE(spaces_[1].Script(R"({"pieces":["ok"]})").ok());
  Answer chat = post("/v1/chat/completions", kWhole);
  EXPECT_EQ(chat.status, 200) << chat.body;

  Answer ready = get("/readyz");
  EXPECT_EQ(ready.status, 200);
  auto v = jsonOf(ready.body);
  EXPECT_EQ(v.at("status"), "ready");
  const auto& list = v.at("spaces").as_array();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].at("space"), boost::json::value(spaces_[0].BaseUrl()));
  EXPECT_EQ(list[0].at("state"), "set_aside");
  EXPECT_EQ(list[0].at("retry_in"), 300);
  EXPECT_EQ(list[0].at("api"), "unchecked");
  EXPECT_EQ(list[1].at("state"), "in_use");

  std::string text = metrics_.Exposition();
  const std::string one = spaces_[0].BaseUrl(), two = spaces_[1].BaseUrl();
  for (const std::string& line :
       {"tavrin_space_up{space=\"" + one + "\"} 0", "tavrin_space_up{space=\"" + two + "\"} 1",
        "tavrin_space_requests_total{outcome=\"refused\",space=\"" + one + "\"} 1",
        "tavrin_space_requests_total{outcome=\"answered\",space=\"" + two + "\"} 1",
        "tavrin_space_api_matches{space=\"" + one + "\"} 1"}) {
    EXPECT_NE(text.find(line + "\n"), std::string::npos) << line << "\n" << text;
  }

  // No Space's API matches: not ready, with the reason, and chats get a 502 saying so.
  for (size_t i = 0; i < 2; ++i) {
    pool_->ApiChecked(i, upstream::SpaceApi::kNoLongerMatches,
                      "the Space's /chat_response endpoint takes 12 inputs, tavrin sends 13");
  }
  Answer notReady = get("/readyz");
  EXPECT_EQ(notReady.status, 503);
  auto n = jsonOf(notReady.body);
  EXPECT_EQ(n.at("status"), "not_ready");
  EXPECT_EQ(n.at("reason"),
            "the Space's API no longer matches: the Space's /chat_response endpoint takes 12 "
            "inputs, tavrin sends 13");
  EXPECT_EQ(n.at("spaces").as_array()[1].at("api"), "no_longer_matches");
  Answer refused = post("/v1/chat/completions", kWhole);
  EXPECT_EQ(refused.status, 502);
  EXPECT_EQ(refused.body,
            "Upstream gateway error: the Space's API no longer matches: the Space's "
            "/chat_response endpoint takes 12 inputs, tavrin sends 13\n");
  EXPECT_NE(metrics_.Exposition().find("tavrin_space_api_matches{space=\"" + one + "\"} 0\n"),
            std::string::npos);
}

}  // namespace
}  // namespace tavrin::gateway
