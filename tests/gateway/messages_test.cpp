// Anthropic's Messages API route: its requests drive the Space exactly as the
// equivalent chat requests do, its answers are written from the chat call's
// events, whole or as the Messages event stream (which folds to the whole
// answer), and its errors and keys are in Anthropic's shape.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "api/json.hpp"
#include "api/messages_request.hpp"
#include "gateway/endpoints.hpp"
#include "gateway/messages_answer.hpp"
#include "http_server/server.hpp"
#include "support/fake_space.hpp"
#include "support/raw_client.hpp"
#include "support/recording_writer.hpp"
#include "upstream/qwen_service.hpp"
#include "upstream/translate.hpp"

namespace tavrin::gateway {
namespace {

namespace bj = boost::json;
using testsupport::Answer;
using testsupport::RecordingWriter;

upstream::QwenService service() {
  upstream::QwenService svc;
  svc.endpoint = "http://space";
  svc.modelName = "Qwen/Qwen3.8-Flash-Next";
  svc.enableThinking = true;
  return svc;
}

std::string chatPayload(const upstream::QwenService& svc, std::string_view chatJson) {
  auto req = api::DecodeChatCompletionRequest(chatJson);
  EXPECT_TRUE(req.ok()) << chatJson;
  if (!req) return {};
  auto t = upstream::TranslateRequest(svc, {}, *req);
  return t ? t->jsonPayload : std::string{};
}

std::string messagesPayload(const upstream::QwenService& svc, std::string_view json) {
  auto req = api::DecodeMessagesRequest(json);
  EXPECT_TRUE(req.ok()) << json;
  if (!req) return {};
  auto chat = api::ChatRequestFromMessages(*req);
  EXPECT_TRUE(chat.ok()) << json << ": " << chat.error().Message();
  if (!chat) return {};
  auto t = upstream::TranslateRequest(svc, {}, *chat);
  return t ? t->jsonPayload : std::string{};
}

// Each request shape reaches the Space as the same bytes as the chat request
// that says the same thing (whose payload bytes the translation tests fix).
TEST(MessagesTranslationTest, SamePayloadAsTheEquivalentChatRequest) {
  const auto svc = service();
  const std::string tool =
      R"({"name":"get_weather","description":"Weather of a city",)"
      R"("input_schema":{"type":"object","properties":{"city":{"type":"string"}}}})";
  const std::string chatTool =
      R"({"type":"function","function":{"name":"get_weather","description":"Weather of a city",)"
      R"("parameters":{"type":"object","properties":{"city":{"type":"string"}}}}})";
  struct Case {
    const char* name;
    std::string messages;
    std::string chat;
  } cases[] = {
      {"text", R"({"max_tokens":100,"messages":[{"role":"user","content":"Hello!"}]})",
       R"({"max_tokens":100,"messages":[{"role":"user","content":"Hello!"}]})"},
      {"system blocks and turns",
       R"({"max_tokens":100,"system":[{"type":"text","text":"Be brief."}],"messages":[
          {"role":"user","content":[{"type":"text","text":"Hi"}]},
          {"role":"assistant","content":[{"type":"text","text":"Hello"}]},
          {"role":"user","content":"Again"}]})",
       R"({"max_tokens":100,"messages":[{"role":"system","content":"Be brief."},
          {"role":"user","content":"Hi"},{"role":"assistant","content":"Hello"},
          {"role":"user","content":"Again"}]})"},
      {"a tool run: call and result", R"({"max_tokens":100,"tools":[)" + tool + R"(],"messages":[
          {"role":"user","content":"Weather?"},
          {"role":"assistant","content":[{"type":"thinking","thinking":"hm","signature":"s"},
            {"type":"tool_use","id":"toolu_1","name":"get_weather","input":{"city":"Paris"}}]},
          {"role":"user","content":[{"type":"tool_result","tool_use_id":"toolu_1","content":"sunny"}]}]})",
       R"({"max_tokens":100,"tools":[)" + chatTool + R"(],"messages":[
          {"role":"user","content":"Weather?"},
          {"role":"assistant","content":"","tool_calls":[{"id":"toolu_1","type":"function",
            "function":{"name":"get_weather","arguments":"{\"city\":\"Paris\"}"}}]},
          {"role":"tool","tool_call_id":"toolu_1","content":"sunny"}]})"},
      {"sampling, a limit past the Space's, thinking off",
       R"({"max_tokens":64000,"temperature":0.3,"top_p":0.8,"thinking":{"type":"disabled"},
          "messages":[{"role":"user","content":"x"}]})",
       R"({"max_tokens":64000,"temperature":0.3,"top_p":0.8,"reasoning_effort":"none",
          "messages":[{"role":"user","content":"x"}]})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(messagesPayload(svc, c.messages), chatPayload(svc, c.chat)) << c.name;
  }
  // top_k has a slot of the Space's own.
  auto topK = api::ReadWhole(messagesPayload(
      svc, R"({"max_tokens":1,"top_k":7,"messages":[{"role":"user","content":"x"}]})"));
  ASSERT_TRUE(topK.ok());
  EXPECT_EQ(topK->at("data").at(6), 7);
}

