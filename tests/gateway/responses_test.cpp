// The Responses API route: its requests drive the Space exactly as the
// equivalent chat requests do, its answers are written from the chat call's
// events, whole or as the Responses event stream, and its errors are JSON.
#include "api/responses.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api/json.hpp"
#include "gateway/endpoints.hpp"
#include "gateway/responses_answer.hpp"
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

Result<std::string> responsesPayload(const upstream::QwenService& svc, std::string_view json) {
  auto req = api::DecodeResponsesRequest(json);
  if (!req) return req.error();
  auto chat = api::ChatRequestFromResponses(*req);
  if (!chat) return chat.error();
  auto t = upstream::TranslateRequest(svc, {}, *chat);
  if (!t) return t.error();
  return t->jsonPayload;
}

// Each input shape reaches the Space as the same bytes as the chat request
// that says the same thing (whose payload bytes the translation tests fix).
TEST(ResponsesTranslationTest, SamePayloadAsTheEquivalentChatRequest) {
  const auto svc = service();
  const std::string tool =
      R"({"type":"function","name":"get_weather","description":"Weather of a city",)"
      R"("parameters":{"type":"object","properties":{"city":{"type":"string"}}}})";
  const std::string chatTool =
      R"({"type":"function","function":{"name":"get_weather","description":"Weather of a city",)"
      R"("parameters":{"type":"object","properties":{"city":{"type":"string"}}}}})";
  struct Case {
    const char* name;
    std::string responses;
    std::string chat;
  } cases[] = {
      {"input text", R"({"input":"Hello!"})",
       R"({"messages":[{"role":"user","content":"Hello!"}]})"},
      {"instructions are the system prompt", R"({"instructions":"Be brief.","input":"Hello!"})",
       R"({"messages":[{"role":"system","content":"Be brief."},{"role":"user","content":"Hello!"}]})"},
      {"developer message, input_text and output_text parts",
       R"({"input":[{"role":"developer","content":"Be brief."},
          {"type":"message","role":"user","content":[{"type":"input_text","text":"Hi"}]},
          {"type":"message","role":"assistant","content":[{"type":"output_text","text":"Hello"}]},
          {"role":"user","content":"Again"}]})",
       R"({"messages":[{"role":"developer","content":"Be brief."},{"role":"user","content":"Hi"},
          {"role":"assistant","content":"Hello"},{"role":"user","content":"Again"}]})"},
      // A model turn's calls follow its message: they join that assistant turn.
      {"tool run: message, two calls, their outputs",
       R"({"tools":[)" + tool + R"(],"input":[{"role":"user","content":"Weather?"},
          {"type":"reasoning","id":"rs_1","summary":[]},
          {"type":"message","role":"assistant","content":[{"type":"output_text","text":"Looking."}]},
          {"type":"function_call","call_id":"call_1","name":"get_weather","arguments":"{\"city\":\"Paris\"}"},
          {"type":"function_call","call_id":"call_2","name":"get_weather","arguments":"{\"city\":\"Rome\"}"},
          {"type":"function_call_output","call_id":"call_1","output":"sunny"},
          {"type":"function_call_output","call_id":"call_2","output":[{"type":"input_text","text":"rain"}]}]})",
       R"({"tools":[)" + chatTool + R"(],"messages":[{"role":"user","content":"Weather?"},
          {"role":"assistant","content":"Looking.","tool_calls":[
            {"id":"call_1","type":"function","function":{"name":"get_weather","arguments":"{\"city\":\"Paris\"}"}},
            {"id":"call_2","type":"function","function":{"name":"get_weather","arguments":"{\"city\":\"Rome\"}"}}]},
          {"role":"tool","tool_call_id":"call_1","content":"sunny"},
          {"role":"tool","tool_call_id":"call_2","content":"rain"}]})"},
      {"a call with no message before it",
       R"({"input":[{"role":"user","content":"Go"},
          {"type":"function_call","call_id":"c","name":"f","arguments":"{}"},
          {"type":"function_call_output","call_id":"c","output":"done"}]})",
       R"({"messages":[{"role":"user","content":"Go"},
          {"role":"assistant","tool_calls":[{"id":"c","type":"function","function":{"name":"f","arguments":"{}"}}]},
          {"role":"tool","tool_call_id":"c","content":"done"}]})"},
      {"sampling, output limit and effort",
       R"({"input":"x","temperature":0.3,"top_p":0.8,"max_output_tokens":77,"reasoning":{"effort":"low"}})",
       R"({"messages":[{"role":"user","content":"x"}],"temperature":0.3,"top_p":0.8,)"
       R"("max_completion_tokens":77,"reasoning_effort":"low"})"},
      {"text.format json_schema is response_format",
       R"({"input":"x","text":{"format":{"type":"json_schema","name":"person","strict":true,)"
       R"("schema":{"type":"object","properties":{"name":{"type":"string"}}}}}})",
       R"({"messages":[{"role":"user","content":"x"}],"response_format":{"type":"json_schema",)"
       R"("json_schema":{"name":"person","strict":true,"schema":{"type":"object","properties":{"name":{"type":"string"}}}}}})"},
      {"text.format json_object", R"({"input":"x","text":{"format":{"type":"json_object"}}})",
       R"({"messages":[{"role":"user","content":"x"}],"response_format":{"type":"json_object"}})"},
      {"store changes nothing the Space is sent", R"({"input":"x","store":true})",
       R"({"messages":[{"role":"user","content":"x"}]})"},
  };
  for (const auto& c : cases) {
    auto got = responsesPayload(svc, c.responses);
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().Message();
    EXPECT_EQ(*got, chatPayload(svc, c.chat)) << c.name;
  }
}

