// The chat route with an API of the test's own: each step of the shared path
// (preflight, access key through the API's own key header, method, decoding,
// the sink chosen once, failures before the answer) reaches the API's parts
// as the route's contract says.
#include "gateway/chat_route.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "support/fake_space.hpp"
#include "support/recording_writer.hpp"
#include "upstream/qwen_service.hpp"

namespace tavrin::gateway {
namespace {

using testsupport::RecordingWriter;

// Writes the events it gets as one short line each, its kind and model first.
class ProbeSink final : public upstream::AnswerSink {
 public:
  ProbeSink(http_server::ResponseWriter& w, std::string kind, std::string model)
      : w_(w), head_(kind + " model=" + model + "\n") {}
  void OnOpen() override { w_.Write(head_ + "open\n"); }
  void OnReasoning(std::string_view text) override { w_.Write("r:" + std::string(text) + "\n"); }
  void OnContent(std::string_view text) override { w_.Write("c:" + std::string(text) + "\n"); }
  void OnToolCall(const api::ToolCall&) override { w_.Write("tool\n"); }
  void OnFinish(std::string_view reason) override {
    w_.Write("finish:" + std::string(reason) + "\n");
  }
  void OnError(const Error& error) override { w_.Write("error:" + error.Message() + "\n"); }