// One streamed event: its type and its data.
struct Event {
  std::string type;
  bj::value data;
};

std::vector<Event> events(const std::string& body) {
  std::vector<Event> out;
  size_t pos = 0;
  while (pos < body.size()) {
    size_t end = body.find("\n\n", pos);
    EXPECT_NE(end, std::string::npos) << "unterminated event: " << body.substr(pos);
    if (end == std::string::npos) break;
    std::string_view ev(body.data() + pos, end - pos);
    pos = end + 2;
    size_t nl = ev.find('\n');
    EXPECT_EQ(ev.substr(0, 7), "event: ");
    EXPECT_EQ(ev.substr(nl + 1, 6), "data: ");
    auto v = api::ReadWhole(ev.substr(nl + 7));
    EXPECT_TRUE(v.ok()) << ev;
    out.push_back({std::string(ev.substr(7, nl - 7)), v ? *v : bj::value()});
    EXPECT_EQ(out.back().data.at("type"), bj::value(out.back().type));
  }
  return out;
}

// The message a stream folds to, as the SDKs' stream helpers build it.
bj::object fold(const std::vector<Event>& evs) {
  bj::object m;
  std::vector<std::string> inputs;
  for (const auto& e : evs) {
    const auto& d = e.data.as_object();
    if (e.type == "message_start") m = d.at("message").as_object();
    if (e.type == "content_block_start") {
      m["content"].as_array().push_back(d.at("content_block"));
      inputs.emplace_back();
    }
    if (e.type == "content_block_delta") {
      const auto i = static_cast<size_t>(d.at("index").as_int64());
      auto& block = m["content"].as_array().at(i).as_object();
      const auto& delta = d.at("delta").as_object();
      std::string_view t = delta.at("type").as_string();
      if (t == "text_delta")
        block["text"] =
            std::string(block["text"].as_string()) + delta.at("text").as_string().c_str();
      if (t == "thinking_delta")
        block["thinking"] =
            std::string(block["thinking"].as_string()) + delta.at("thinking").as_string().c_str();
      if (t == "signature_delta") block["signature"] = delta.at("signature");
      if (t == "input_json_delta") inputs[i] += delta.at("partial_json").as_string().c_str();
    }
    if (e.type == "content_block_stop") {
      const auto i = static_cast<size_t>(d.at("index").as_int64());
      if (!inputs[i].empty())
        m["content"].as_array().at(i).as_object()["input"] = *api::ReadWhole(inputs[i]);
    }
    if (e.type == "message_delta") {
      m["stop_reason"] = d.at("delta").at("stop_reason");
      m["stop_sequence"] = d.at("delta").at("stop_sequence");
      m["usage"] = d.at("usage");
    }
  }
  return m;
}

// The message without what is new in every answer: ids and signatures.
bj::object withoutIDs(bj::object m) {
  m.erase("id");
  for (auto& b : m["content"].as_array()) {
    b.as_object().erase("id");
    b.as_object().erase("signature");
  }
  return m;
}

// Plays one answer's events into a sink, as the chat call reports them.
void play(upstream::AnswerSink& sink, bool streamed, std::string_view finish = "tool_calls",
          std::string_view stop = "") {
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
  if (finish == "tool_calls") {
    api::ToolCall call;
    call.ID = "call_1";
    call.Type = "function";
    call.Function = {"get_weather", R"({"city":"Paris"})"};
    if (streamed) call.Index = 0;
    sink.OnToolCall(call);
  }
  if (!stop.empty()) sink.OnStopSequence(stop);
  sink.OnUsage({.PromptTokens = 12, .CompletionTokens = 30, .TotalTokens = 42});
  sink.OnFinish(finish);
}