TEST(ResponsesTranslationTest, RefusesWhatItCannotServe) {
  const auto svc = service();
  struct Case {
    const char* request;
    const char* message;
  } cases[] = {
      {R"({"input":"x","conversation":"conv_1"})",
       "conversation is not supported: tavrin keeps no conversation objects; send the whole "
       "conversation in input, or continue a stored response with previous_response_id"},
      {R"({"input":[]})", "input must not be empty"},
      {R"({"instructions":"only a system prompt"})", "input must not be empty"},
      // The route resolves references first; one that reaches the translation had no store.
      {R"({"input":[{"type":"item_reference","id":"msg_1"}]})",
       "input item type \"item_reference\" needs the response store, which is off here: send the "
       "items themselves"},
      {R"({"input":[{"role":"tool","content":"x"}]})",
       "input message role \"tool\" is not supported: use user, assistant, system or developer"},
      {R"({"input":"x","tools":[{"type":"web_search"}]})",
       "tool type \"web_search\" is not supported: only function tools are"},
      {R"({"input":42})", "json: cannot unmarshal number into field \"input\" of type array"},
      {R"({"input":["x"]})", "input items must be objects"},
  };
  for (const auto& c : cases) {
    auto got = responsesPayload(svc, c.request);
    ASSERT_FALSE(got.ok()) << c.request;
    EXPECT_EQ(got.error().Message(), c.message) << c.request;
  }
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
    if (ev.substr(0, 1) == ":") continue;  // a comment: keep-alive
    size_t nl = ev.find('\n');
    EXPECT_EQ(ev.substr(0, 7), "event: ");
    EXPECT_EQ(ev.substr(nl + 1, 6), "data: ");
    auto v = api::ReadWhole(ev.substr(nl + 7));
    EXPECT_TRUE(v.ok()) << ev;
    out.push_back({std::string(ev.substr(7, nl - 7)), v ? *v : bj::value()});
  }
  return out;
}

// A response's output with the generated ids taken out, for comparison.
bj::value outputWithoutIDs(const bj::value& response) {
  bj::value out = response.at("output");
  for (auto& item : out.as_array()) item.as_object().erase("id");
  return out;
}

// Plays one answer's events into a sink, as the chat call reports them.
void play(upstream::AnswerSink& sink, bool streamed) {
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
  api::ToolCall call;
  call.ID = "call_1";
  call.Type = "function";
  call.Function = {"get_weather", R"({"city":"Paris"})"};
  if (streamed) call.Index = 0;
  sink.OnToolCall(call);
  sink.OnUsage({.PromptTokens = 12, .CompletionTokens = 30, .TotalTokens = 42});
  sink.OnFinish("tool_calls");
}

