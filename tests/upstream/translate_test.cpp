#include "upstream/translate.hpp"

#include <gtest/gtest.h>

#include "upstream/qwen_service.hpp"

namespace tavrin::upstream {
namespace {

// Decodes through the same entry point that takes request text, so the tests start from JSON and
// not from hand-built structs. A decode failure is recorded with the offending JSON and an empty
// request is returned, which lets the rest of the test run. EXPECT is used because ASSERT macros
// can't be used in a function that returns a value.
api::ChatCompletionRequest request(std::string_view json) {
  auto r = api::DecodeChatCompletionRequest(json);
  EXPECT_TRUE(r.ok()) << json;
  return r ? *r : api::ChatCompletionRequest{};
}

// Copies the string out of the JSON value, so a failed comparison prints as plain text. A value of
// another kind makes as_string throw, which fails the test.
std::string text(const boost::json::value& v) { return std::string(v.as_string()); }

class TranslateTest : public ::testing::Test {
 protected:
  TranslateTest() {
    svc.endpoint = "http://space";
    svc.modelName = "Qwen/Qwen3.8-Flash-Next";
    svc.enableThinking = true;
  }
  Translation translate(std::string_view json, const api::RequestSettings& settings = {}) {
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
  api::ChatCompletionRequest req = request(R"({"messages":[
      {"role":"system","content":"test"},{"role":"user","content":"Hi"},
      {"role":"assistant","content":"Hello"},{"role":"user","content":"ping"}]})");
  auto t = TranslateRequest(svc, {}, req);
  ASSERT_TRUE(t.ok()) << t.error().Message();
  EXPECT_EQ(
      t->jsonPayload,
      R"({"data":[{"files":[],"text":"ping"},)"
      R"([{"content":[{"text":"Hi","type":"text"}],"metadata":null,"options":null,"role":"user"},)"
      R"({"content":[{"text":"Hello","type":"text"}],"metadata":null,"options":null,"role":"assistant"}],)"
      R"(true,false,1,0.95,20,0,8192,"test","","","Qwen/Qwen3.8-Flash-Next"]})");
  EXPECT_EQ(t->resolvedModel, "Qwen/Qwen3.8-Flash-Next");
  // The history as it is, the new message as the user's.
  EXPECT_EQ(tokenizer::PromptText(ModelPrompt(req.Messages, *t)),
            "<|im_start|>system\ntest<|im_end|>\n<|im_start|>user\nHi<|im_end|>\n"
            "<|im_start|>assistant\nHello<|im_end|>\n<|im_start|>user\nping<|im_end|>\n"
            "<|im_start|>assistant\n");
  // A system prompt alone: the Space still gets a new message, an empty
  // one, and the model sees it as the user's turn.
  api::ChatCompletionRequest alone =
      request(R"({"messages":[{"role":"system","content":"test"}]})");
  auto u = TranslateRequest(svc, {}, alone);
  ASSERT_TRUE(u.ok()) << u.error().Message();
  EXPECT_TRUE(u->jsonPayload.starts_with(R"({"data":[{"files":[],"text":""},)")) << u->jsonPayload;
  EXPECT_EQ(tokenizer::PromptText(ModelPrompt(alone.Messages, *u)),
            "<|im_start|>system\ntest<|im_end|>\n<|im_start|>user\n<|im_end|>\n"
            "<|im_start|>assistant\n");
}

// The input list only meets Gradio's JSON reader: <, > and & go raw in
// every slot (an answer to a client escapes them); what JSON must escape
// still is. Content parts reach the Space joined, as one text.
TEST_F(TranslateTest, PayloadBytesKeepHtmlSignificantBytesRaw) {
  Translation t = translate(R"({"messages":[
      {"role":"system","content":"a<b>&c"},
      {"role":"user","content":[{"type":"text","text":"x<"},"&",{"type":"image_url"},{"text":">\"y"}]},
      {"role":"user","content":"\u003c/script\u003e\n"}]})");
  EXPECT_EQ(
      t.jsonPayload,
      R"({"data":[{"files":[],"text":"</script>\n"},)"
      R"([{"content":[{"text":"x<&>\"y","type":"text"}],"metadata":null,"options":null,"role":"user"}],)"
      R"(true,false,1,0.95,20,0,8192,"a<b>&c","","","Qwen/Qwen3.8-Flash-Next"]})");
}

