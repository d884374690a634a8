#include "upstream/translate.hpp"

#include <gtest/gtest.h>

#include "upstream/qwen_service.hpp"

namespace tavrin::upstream {
namespace {

api::ChatCompletionRequest request(std::string_view json) {
  auto r = api::DecodeChatCompletionRequest(json);
  EXPECT_TRUE(r.ok()) << json;
  return r ? *r : api::ChatCompletionRequest{};
}

class TranslateTest : public ::testing::Test {
 protected:
  TranslateTest() {
    svc.endpoint = "http://space";
    svc.modelName = "Qwen/Qwen3.8-Flash-Next";
    svc.enableThinking = true;
  }
  Translation translate(std::string_view json, const RequestSettings& settings = {}) {
    auto t = TranslateRequest(svc, settings, request(json));
    EXPECT_TRUE(t.ok());
    return t ? *t : Translation{};
  }
  // The slot list as parsed JSON, to look at one slot.
  boost::json::array slots(std::string_view json) {
    return api::ReadWhole(translate(json).jsonPayload)->at("data").as_array();
  }
  QwenService svc;
};

TEST_F(TranslateTest, PayloadBytesOfAPlainConversation) {
  Translation t = translate(R"({"messages":[
      {"role":"system","content":"test"},{"role":"user","content":"Hi"},
      {"role":"assistant","content":"Hello"},{"role":"user","content":"ping"}]})");
  EXPECT_EQ(
      t.jsonPayload,
      R"({"data":[{"files":[],"text":"ping"},)"
      R"([{"content":[{"text":"Hi","type":"text"}],"metadata":null,"options":null,"role":"user"},)"
      R"({"content":[{"text":"Hello","type":"text"}],"metadata":null,"options":null,"role":"assistant"}],)"
      R"(true,false,1,0.95,20,0,8192,"test","","","Qwen/Qwen3.8-Flash-Next"]})");
  EXPECT_EQ(t.resolvedModel, "Qwen/Qwen3.8-Flash-Next");
}

TEST_F(TranslateTest, SystemPromptAndHistoryShapes) {
  // Only the first non-empty system message is the prompt; later ones stay turns.
  auto a = slots(R"({"messages":[{"role":"system","content":"A"},{"role":"system","content":"B"},
                                 {"role":"user","content":"x"}]})");
  EXPECT_EQ(a[9], "A");
  EXPECT_EQ(a[0].at("text"), "x");
  EXPECT_EQ(
      api::EncodeCompact(a[1]).value(),
      R"([{"content":[{"text":"B","type":"text"}],"metadata":null,"options":null,"role":"system"}])");

  auto b = slots(R"({"messages":[{"role":"system","content":""},{"role":"system","content":"B"},
                                 {"role":"user","content":"x"}]})");
  EXPECT_EQ(b[9], "B");
  EXPECT_TRUE(b[1].is_null());

  // "developer" (newer OpenAI clients) is a system message for the prompt; a
  // later one stays a turn like a later system message.
  auto dev =
      slots(R"({"messages":[{"role":"developer","content":"D"},{"role":"system","content":"S"},
                                   {"role":"user","content":"x"}]})");
  EXPECT_EQ(dev[9], "D");
  EXPECT_EQ(
      api::EncodeCompact(dev[1]).value(),
      R"([{"content":[{"text":"S","type":"text"}],"metadata":null,"options":null,"role":"system"}])");
  auto sysFirst =
      slots(R"({"messages":[{"role":"system","content":"S"},{"role":"developer","content":"D"},
                                        {"role":"user","content":"x"}]})");
  EXPECT_EQ(sysFirst[9], "S");
  EXPECT_EQ(sysFirst[1].at(0).at("role"), "developer");

  auto onlySystem = slots(R"({"messages":[{"role":"system","content":"S"}]})");
  EXPECT_EQ(onlySystem[0].at("text"), "");
  EXPECT_TRUE(onlySystem[1].is_null());
  EXPECT_EQ(onlySystem[9], "S");

  auto h = slots(R"({"messages":[
      {"role":"user","content":""},
      {"role":"assistant","content":null,"tool_calls":[{"id":"c","type":"function","function":{"name":"f","arguments":"{}"}}]},
      {"role":"tool","tool_call_id":"call_1","content":"42 < 43"},
      {"role":"tool","content":"r"},
      {"role":"function","name":"weather","content":"sunny"}]})");
  EXPECT_EQ(
      api::EncodeCompact(h[1]).value(),
      R"([{"content":[{"text":"","type":"text"}],"metadata":null,"options":null,"role":"user"},)"
      R"({"content":[],"metadata":null,"options":null,"role":"assistant"},)"
      R"({"content":[{"text":"\u003ctool_response name=\"call_1\"\u003e\n42 \u003c 43\n\u003c/tool_response\u003e","type":"text"}],"metadata":null,"options":null,"role":"user"},)"
      R"({"content":[{"text":"\u003ctool_response name=\"\"\u003e\nr\n\u003c/tool_response\u003e","type":"text"}],"metadata":null,"options":null,"role":"user"}])");
  EXPECT_EQ(h[0].at("text"), "<tool_response name=\"weather\">\nsunny\n</tool_response>");
}