TEST(ResponsesAnswerTest, StreamedItemsAreTheWholeAnswersItems) {
  api::ResponsesRequest req;
  RecordingWriter streamedW, wholeW;
  StreamedResponsesAnswer streamed(streamedW, "qwen", req);
  WholeResponsesAnswer whole(wholeW, "qwen", req);
  play(streamed, true);
  play(whole, false);

  ASSERT_EQ(wholeW.status, 200);
  auto wholeResponse = api::ReadWhole(wholeW.body);
  ASSERT_TRUE(wholeResponse.ok()) << wholeW.body;
  EXPECT_EQ(wholeResponse->at("status"), "completed");
  EXPECT_EQ(wholeResponse->at("usage").at("input_tokens"), 12);
  EXPECT_EQ(wholeResponse->at("usage").at("output_tokens"), 30);
  EXPECT_EQ(wholeResponse->at("usage").at("total_tokens"), 42);

  EXPECT_EQ(streamedW.headers.Get("Content-Type"), "text/event-stream");
  EXPECT_NE(streamedW.body.find(": keep-alive\n\n"), std::string::npos);
  auto evs = events(streamedW.body);
  std::vector<std::string> types;
  for (size_t i = 0; i < evs.size(); ++i) {
    types.push_back(evs[i].type);
    EXPECT_EQ(evs[i].data.at("type"), bj::value(evs[i].type));
    EXPECT_EQ(evs[i].data.at("sequence_number"), static_cast<int64_t>(i));
  }
  const std::vector<std::string> want = {
      "response.created",
      "response.in_progress",
      "response.output_item.added",
      "response.reasoning_summary_part.added",
      "response.reasoning_summary_text.delta",
      "response.reasoning_summary_text.delta",
      "response.reasoning_summary_text.done",
      "response.reasoning_summary_part.done",
      "response.output_item.done",
      "response.output_item.added",
      "response.content_part.added",
      "response.output_text.delta",
      "response.output_text.delta",
      "response.output_text.done",
      "response.content_part.done",
      "response.output_item.done",
      "response.output_item.added",
      "response.function_call_arguments.delta",
      "response.function_call_arguments.done",
      "response.output_item.done",
      "response.completed",
  };
  ASSERT_EQ(types, want);
  const bj::value& completed = evs.back().data.at("response");
  EXPECT_EQ(completed.at("status"), "completed");
  EXPECT_EQ(completed.at("usage"), wholeResponse->at("usage"));
  EXPECT_EQ(outputWithoutIDs(completed), outputWithoutIDs(*wholeResponse));
  EXPECT_EQ(evs[13].data.at("text"), "Hello! Weather:");
  // Every event of an item names that item.
  EXPECT_EQ(evs[11].data.at("item_id"), evs[9].data.at("item").at("id"));
  EXPECT_EQ(evs[11].data.at("item_id"), completed.at("output").at(1).at("id"));
  EXPECT_EQ(evs[16].data.at("item").at("status"), "in_progress");
  EXPECT_EQ(evs[18].data.at("arguments"), R"({"city":"Paris"})");
  EXPECT_EQ(completed.at("output").at(2).at("call_id"), "call_1");
  // Flushed at the start, the keep-alive and when caught up; the events in
  // between leave together, and the last ones wait for the response's end,
  // which sends them with the chunked terminator in one write.
  // endOf(n): where the n-th blank line (from 0) ends; the keep-alive is the third.
  auto endOf = [&](size_t n) {
    size_t at = 0;
    for (size_t i = 0; i <= n; ++i) at = streamedW.body.find("\n\n", at) + 2;
    return at;
  };
  EXPECT_EQ(streamedW.flushedAt, (std::vector<size_t>{endOf(1), endOf(2), endOf(6)}));
}

TEST(ResponsesAnswerTest, AFailureAfterTheStartIsResponseFailed) {
  api::ResponsesRequest req;
  RecordingWriter w;
  StreamedResponsesAnswer streamed(w, "qwen", req);
  streamed.OnOpen();
  streamed.OnContent("Hel");
  streamed.OnError(Error("the Space closed the stream before the answer was complete"));
  auto evs = events(w.body);
  ASSERT_FALSE(evs.empty());
  for (const auto& e : evs) EXPECT_NE(e.type, "response.completed");
  const Event& last = evs.back();
  EXPECT_EQ(last.type, "response.failed");
  EXPECT_EQ(last.data.at("response").at("status"), "failed");
  EXPECT_EQ(last.data.at("response").at("error").at("message"),
            "the Space closed the stream before the answer was complete");
  // What was sent stays: the message is closed with its text so far.
  EXPECT_EQ(last.data.at("response").at("output").at(0).at("content").at(0).at("text"), "Hel");
}

class ResponsesEndpointTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto space = testsupport::FakeSpace::Start();
    ASSERT_TRUE(space.ok()) << space.error().Message();
    space_.emplace(std::move(space).value());
    auto svc = upstream::NewQwenService(space_->BaseUrl(), "", "", true);
    svc->sleep = [](std::chrono::milliseconds, const runtime::CancelToken&) {};
    auto cfg = std::make_shared<Config>();
    auto server = http_server::BackgroundServer::Start("127.0.0.1", 0, NewRouter(svc, cfg));
    ASSERT_TRUE(server.ok()) << server.error().Message();
    server_.emplace(std::move(server).value());
  }
  Answer post(const std::string& target, const std::string& body) {
    return testsupport::Exchange(server_->Port(), testsupport::RawRequest("POST", target, body));
  }

  std::optional<testsupport::FakeSpace> space_;
  std::optional<http_server::BackgroundServer> server_;
};