TEST_F(TranslateTest, SystemPromptAndHistoryShapes) {
  // Only the first non-empty system message is the prompt; later ones stay turns.
  auto a = slots(R"({"messages":[{"role":"system","content":"A"},{"role":"system","content":"B"},
                                 {"role":"user","content":"x"}]})");
  // Slot 9 holds the system prompt. "A" is taken out of the conversation while "B" remains in the
  // history with its system role.
  EXPECT_EQ(a[9], "A");
  EXPECT_EQ(a[0].at("text"), "x");
  EXPECT_EQ(
      api::EncodeCompact(a[1]).value(),
      R"([{"content":[{"text":"B","type":"text"}],"metadata":null,"options":null,"role":"system"}])");

  auto b = slots(R"({"messages":[{"role":"system","content":""},{"role":"system","content":"B"},
                                 {"role":"user","content":"x"}]})");
  EXPECT_EQ(b[9], "B");
  // The empty system message is dropped rather than kept as a turn, and with "B" taken as the
  // prompt nothing is left before "x". An empty history is sent as null, not as an empty array.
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
  // A developer message left in the history keeps its own role name; it is not rewritten to
  // "system".
  EXPECT_EQ(sysFirst[1].at(0).at("role"), "developer");

  // With no turn left to send, the new message is still present with empty text, so slot 0 keeps
  // its shape.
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
      R"({"content":[{"text":"\u003ctool_call\u003e\n{\"name\": \"f\", \"arguments\": {}}\n\u003c/tool_call\u003e","type":"text"}],"metadata":null,"options":null,"role":"assistant"},)"
      R"({"content":[{"text":"\u003ctool_response name=\"call_1\"\u003e\n42 \u003c 43\n\u003c/tool_response\u003e","type":"text"}],"metadata":null,"options":null,"role":"user"},)"
      R"({"content":[{"text":"\u003ctool_response name=\"\"\u003e\nr\n\u003c/tool_response\u003e","type":"text"}],"metadata":null,"options":null,"role":"user"}])");
  // The last message is a function result, so it becomes the new message instead of a turn. This
  // text was parsed back from JSON, so its angle brackets are literal.
  EXPECT_EQ(h[0].at("text"), "<tool_response name=\"weather\">\nsunny\n</tool_response>");
}

// An agent's tool round trip as the Space hears it: the assistant's calls come
// back in its turn as the <tool_call> blocks it was taught to write, and each
// result is named by the function of the call it answers.
TEST_F(TranslateTest, MultiTurnToolUsePayloadBytes) {
  const std::string head = R"({"data":[{"files":[],"text":)";
  const std::string tail = R"(true,false,1,0.95,20,0,8192,"","","","Qwen/Qwen3.8-Flash-Next"]})";
  const std::string user =
      R"({"content":[{"text":"Weather in Paris?","type":"text"}],"metadata":null,"options":null,"role":"user"})";
  const std::string callTurn =
      R"({"content":[{"text":"<tool_call>\n{\"name\": \"get_weather\", \"arguments\": {\"city\":\"Paris\"}}\n</tool_call>","type":"text"}],"metadata":null,"options":null,"role":"assistant"})";
  const std::string result =
      R"("<tool_response name=\"get_weather\">\n18°C, sunny\n</tool_response>")";
  const std::string conversation = R"({"messages":[
      {"role":"user","content":"Weather in Paris?"},
      {"role":"assistant","content":null,"tool_calls":[{"id":"call_ab12cd34","type":"function",
        "function":{"name":"get_weather","arguments":"{\"city\":\"Paris\"}"}}]},
      {"role":"tool","tool_call_id":"call_ab12cd34","content":"18°C, sunny"})";

  // The call, then its result as the new message.
  EXPECT_EQ(translate(conversation + "]}").jsonPayload,
            head + result + "}," + "[" + user + "," + callTurn + "]," + tail);

  // The final answer and the next question: the result is now a user turn.
  EXPECT_EQ(
      translate(conversation + R"(,{"role":"assistant","content":"It is 18°C and sunny."},
                                  {"role":"user","content":"Thanks"}]})")
          .jsonPayload,
      head + R"("Thanks"},[)" + user + "," + callTurn + R"(,{"content":[{"text":)" + result +
          R"(,"type":"text"}],"metadata":null,"options":null,"role":"user"},)" +
          R"({"content":[{"text":"It is 18°C and sunny.","type":"text"}],"metadata":null,"options":null,"role":"assistant"}],)" +
          tail);

  // Two calls in one turn after some text; the results come back in the
  // other order and each is named by its own call.
  EXPECT_EQ(
      translate(R"({"messages":[
          {"role":"user","content":"Weather and time in Paris?"},
          {"role":"assistant","content":"Checking both.","tool_calls":[
            {"id":"c1","type":"function","function":{"name":"get_weather","arguments":"{\"city\":\"Paris\"}"}},
            {"id":"c2","type":"function","function":{"name":"get_time","arguments":"{\"tz\":\"Europe/Paris\"}"}}]},
          {"role":"tool","tool_call_id":"c2","content":"09:30"},
          {"role":"tool","tool_call_id":"c1","content":"sunny"}]})")
          .jsonPayload,
      head + R"("<tool_response name=\"get_weather\">\nsunny\n</tool_response>"},[)" +
          R"({"content":[{"text":"Weather and time in Paris?","type":"text"}],"metadata":null,"options":null,"role":"user"},)" +
          R"({"content":[{"text":"Checking both.\n<tool_call>\n{\"name\": \"get_weather\", \"arguments\": {\"city\":\"Paris\"}}\n</tool_call>\n)" +
          R"(<tool_call>\n{\"name\": \"get_time\", \"arguments\": {\"tz\":\"Europe/Paris\"}}\n</tool_call>","type":"text"}],"metadata":null,"options":null,"role":"assistant"},)" +
          R"({"content":[{"text":"<tool_response name=\"get_time\">\n09:30\n</tool_response>","type":"text"}],"metadata":null,"options":null,"role":"user"}],)" +
          tail);
}