TEST_F(TranslateTest, MaxTokensTable) {
  struct Case {
    int64_t maxTokens, maxCompletion, want;
  } cases[] = {
      {0, 100, 100}, {40000, 0, 32768}, {-1, 100, 8192},
      {0, 0, 8192},  {500, 100, 500},   {0, -5, 8192},
  };
  for (const auto& c : cases) {
    api::ChatCompletionRequest req;
    req.MaxTokens = c.maxTokens;
    req.MaxCompletionTokens = c.maxCompletion;
    EXPECT_EQ(ResolveMaxTokens(req), c.want) << c.maxTokens << "/" << c.maxCompletion;
  }
}

TEST_F(TranslateTest, ThinkingAndSampling) {
  auto off = slots(R"({"messages":[{"role":"user","content":"x"}],"reasoning_effort":"None"})");
  EXPECT_EQ(off[2], false);
  EXPECT_EQ(api::NumberValue(off[4]), 0.7);
  EXPECT_EQ(api::NumberValue(off[5]), 0.8);
  EXPECT_EQ(api::NumberValue(off[7]), 1.5);

  svc.enableThinking = false;
  auto on = slots(R"({"messages":[{"role":"user","content":"x"}],"reasoning_effort":"low"})");
  EXPECT_EQ(on[2], true);
  EXPECT_EQ(api::NumberValue(on[4]), 1);
  EXPECT_EQ(api::NumberValue(on[5]), 0.95);
  EXPECT_EQ(api::NumberValue(on[7]), 0);

  auto spaced = slots(R"({"messages":[{"role":"user","content":"x"}],"reasoning_effort":" none"})");
  EXPECT_EQ(spaced[2], true);
  auto zero = slots(R"({"messages":[{"role":"user","content":"x"}],"temperature":0,"top_p":2})");
  EXPECT_EQ(api::NumberValue(zero[4]), 0);
  EXPECT_EQ(api::NumberValue(zero[5]), 2);
}

TEST_F(TranslateTest, ToolsPromptJoinsTheSystemPrompt) {
  const char* tools = R"("tools":[{"type":"function","function":{"name":"f"}}])";
  auto bare = slots(std::string(R"({"messages":[{"role":"user","content":"x"}],)") + tools + "}");
  std::string prompt(bare[9].as_string());
  EXPECT_EQ(prompt.substr(0, 17), "[Available Tools]");
  EXPECT_NE(prompt.back(), '\n');

  auto withSystem = slots(std::string(R"({"messages":[{"role":"system","content":"S"},)"
                                      R"({"role":"user","content":"x"}],)") +
                          tools + "}");
  std::string joined(withSystem[9].as_string());
  EXPECT_EQ(joined.substr(0, 4), "S\n\n\n");
  EXPECT_EQ(joined.back(), '\n');
}