TEST(MessagesAnswerTest, TheStreamFoldsToTheWholeAnswer) {
  RecordingWriter streamedW, wholeW;
  StreamedMessagesAnswer streamed(streamedW, "claude-x", 1024);
  WholeMessagesAnswer whole(wholeW, "claude-x", 1024);
  play(streamed, true);
  play(whole, false);

  ASSERT_EQ(wholeW.status, 200);
  EXPECT_EQ(wholeW.headers.Get("Content-Type"), "application/json");
  auto wholeMessage = api::ReadWhole(wholeW.body);
  ASSERT_TRUE(wholeMessage.ok()) << wholeW.body;
  EXPECT_EQ(wholeMessage->at("model"), "claude-x");
  EXPECT_EQ(wholeMessage->at("stop_reason"), "tool_use");
  EXPECT_EQ(wholeMessage->at("usage").at("input_tokens"), 12);
  EXPECT_EQ(wholeMessage->at("usage").at("output_tokens"), 30);
  const auto& content = wholeMessage->at("content").as_array();
  ASSERT_EQ(content.size(), 3u) << wholeW.body;
  EXPECT_EQ(content[0].at("thinking"), "The user greets me.");
  EXPECT_FALSE(content[0].at("signature").as_string().empty());
  EXPECT_EQ(content[1].at("text"), "Hello! Weather:");
  EXPECT_EQ(content[2].at("input"), *api::ReadWhole(R"({"city":"Paris"})"));
  EXPECT_EQ(std::string(content[2].at("id").as_string()).substr(0, 6), "toolu_");

  EXPECT_EQ(streamedW.headers.Get("Content-Type"), "text/event-stream");
  auto evs = events(streamedW.body);
  std::vector<std::string> types;
  for (const auto& e : evs) types.push_back(e.type);
  const std::vector<std::string> want = {
      "message_start",       "ping",
      "content_block_start", "content_block_delta",
      "content_block_delta", "content_block_delta",  // the signature, just before the stop
      "content_block_stop",  "content_block_start",
      "content_block_delta", "content_block_delta",
      "content_block_stop",  "content_block_start",
      "content_block_delta", "content_block_stop",
      "message_delta",       "message_stop",
  };
  ASSERT_EQ(types, want);
  EXPECT_EQ(evs[5].data.at("delta").at("type"), "signature_delta");
  EXPECT_EQ(withoutIDs(fold(evs)), withoutIDs(wholeMessage->as_object()));
  // Flushed at the start, the ping, when caught up and at the end; the
  // events in between leave together.
  auto endOf = [&](size_t n) {  // where the n-th event (from 0) ends
    size_t at = 0;
    for (size_t i = 0; i <= n; ++i) at = streamedW.body.find("\n\n", at) + 2;
    return at;
  };
  EXPECT_EQ(streamedW.flushedAt,
            (std::vector<size_t>{endOf(0), endOf(1), endOf(4), streamedW.body.size()}));
}

// thinking.display "omitted": the block and its signature stay, the text goes.
TEST(MessagesAnswerTest, OmittedThinkingKeepsTheBlockNotItsText) {
  RecordingWriter streamedW, wholeW;
  StreamedMessagesAnswer streamed(streamedW, "m", 1024, true);
  WholeMessagesAnswer whole(wholeW, "m", 1024, true);
  play(streamed, true);
  play(whole, false);
  auto m = api::ReadWhole(wholeW.body);
  ASSERT_TRUE(m.ok()) << wholeW.body;
  const auto& thinking = m->at("content").at(0);
  EXPECT_EQ(thinking.at("type"), "thinking");
  EXPECT_EQ(thinking.at("thinking"), "");
  EXPECT_FALSE(thinking.at("signature").as_string().empty());
  EXPECT_EQ(streamedW.body.find("thinking_delta"), std::string::npos) << streamedW.body;
  EXPECT_EQ(withoutIDs(fold(events(streamedW.body))), withoutIDs(m->as_object()));
}