 private:
  http_server::ResponseWriter& w_;
  std::string head_;
};

class ProbeCall final : public ChatCall {
 public:
  std::unique_ptr<upstream::AnswerSink> StreamedSink(http_server::ResponseWriter& w,
                                                     std::string model) const override {
    return std::make_unique<ProbeSink>(w, "streamed", std::move(model));
  }
  std::unique_ptr<upstream::AnswerSink> WholeSink(http_server::ResponseWriter& w,
                                                  std::string model) const override {
    return std::make_unique<ProbeSink>(w, "whole", std::move(model));
  }
};

// Its clients send keys in x-api-key; a body is "stream:TEXT", "TEXT", or
// "refuse" (a decoding refusal with a status and code of its own).
class ProbeApi final : public ChatApi {
 public:
  std::string_view Name() const override { return "Probe"; }
  std::string_view KeyHeader() const override { return "x-api-key"; }
  Decoded Decode(const http_server::Request& r) const override {
    if (r.body == "refuse") return Refusal{404, "no such thing", "not_found"};
    auto call = std::make_unique<ProbeCall>();
    std::string_view text = r.body;
    call->chat.Stream = text.starts_with("stream:");
    if (call->chat.Stream) text.remove_prefix(7);
    api::ChatMessage m;
    m.Role = "user";
    m.Content = boost::json::string(text);
    call->chat.Messages.push_back(std::move(m));
    return call;
  }
  void WriteError(http_server::ResponseWriter& w, const Refusal& refusal) const override {
    w.WriteHeader(refusal.status);
    w.Write("refused:" + refusal.message + " code=" + refusal.code + "\n");
  }
};

TEST(ChatRouteTest, EveryStepReachesTheAPIsParts) {
  auto space = testsupport::FakeSpace::Start();
  ASSERT_TRUE(space.ok()) << space.error().Message();
  ASSERT_TRUE(
      space->Script(R"({"pieces":["Hel","lo"],"byMessage":{"fail":{"joinStatus":503}}})").ok());
  auto svc = upstream::NewQwenService(space->BaseUrl(), "", "", false);
  svc->sleep = [](std::chrono::milliseconds, const runtime::CancelToken&) {};
  Config cfg;
  cfg.accessKeys = *AccessKeys::Load({"key-one"}, "");
  const ProbeApi api;
  const std::string key = "x-api-key: key-one";
  struct Case {
    const char* name;
    std::string method, headers, body;
    int status;
    std::string want;  // the body, or its start when it ends in "*"
  } cases[] = {
      {"a preflight", "OPTIONS", "", "", 204, ""},
      {"no key", "POST", "", "hi", 401,
       "refused:Missing or invalid access key: send it as Authorization: Bearer <key> or in the "
       "x-api-key header code=invalid_api_key\n"},
      // The key header is the API's own: api-key is not it.
      {"api-key is not this API's header", "POST", "api-key: key-one", "hi", 401,
       "refused:Missing or invalid access key: *"},
      {"a wrong method", "GET", key, "", 405, "refused:Method not allowed code=\n"},
      {"the decoder's refusal", "POST", key, "refuse", 404,
       "refused:no such thing code=not_found\n"},
      {"whole", "POST", key, "hi", 200,
       "whole model=Qwen/Qwen3.8-Flash-Next\nopen\nc:Hello\nfinish:stop\n"},
      {"streamed, the key as a bearer token", "POST", "Authorization: Bearer key-one", "stream:hi",
       200, "streamed model=Qwen/Qwen3.8-Flash-Next\nopen\nc:Hel\nc:lo\nfinish:stop\n"},
      // The sink was made, but the answer never began: the API's error writer answers.
      {"a failure before the answer", "POST", key, "fail", 502,
       "refused:Upstream gateway error: upstream join error: *"},
  };
  for (const auto& c : cases) {
    http_server::Request r;
    r.method = c.method;
    r.path = "/probe";
    r.body = c.body;
    if (!c.headers.empty()) {
      size_t colon = c.headers.find(':');
      r.headers.Add(c.headers.substr(0, colon), c.headers.substr(colon + 2));
    }
    RecordingWriter w;
    ServeChat({cfg, *svc, nullptr}, api, w, r);
    EXPECT_EQ(w.status, c.status) << c.name << "\n" << w.body;
    EXPECT_EQ(w.headers.Get("Access-Control-Allow-Origin"), "*") << c.name;
    if (c.want.ends_with('*')) {
      EXPECT_EQ(w.body.substr(0, c.want.size() - 1), c.want.substr(0, c.want.size() - 1)) << c.name;
    } else {
      EXPECT_EQ(w.body, c.want) << c.name;
    }
  }
}

TEST(ChatRouteTest, UpstreamRefusalsByKind) {
  EXPECT_EQ(UpstreamRefusal(Error("the tools would take more", ErrorKind::kTooLarge)).message,
            "Request too large: the tools would take more");
  EXPECT_EQ(UpstreamRefusal(Error("x", ErrorKind::kTooLarge)).status, 413);
  Refusal r = UpstreamRefusal(Error(std::string(kMaxClientErrorText + 10, 'e')));
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(r.message,
            "Upstream gateway error: " + std::string(kMaxClientErrorText, 'e') + " [cut]");
}

TEST(AcceptsJsonErrors, TheSDKsYesCurlNo) {
  struct Case {
    const char* accept;  // nullptr: no Accept
    const char* type;    // nullptr: no Content-Type
    bool json;
  } cases[] = {
      {"application/json", nullptr, true},  // the OpenAI SDKs, LangChain
      {"text/html, Application/JSON;q=0.9", nullptr, true},
      {"*/*", "application/json", true},  // the AI SDK: fetch's default Accept
      {nullptr, "application/json; charset=utf-8", true},
      {"*/*", nullptr, false},                              // curl -d
      {"*/*", "application/x-www-form-urlencoded", false},  // curl -d, too
      {"text/plain", "application/json", false},            // asks for text
      {nullptr, nullptr, false},
  };
  for (const Case& c : cases) {
    http_server::Request r;
    if (c.accept != nullptr) r.headers.Add("Accept", c.accept);
    if (c.type != nullptr) r.headers.Add("Content-Type", c.type);
    EXPECT_EQ(AcceptsJsonErrors(r), c.json)
        << (c.accept ? c.accept : "-") << " / " << (c.type ? c.type : "-");
  }
}

}  // namespace
}  // namespace tavrin::gateway