TEST_F(TranslateTest, ResponseFormatJoinsTheSystemPrompt) {
  const std::string plain = R"({"messages":[{"role":"system","content":"S"},)"
                            R"({"role":"user","content":"x"}])";
  auto payloadWith = [&](std::string_view extra) {
    return translate(plain + std::string(extra) + "}").jsonPayload;
  };
  // The schema goes in as compact JSON, keys sorted, after the rule.
  EXPECT_EQ(
      payloadWith(R"(,"response_format":{"type":"json_schema","json_schema":{"name":"person",)"
                  R"("strict":true,"schema":{"type":"object","required":["name"],)"
                  R"("properties":{"name":{"type":"string"}}}}})"),
      R"({"data":[{"files":[],"text":"x"},null,true,false,1,0.95,20,0,8192,)"
      R"("S\n\n\n[Response Format]\nRespond with one valid JSON value that conforms to the JSON )"
      R"(schema below, and nothing else: no text before or after it, no code fence.\n)"
      R"(Schema \"person\": {\"properties\":{\"name\":{\"type\":\"string\"}},)"
      R"(\"required\":[\"name\"],\"type\":\"object\"}\n",)"
      R"("","","Qwen/Qwen3.8-Flash-Next"]})");
  EXPECT_EQ(slots(plain + R"(,"response_format":{"type":"json_object"}})")[9],
            "S\n\n\n[Response Format]\nRespond with one valid JSON object and nothing else: no "
            "text before or after it, no code fence.\n");
  // After the tools section, joined the same way; alone, trimmed.
  std::string both(slots(R"({"messages":[{"role":"user","content":"x"}],)"
                         R"("tools":[{"type":"function","function":{"name":"f"}}],)"
                         R"("response_format":{"type":"json_object"}})")[9]
                       .as_string());
  EXPECT_EQ(both.substr(0, 17), "[Available Tools]");
  EXPECT_NE(both.find("</tool_call>\nDo not add conversational preamble around the tool call "
                      "when invoking a tool.\n\n\n[Response Format]\n"),
            std::string::npos);
  std::string alone(slots(R"({"messages":[{"role":"user","content":"x"}],)"
                          R"("response_format":{"type":"json_object"}})")[9]
                        .as_string());
  EXPECT_EQ(alone.substr(0, 18), "[Response Format]\n");
  // "text", or no format at all, changes nothing.
  EXPECT_EQ(payloadWith(R"(,"response_format":{"type":"text"})"), payloadWith(""));
  EXPECT_EQ(payloadWith(R"(,"response_format":null)"), payloadWith(""));
}

TEST_F(TranslateTest, ResolvedSettingsFillTheirSlots) {
  RequestSettings settings;
  settings.upstreamKey = "sk-client";
  settings.upstreamBaseURL = "https://byok";
  settings.model = "my/model";
  settings.hfToken = "hf_never_in_the_payload";
  auto t =
      translate(R"({"model":"ignored here","messages":[{"role":"user","content":"x"}]})", settings);
  auto s = api::ReadWhole(t.jsonPayload)->at("data").as_array();
  EXPECT_EQ(s[10], "https://byok");
  EXPECT_EQ(s[11], "sk-client");
  EXPECT_EQ(s[12], "my/model");
  EXPECT_EQ(t.resolvedModel, "my/model");
  EXPECT_EQ(t.jsonPayload.find("hf_never"), std::string::npos);

  // No model resolved: the service's default.
  svc.modelName = "svc/default";
  EXPECT_EQ(translate(R"({"messages":[{"role":"user","content":"x"}]})").resolvedModel,
            "svc/default");
}

}  // namespace
}  // namespace tavrin::upstream