TEST(MessagesAnswerTest, StopReasons) {
  struct Case {
    const char* finish;
    const char* stop;
    int64_t maxTokens;
    const char* reason;
  } cases[] = {
      {"stop", "", 1024, "end_turn"},
      {"tool_calls", "", 1024, "tool_use"},
      {"stop", "END", 1024, "stop_sequence"},
      {"tool_calls", "END", 1024, "tool_use"},  // the text before the stop held calls
      {"stop", "", 30, "max_tokens"},           // the 30 output tokens used the whole limit
      {"stop", "", 31, "end_turn"},
  };
  for (const auto& c : cases) {
    RecordingWriter streamedW, wholeW;
    StreamedMessagesAnswer streamed(streamedW, "m", c.maxTokens);
    WholeMessagesAnswer whole(wholeW, "m", c.maxTokens);
    play(streamed, true, c.finish, c.stop);
    play(whole, false, c.finish, c.stop);
    auto m = api::ReadWhole(wholeW.body);
    ASSERT_TRUE(m.ok());
    EXPECT_EQ(m->at("stop_reason"), c.reason) << c.finish << " " << c.stop;
    bj::value stopSequence =
        std::string_view(c.reason) == "stop_sequence" ? bj::value(c.stop) : bj::value(nullptr);
    EXPECT_EQ(m->at("stop_sequence"), stopSequence);
    EXPECT_EQ(withoutIDs(fold(events(streamedW.body))), withoutIDs(m->as_object()));
  }
}

TEST(MessagesAnswerTest, FailuresInAnthropicsShape) {
  RecordingWriter w;
  StreamedMessagesAnswer streamed(w, "m", 100);
  streamed.OnOpen();
  streamed.OnContent("Hel");
  streamed.OnError(Error("the Space reported an error: GPU quota exceeded", ErrorKind::kRemote));
  auto evs = events(w.body);
  ASSERT_EQ(evs.size(), 4u) << w.body;
  EXPECT_EQ(evs[2].data.at("delta").at("text"), "Hel");  // what was sent stays
  EXPECT_EQ(evs[3].type, "error");
  EXPECT_EQ(evs[3].data.at("error").at("type"), "api_error");
  EXPECT_EQ(evs[3].data.at("error").at("message"),
            "the Space reported an error: GPU quota exceeded");
  for (const auto& e : evs) EXPECT_NE(e.type, "message_stop");

  struct Case {
    Error error;
    int status;
    const char* type;
    const char* message;
  } cases[] = {
      {Error("upstream join error: busy"), 502, "api_error",
       "Upstream gateway error: upstream join error: busy"},
      {Error("the tools would take more than 9 bytes", ErrorKind::kTooLarge), 413,
       "request_too_large", "Request too large: the tools would take more than 9 bytes"},
      {Error::HttpStatus(503, "HTTP status 503"), 502, "api_error",
       "Upstream gateway error: HTTP status 503"},
  };
  for (const auto& c : cases) {
    RecordingWriter before;
    WholeMessagesAnswer whole(before, "m", 100);
    whole.OnError(c.error);
    EXPECT_EQ(before.status, c.status) << c.message;
    auto v = api::ReadWhole(before.body);
    ASSERT_TRUE(v.ok()) << before.body;
    EXPECT_EQ(v->at("type"), "error");
    EXPECT_EQ(v->at("error").at("type"), c.type);
    EXPECT_EQ(v->at("error").at("message"), c.message);
  }

  struct Type {
    int status;
    const char* type;
  } types[] = {
      {400, "invalid_request_error"},
      {401, "authentication_error"},
      {403, "permission_error"},
      {404, "not_found_error"},
      {405, "invalid_request_error"},
      {413, "request_too_large"},
      // Refusals to serve more now (a quota) reach Anthropic's clients as rate limits.
      {429, "rate_limit_error"},
      {500, "api_error"},
      {502, "api_error"},
      {529, "overloaded_error"},
  };
  for (const auto& t : types) EXPECT_EQ(MessagesErrorType(t.status), t.type) << t.status;
}