TEST_F(TranslateTest, ToolResultNames) {
  // earlier is spliced into the assistant message after its content, so it starts with a comma or
  // is empty. result is the last message and thus lands in slot 0, and name is what its
  // tool_response tag must carry. Together the cases fix the order of choice: matching call, then
  // given name, then id, then empty.
  struct Case {
    std::string note, earlier, result, name;
  } cases[] = {
      {"no call has that id: the id", "",
       R"({"role":"tool","tool_call_id":"call_zz","content":"r"})", "call_zz"},
      {"no call, a name given: the name", "",
       R"({"role":"tool","tool_call_id":"call_zz","name":"lookup","content":"r"})", "lookup"},
      {"legacy function result", "", R"({"role":"function","name":"lookup","content":"r"})",
       "lookup"},
      {"the call's function wins over a name",
       R"(,"tool_calls":[{"id":"k","function":{"name":"f","arguments":"{}"}}])",
       R"({"role":"tool","tool_call_id":"k","name":"other","content":"r"})", "f"},
      {"ids compare exactly",
       R"(,"tool_calls":[{"id":"k","function":{"name":"f","arguments":"{}"}}])",
       R"({"role":"tool","tool_call_id":"K","content":"r"})", "K"},
      {"no id: the name, else empty",
       R"(,"tool_calls":[{"function":{"name":"f","arguments":"{}"}}])",
       R"({"role":"tool","content":"r"})", ""},
  };
  for (const auto& c : cases) {
    auto sl =
        slots(R"({"messages":[{"role":"user","content":"q"},{"role":"assistant","content":"a")" +
              c.earlier + "}," + c.result + "]}");
    EXPECT_EQ(text(sl[0].at("text")),
              "<tool_response name=\"" + c.name + "\">\nr\n</tool_response>")
        << c.note;
  }

  // A call id used again later (some agents number calls per turn) names the
  // result by the most recent call; a call made after the result does not count.
  auto reused = slots(R"({"messages":[{"role":"user","content":"q"},
      {"role":"assistant","tool_calls":[{"id":"call_0","function":{"name":"first","arguments":"{}"}}]},
      {"role":"tool","tool_call_id":"call_0","content":"1"},
      {"role":"assistant","tool_calls":[{"id":"call_0","function":{"name":"second","arguments":"{}"}}]},
      {"role":"tool","tool_call_id":"call_0","content":"2"},
      {"role":"tool","tool_call_id":"call_9","content":"3"},
      {"role":"assistant","tool_calls":[{"id":"call_9","function":{"name":"late","arguments":"{}"}}]},
      {"role":"user","content":"go on"}]})");
  // No system message is removed here, so an index in the history equals the index in the request.
  // Results 2 and 4 share "call_0" but follow different calls, giving "first" and "second". Result
  // 5 comes before the call with id "call_9" at index 6, so it falls back to the id.
  const auto& h = reused[1].as_array();
  EXPECT_EQ(text(h.at(2).at("content").at(0).at("text")),
            "<tool_response name=\"first\">\n1\n</tool_response>");
  EXPECT_EQ(text(h.at(4).at("content").at(0).at("text")),
            "<tool_response name=\"second\">\n2\n</tool_response>");
  EXPECT_EQ(text(h.at(5).at("content").at(0).at("text")),
            "<tool_response name=\"call_9\">\n3\n</tool_response>");

  // An assistant turn with neither text nor calls still has no block.
  auto empty =
      slots(R"({"messages":[{"role":"assistant","content":""},{"role":"user","content":"x"}]})");
  EXPECT_EQ(api::EncodeCompact(empty[1]).value(),
            R"([{"content":[],"metadata":null,"options":null,"role":"assistant"}])");
}