TEST_F(ResponsesEndpointTest, WholeAnswerWithAToolCall) {
  ASSERT_TRUE(space_
                  ->Script(R"({"reasoning":"Think.","content":"Let me look.",)"
                           R"("toolCalls":[{"name":"get_weather","arguments":{"city":"Paris"}}]})")
                  .ok());
  for (const char* target : {"/v1/responses", "/responses"}) {
    Answer a = post(target,
                    R"({"model":"qwen","input":"Weather in Paris?","tools":[)"
                    R"({"type":"function","name":"get_weather","parameters":{"type":"object"}}]})");
    ASSERT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(a.Header("Access-Control-Allow-Origin"), "*");
    auto r = api::ReadWhole(a.body);
    ASSERT_TRUE(r.ok()) << a.body;
    EXPECT_EQ(r->at("object"), "response");
    EXPECT_EQ(r->at("model"), "Qwen/Qwen3.8-Flash-Next");
    EXPECT_EQ(r->at("store"), false);
    EXPECT_EQ(r->at("tools").at(0).at("name"), "get_weather");
    const auto& out = r->at("output").as_array();
    ASSERT_EQ(out.size(), 3u) << a.body;
    EXPECT_EQ(out[0].at("summary").at(0).at("text"), "Think.");
    EXPECT_EQ(out[1].at("content").at(0).at("text"), "Let me look.");
    EXPECT_EQ(out[2].at("type"), "function_call");
    EXPECT_EQ(out[2].at("name"), "get_weather");
    EXPECT_EQ(out[2].at("arguments"), R"({"city":"Paris"})");
    EXPECT_EQ(std::string(out[2].at("call_id").as_string()).substr(0, 5), "call_");
  }
}

TEST_F(ResponsesEndpointTest, ErrorsAreJSONWithTheChatRoutesStatuses) {
  ASSERT_TRUE(space_->Script(R"({"joinStatus":503})").ok());
  // Ten tools nested 500 deep: within the nesting limit, past the tools prompt's bound.
  std::string nestedTools;
  for (int i = 0; i < 10; ++i) {
    if (i > 0) nestedTools += ',';
    nestedTools += R"({"type":"function","name":"f","parameters":)" + std::string(500, '[') +
                   std::string(500, ']') + "}";
  }
  const std::string tooLarge = R"({"input":"x","tools":[)" + nestedTools + "]}";
  struct Case {
    const char* method;
    const char* body;
    int status;
    const char* type;
    const char* messageStart;
  } cases[] = {
      {"GET", "", 405, "invalid_request_error", "Method not allowed"},
      {"POST", "{", 400, "invalid_request_error", "Invalid JSON request: "},
      // This router has no store.
      {"POST", R"({"input":"x","previous_response_id":"resp_1"})", 400, "invalid_request_error",
       "previous_response_id needs a stored response, and this gateway stores no responses"},
      {"POST", tooLarge.c_str(), 413, "invalid_request_error",
       "Request too large: the tools would take more than"},
      {"POST", R"({"input":"x"})", 502, "upstream_error",
       "Upstream gateway error: upstream join error: request failed after 5 retries: HTTP status "
       "503"},
  };
  for (const auto& c : cases) {
    Answer a = testsupport::Exchange(server_->Port(),
                                     testsupport::RawRequest(c.method, "/v1/responses", c.body));
    EXPECT_EQ(a.status, c.status) << c.body;
    EXPECT_EQ(a.Header("Content-Type"), "application/json") << c.body;
    auto v = api::ReadWhole(a.body);
    ASSERT_TRUE(v.ok()) << a.body;
    EXPECT_EQ(v->at("error").at("type"), c.type) << a.body;
    std::string message(v->at("error").at("message").as_string());
    EXPECT_EQ(message.substr(0, strlen(c.messageStart)), c.messageStart) << a.body;
  }
}

TEST_F(ResponsesEndpointTest, AStreamThatFailsMidwayEndsWithResponseFailed) {
  ASSERT_TRUE(space_->Script(R"({"steps":[{"text":"Hello"},{"error":"GPU out of memory"}]})").ok());
  Answer a = post("/v1/responses", R"({"input":"hi","stream":true})");
  ASSERT_EQ(a.status, 200);
  auto evs = events(a.body);
  ASSERT_FALSE(evs.empty()) << a.body;
  EXPECT_EQ(evs.front().type, "response.created");
  EXPECT_EQ(evs.back().type, "response.failed") << a.body;
  for (const auto& e : evs) EXPECT_NE(e.type, "response.completed");
  std::string message(evs.back().data.at("response").at("error").at("message").as_string());
  EXPECT_NE(message.find("GPU out of memory"), std::string::npos) << message;
  // The message item that was cut says so, where it closes and in the failed response.
  const bj::value& cut = evs.back().data.at("response").at("output").at(0);
  EXPECT_EQ(cut.at("status"), "incomplete");
  EXPECT_EQ(cut.at("content").at(0).at("text"), "Hello");
  const Event& done = evs[evs.size() - 2];
  EXPECT_EQ(done.type, "response.output_item.done");
  EXPECT_EQ(done.data.at("item").at("status"), "incomplete");
}

}  // namespace
}  // namespace tavrin::gateway