class MessagesEndpointTest : public ::testing::Test {
 protected:
  void SetUp() override { start(std::make_shared<Config>()); }
  void start(std::shared_ptr<Config> cfg) {
    server_.reset();
    auto space = testsupport::FakeSpace::Start();
    ASSERT_TRUE(space.ok()) << space.error().Message();
    space_.emplace(std::move(space).value());
    auto svc = upstream::NewQwenService(space_->BaseUrl(), "", "", true);
    svc->sleep = [](std::chrono::milliseconds, const runtime::CancelToken&) {};
    auto server = http_server::BackgroundServer::Start("127.0.0.1", 0, NewRouter(svc, cfg));
    ASSERT_TRUE(server.ok()) << server.error().Message();
    server_.emplace(std::move(server).value());
  }
  Answer send(const char* method, const std::string& target, const std::string& body,
              const std::string& headers = "") {
    return testsupport::Exchange(server_->Port(),
                                 testsupport::RawRequest(method, target, body, headers));
  }

  std::optional<testsupport::FakeSpace> space_;
  std::optional<http_server::BackgroundServer> server_;
};

TEST_F(MessagesEndpointTest, WholeAndStreamedOnEveryPath) {
  const std::string script =
      R"({"reasoning":"Think.","content":"Let me look.",)"
      R"("toolCalls":[{"name":"get_weather","arguments":{"city":"Paris"}}],"pieceBytes":3})";
  const std::string request =
      R"({"model":"claude-opus-5","max_tokens":100,"messages":[{"role":"user","content":"Weather?"}],)"
      R"("tools":[{"name":"get_weather","input_schema":{"type":"object"}}])";
  for (const char* target : {"/v1/messages", "/messages", "/v1/messages?beta=true"}) {
    ASSERT_TRUE(space_->Script(script).ok());
    Answer a = send("POST", target, request + "}",
                    "anthropic-version: 2023-06-01\r\nanthropic-beta: x\r\n");
    ASSERT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(a.Header("Access-Control-Allow-Origin"), "*");
    auto m = api::ReadWhole(a.body);
    ASSERT_TRUE(m.ok()) << a.body;
    EXPECT_EQ(m->at("model"), "claude-opus-5");
    EXPECT_EQ(m->at("stop_reason"), "tool_use");
    ASSERT_TRUE(space_->Script(script).ok());
    Answer s = send("POST", target, request + R"(,"stream":true})");
    ASSERT_EQ(s.status, 200) << s.body;
    EXPECT_EQ(s.Header("Content-Type"), "text/event-stream");
    EXPECT_EQ(withoutIDs(fold(events(s.body))), withoutIDs(m->as_object())) << s.body;
  }
}

TEST_F(MessagesEndpointTest, TheSpacesHeartbeatsArePings) {
  ASSERT_TRUE(space_->Script(R"({"steps":["heartbeat",{"text":"Hi"}]})").ok());
  Answer a = send(
      "POST", "/v1/messages",
      R"({"model":"m","max_tokens":5,"stream":true,"messages":[{"role":"user","content":"x"}]})");
  auto evs = events(a.body);
  ASSERT_GE(evs.size(), 2u) << a.body;
  EXPECT_EQ(evs[1].type, "ping");
  EXPECT_EQ(evs.back().type, "message_stop");
  EXPECT_EQ(fold(evs)["content"].at(0).at("text"), "Hi");
}

TEST_F(MessagesEndpointTest, CountTokens) {
  const std::string request =
      R"({"model":"claude-opus-5","system":"Be kind.","messages":[{"role":"user","content":"Hello!"}]})";
  for (const char* target : {"/v1/messages/count_tokens", "/messages/count_tokens?beta=true"}) {
    Answer a = send("POST", target, request);
    ASSERT_EQ(a.status, 200) << a.body;
    auto v = api::ReadWhole(a.body);
    ASSERT_TRUE(v.ok()) << a.body;
    ASSERT_TRUE(v->as_object().contains("input_tokens")) << a.body;
    EXPECT_GE(v->at("input_tokens").as_int64(), 0);
  }
  EXPECT_TRUE(space_->RecordedRequests().empty());  // counting never calls the Space
}