// A nonzero MaxTokens decides alone, and MaxCompletionTokens counts when it is zero. So 500 beats
// 100, while -1 gives the default 8192 instead of falling through to 100. Values above 32768 are
// capped there: 40000 becomes 32768.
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
  // The service has thinking on, so a false here shows that the request's effort overrides it and
  // that "None" matches regardless of case. Turning thinking off also switches the sampling
  // defaults.
  auto off = slots(R"({"messages":[{"role":"user","content":"x"}],"reasoning_effort":"None"})");
  EXPECT_EQ(off[2], false);
  EXPECT_EQ(api::NumberValue(off[4]), 0.7);
  EXPECT_EQ(api::NumberValue(off[5]), 0.8);
  EXPECT_EQ(api::NumberValue(off[7]), 1.5);

  // Reversed so that the true below must come from the request's effort and not from the service.
  svc.enableThinking = false;
  auto on = slots(R"({"messages":[{"role":"user","content":"x"}],"reasoning_effort":"low"})");
  EXPECT_EQ(on[2], true);
  // Numbers are read through NumberValue because a payload number may parse back as an integer,
  // like 1, or as a double, like 0.95.
  EXPECT_EQ(api::NumberValue(on[4]), 1);
  EXPECT_EQ(api::NumberValue(on[5]), 0.95);
  EXPECT_EQ(api::NumberValue(on[7]), 0);

  // The value is not trimmed, so " none" is not "none" and turns thinking on like another effort
  // word.
  auto spaced = slots(R"({"messages":[{"role":"user","content":"x"}],"reasoning_effort":" none"})");
  EXPECT_EQ(spaced[2], true);
  // An explicit 0 counts as given and does not fall back to a default temperature, and a top_p of
  // 2 is passed on without clamping.
  auto zero = slots(R"({"messages":[{"role":"user","content":"x"}],"temperature":0,"top_p":2})");
  EXPECT_EQ(api::NumberValue(zero[4]), 0);
  EXPECT_EQ(api::NumberValue(zero[5]), 2);
}

TEST_F(TranslateTest, ToolsPromptJoinsTheSystemPrompt) {
  // A bare member with no comma or closing brace, so each request below adds its own.
  const char* tools = R"("tools":[{"type":"function","function":{"name":"f"}}])";
  auto bare = slots(std::string(R"({"messages":[{"role":"user","content":"x"}],)") + tools + "}");
  std::string prompt(bare[9].as_string());
  // 17 is the length of "[Available Tools]". Without a system prompt the section starts at the
  // first character and its final newline is trimmed.
  EXPECT_EQ(prompt.substr(0, 17), "[Available Tools]");
  EXPECT_NE(prompt.back(), '\n');

  auto withSystem = slots(std::string(R"({"messages":[{"role":"system","content":"S"},)"
                                      R"({"role":"user","content":"x"}],)") +
                          tools + "}");
  std::string joined(withSystem[9].as_string());
  // After a system prompt the section is not trimmed: three newlines separate it from "S" and its
  // last newline stays.
  EXPECT_EQ(joined.substr(0, 4), "S\n\n\n");
  EXPECT_EQ(joined.back(), '\n');
}

TEST_F(TranslateTest, ResponseFormatJoinsTheSystemPrompt) {
  // Left open after the messages array; payloadWith appends extra members, which must start with a
  // comma, and then closes the object.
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
  // Checks the seam between the two sections: the tools text runs to its last sentence, then the
  // same three newlines as after a system prompt lead into the response format.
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
  api::RequestSettings settings;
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
