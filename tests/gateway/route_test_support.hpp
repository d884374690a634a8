// What the tests of the Responses and Messages routes share: the Space the
// translation tests drive, the chat payload they compare with, a reader of
// named event streams, and a gateway in front of a fake Space.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/json.hpp"
#include "api/records.hpp"
#include "gateway/endpoints.hpp"
#include "http_server/server.hpp"
#include "support/fake_space.hpp"
#include "upstream/answer_sink.hpp"
#include "upstream/qwen_service.hpp"
#include "upstream/translate.hpp"

namespace tavrin::gateway::routetest {

inline upstream::QwenService TestService() {
  upstream::QwenService svc;
  svc.endpoint = "http://space";
  svc.modelName = "Qwen/Qwen3.8-Flash-Next";
  svc.enableThinking = true;
  return svc;
}

// The payload the chat request chatJson sends the Space.
inline std::string ChatPayload(const upstream::QwenService& svc, std::string_view chatJson) {
  auto req = api::DecodeChatCompletionRequest(chatJson);
  EXPECT_TRUE(req.ok()) << chatJson;
  if (!req) return {};
  auto t = upstream::TranslateRequest(svc, {}, *req);
  return t ? t->jsonPayload : std::string{};
}

// The opening of the answer the route tests play into a sink, as the chat
// call reports it: reasoning, then content, in pieces (a keep-alive and the
// catch-up between) when streamed, else whole.
inline void PlayGreeting(upstream::AnswerSink& sink, bool streamed) {
  sink.OnOpen();
  if (streamed) {
    sink.OnKeepAlive();
    sink.OnReasoning("The user ");
    sink.OnReasoning("greets me.");
    sink.OnCaughtUp();
    sink.OnContent("Hello! ");
    sink.OnContent("Weather:");
  } else {
    sink.OnReasoning("The user greets me.");
    sink.OnContent("Hello! Weather:");
  }
}

// One streamed event: its type and its data.
struct Event {
  std::string type;
  boost::json::value data;
};

// The events of a stream of "event:" and "data:" lines; comments (keep-alive)
// are skipped where skipComments is set and fail the test otherwise.
inline std::vector<Event> Events(const std::string& body, bool skipComments) {
  std::vector<Event> out;
  size_t pos = 0;
  while (pos < body.size()) {
    size_t end = body.find("\n\n", pos);
    EXPECT_NE(end, std::string::npos) << "unterminated event: " << body.substr(pos);
    if (end == std::string::npos) break;
    std::string_view ev(body.data() + pos, end - pos);
    pos = end + 2;
    if (skipComments && ev.substr(0, 1) == ":") continue;
    size_t nl = ev.find('\n');
    EXPECT_EQ(ev.substr(0, 7), "event: ");
    EXPECT_EQ(ev.substr(nl + 1, 6), "data: ");
    auto v = api::ReadWhole(ev.substr(nl + 7));
    EXPECT_TRUE(v.ok()) << ev;
    out.push_back({std::string(ev.substr(7, nl - 7)), v ? *v : boost::json::value()});
  }
  return out;
}

// A gateway on a port of its own in front of a fake Space (with the response
// store given, none unless); retries do not sleep.
class EndpointTest : public ::testing::Test {
 protected:
  void SetUp() override { start(std::make_shared<Config>()); }
  void start(std::shared_ptr<Config> cfg, ResponseStoreRef store = {}) {
    server_.reset();
    auto space = testsupport::FakeSpace::Start();
    ASSERT_TRUE(space.ok()) << space.error().Message();
    space_.emplace(std::move(space).value());
    auto svc = upstream::NewQwenService(space_->BaseUrl(), "", "", true);
    svc->sleep = [](std::chrono::milliseconds, const runtime::CancelToken&) {};
    auto server = http_server::BackgroundServer::Start("127.0.0.1", 0,
                                                       NewRouter(svc, cfg, nullptr, {}, store));
    ASSERT_TRUE(server.ok()) << server.error().Message();
    server_.emplace(std::move(server).value());
  }

  std::optional<testsupport::FakeSpace> space_;
  std::optional<http_server::BackgroundServer> server_;
};

}  // namespace tavrin::gateway::routetest