TEST_F(MessagesEndpointTest, ErrorsAreAnthropicErrors) {
  ASSERT_TRUE(space_->Script(R"({"joinStatus":503})").ok());
  std::string nestedTools;  // within the nesting limit, past the tools prompt's bound
  for (int i = 0; i < 10; ++i) {
    if (i > 0) nestedTools += ',';
    nestedTools +=
        R"({"name":"f","input_schema":)" + std::string(500, '[') + std::string(500, ']') + "}";
  }
  const std::string tooLarge =
      R"({"max_tokens":1,"messages":[{"role":"user","content":"x"}],"tools":[)" + nestedTools +
      "]}";
  struct Case {
    const char* method;
    const char* target;
    std::string body;
    int status;
    const char* type;
    const char* messageStart;
  } cases[] = {
      {"GET", "/v1/messages", "", 405, "invalid_request_error", "Method not allowed"},
      {"POST", "/v1/messages", "{", 400, "invalid_request_error", "Invalid JSON request: "},
      {"POST", "/v1/messages", R"({"messages":[{"role":"user","content":"x"}]})", 400,
       "invalid_request_error", "max_tokens: Field required"},
      {"POST", "/v1/messages/count_tokens",
       R"({"messages":[{"role":"user","content":[{"type":"image"}]}]})", 400,
       "invalid_request_error", "messages: image content is not supported"},
      {"POST", "/v1/messages", tooLarge, 413, "request_too_large",
       "Request too large: the tools would take more than"},
      {"POST", "/v1/messages/count_tokens", tooLarge, 413, "request_too_large",
       "Request too large: the tools would take more than"},
      {"POST", "/v1/messages", R"({"max_tokens":1,"messages":[{"role":"user","content":"x"}]})",
       502, "api_error",
       "Upstream gateway error: upstream join error: request failed after 5 retries: HTTP status "
       "503"},
      {"POST", "/v1/messages/batches", "{}", 404, "not_found_error", "Not found"},
  };
  for (const auto& c : cases) {
    Answer a = send(c.method, c.target, c.body);
    EXPECT_EQ(a.status, c.status) << c.target << " " << c.body;
    EXPECT_EQ(a.Header("Content-Type"), "application/json") << c.body;
    auto v = api::ReadWhole(a.body);
    ASSERT_TRUE(v.ok()) << a.body;
    EXPECT_EQ(v->at("type"), "error");
    EXPECT_EQ(v->at("error").at("type"), c.type) << a.body;
    std::string message(v->at("error").at("message").as_string());
    EXPECT_EQ(message.substr(0, strlen(c.messageStart)), c.messageStart) << a.body;
  }
}

TEST_F(MessagesEndpointTest, AccessKeysInXApiKeyOrAuthorization) {
  auto cfg = std::make_shared<Config>();
  cfg->accessKeys = *AccessKeys::Load({"key-one"}, "");
  start(cfg);
  const std::string body =
      R"({"model":"m","max_tokens":5,"messages":[{"role":"user","content":"x"}]})";
  struct Case {
    const char* headers;
    int status;
  } cases[] = {
      {"", 401},
      {"x-api-key: wrong\r\n", 401},
      {"x-api-key: key-one\r\n", 200},
      {"Authorization: Bearer key-one\r\n", 200},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(space_->Script(R"({"content":"ok"})").ok());
    Answer a = send("POST", "/v1/messages", body, c.headers);
    EXPECT_EQ(a.status, c.status) << c.headers << a.body;
    Answer count = send("POST", "/v1/messages/count_tokens", body, c.headers);
    EXPECT_EQ(count.status, c.status) << c.headers << count.body;
    if (c.status != 401) continue;
    for (const Answer& refused : {a, count}) {
      auto v = api::ReadWhole(refused.body);
      ASSERT_TRUE(v.ok()) << refused.body;
      EXPECT_EQ(v->at("error").at("type"), "authentication_error");
      EXPECT_EQ(v->at("error").at("message"),
                "Missing or invalid access key: send it as Authorization: Bearer <key> or in the "
                "x-api-key header");
    }
  }
  // The access key is consumed: never sent on to the Space as a key.
  ASSERT_TRUE(space_->Script(R"({"content":"ok"})").ok());
  ASSERT_EQ(send("POST", "/v1/messages", body, "x-api-key: key-one\r\n").status, 200);
  auto join = space_->RecordedRequests().front();
  auto inputs = api::ReadWhole(join.body);
  ASSERT_TRUE(inputs.ok());
  EXPECT_EQ(inputs->at("data").at(11), "");
  // OpenAI routes take x-api-key as well.
  EXPECT_EQ(send("GET", "/v1/models", "", "x-api-key: key-one\r\n").status, 200);
}

}  // namespace
}  // namespace tavrin::gateway
