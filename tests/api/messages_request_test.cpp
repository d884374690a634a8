// Reading a Messages request and turning it into the chat request that says
// the same thing; what cannot be served is refused with a message for the
// client.
#include "api/messages_request.hpp"

#include <gtest/gtest.h>

#include <cstring>

namespace tavrin::api {
namespace {

Result<ChatCompletionRequest> translate(std::string_view json,
                                        MessagesUse use = MessagesUse::kAnswer) {
  auto req = DecodeMessagesRequest(json);
  if (!req) return req.error();
  return ChatRequestFromMessages(*req, use);
}

std::string text(const MessageList::View& m) { return std::string(m.Content); }

TEST(MessagesRequestTest, SystemPromptGathersEverySystemText) {
  auto chat = translate(R"({"max_tokens":5,
      "system":[{"type":"text","text":"A","cache_control":{"type":"ephemeral"}},{"type":"text","text":"B"}],
      "messages":[{"role":"system","content":"C"},{"role":"user","content":"hi"},
                  {"role":"system","content":[{"type":"text","text":"D"}]}]})");
  ASSERT_TRUE(chat.ok()) << chat.error().Message();
  ASSERT_EQ(chat->Messages.size(), 2u);
  EXPECT_EQ(chat->Messages[0].Role, "system");
  // Also the system turn after the last user turn, as agents send reminders.
  EXPECT_EQ(text(chat->Messages[0]), "A\n\nB\n\nC\n\nD");
  EXPECT_EQ(chat->Messages[1].Role, "user");
  EXPECT_EQ(text(chat->Messages[1]), "hi");

  auto none =
      translate(R"({"max_tokens":5,"system":"","messages":[{"role":"user","content":"x"}]})");
  ASSERT_TRUE(none.ok());
  ASSERT_EQ(none->Messages.size(), 1u);  // no empty system message
}

TEST(MessagesRequestTest, TurnsWithToolUseAndToolResults) {
  auto chat = translate(R"({"max_tokens":5,"messages":[
      {"role":"user","content":[{"type":"text","text":"Weather?"},{"type":"text","text":"Paris and Rome."}]},
      {"role":"assistant","content":[{"type":"thinking","thinking":"t","signature":"s"},
        {"type":"redacted_thinking","data":"xyz"},{"type":"text","text":"Looking."},
        {"type":"tool_use","id":"toolu_1","name":"get","input":{"city":"Paris"}},
        {"type":"tool_use","id":"toolu_2","name":"get","input":{}}]},
      {"role":"user","content":[{"type":"tool_result","tool_use_id":"toolu_1","content":"sunny"},
        {"type":"tool_result","tool_use_id":"toolu_2","is_error":true,
         "content":[{"type":"text","text":"no such city"}]},
        {"type":"text","text":"Thanks."}]}]})");
  ASSERT_TRUE(chat.ok()) << chat.error().Message();
  const auto& m = chat->Messages;
  ASSERT_EQ(m.size(), 5u);
  EXPECT_EQ(m[0].Role, "user");
  EXPECT_EQ(text(m[0]), "Weather?\n\nParis and Rome.");
  EXPECT_EQ(m[1].Role, "assistant");
  EXPECT_EQ(text(m[1]), "Looking.");  // the thinking is not shown to the Space
  ASSERT_EQ(m[1].ToolCalls.size(), 2u);
  EXPECT_EQ(m[1].ToolCalls[0].ID, "toolu_1");
  EXPECT_EQ(m[1].ToolCalls[0].Function.Name, "get");
  EXPECT_EQ(m[1].ToolCalls[0].Function.Arguments, R"({"city":"Paris"})");
  EXPECT_EQ(m[1].ToolCalls[1].Function.Arguments, "{}");
  EXPECT_EQ(m[2].Role, "tool");
  EXPECT_EQ(m[2].ToolCallID, "toolu_1");
  EXPECT_EQ(text(m[2]), "sunny");
  EXPECT_EQ(m[3].ToolCallID, "toolu_2");
  EXPECT_EQ(text(m[3]), "Error: no such city");
  EXPECT_EQ(m[4].Role, "user");
  EXPECT_EQ(text(m[4]), "Thanks.");
}

TEST(MessagesRequestTest, SettingsMapOntoTheChatRequest) {
  auto chat = translate(R"({"model":"claude-opus-5","max_tokens":100000,"stream":true,
      "temperature":0.2,"top_p":0.9,"top_k":5,"stop_sequences":["END","","STOP"],
      "thinking":{"type":"enabled","budget_tokens":2048,"display":"summarized"},
      "metadata":{"user_id":"u"},"context_management":{"edits":[]},"output_config":{"effort":"low"},
      "service_tier":"auto","unknown":[1,{"deep":true}],
      "messages":[{"role":"user","content":"x"}]})");
  ASSERT_TRUE(chat.ok()) << chat.error().Message();
  EXPECT_EQ(chat->Model, "");          // Anthropic's ids: the Space's default model
  EXPECT_EQ(chat->MaxTokens, 100000);  // the translation clamps it
  EXPECT_TRUE(chat->Stream);
  EXPECT_EQ(chat->Temperature, 0.2);
  EXPECT_EQ(chat->TopP, 0.9);
  EXPECT_EQ(chat->TopK, 5);
  EXPECT_EQ(chat->Stop, (std::vector<std::string>{"END", "STOP"}));
  EXPECT_EQ(chat->ReasoningEffort, "high");
  EXPECT_EQ(DecodeMessagesRequest(R"({"thinking":{"type":"adaptive","display":"omitted"}})")
                ->Thinking.Display,
            "omitted");

  struct Case {
    const char* thinking;
    const char* effort;  // the thinking switch, as the chat route reads it
  } cases[] = {
      {"", ""},  // absent: the gateway's default
      {R"(,"thinking":{"type":"enabled","budget_tokens":1024})", "high"},
      {R"(,"thinking":{"type":"adaptive"})", "high"},
      {R"(,"thinking":{"type":"disabled"})", "none"},
  };
  for (const auto& c : cases) {
    auto got =
        translate(std::string(R"({"max_tokens":1,"messages":[{"role":"user","content":"x"}])") +
                  c.thinking + "}");
    ASSERT_TRUE(got.ok()) << c.thinking;
    EXPECT_EQ(got->ReasoningEffort, c.effort) << c.thinking;
  }
  EXPECT_EQ(SpaceModelFor(" Claude-Haiku-4-5 "), "");
  EXPECT_EQ(SpaceModelFor(" qwen "), "qwen");
  EXPECT_EQ(SpaceModelFor("my/model"), "my/model");
}

TEST(MessagesRequestTest, ToolsAndToolChoice) {
  const std::string tools =
      R"("tools":[{"name":"get","description":"Get it","input_schema":{"type":"object"},)"
      R"("cache_control":{"type":"ephemeral"}},{"type":"custom","name":"put"}])";
  struct Case {
    const char* choice;
    size_t tools;
    const char* system;
  } cases[] = {
      {"", 2, ""},
      {R"(,"tool_choice":{"type":"auto","disable_parallel_tool_use":true})", 2, ""},
      {R"(,"tool_choice":{"type":"any"})", 2, "Answer with at least one tool call."},
      {R"(,"tool_choice":{"type":"tool","name":"put"})", 2, "Answer by calling the tool \"put\"."},
      {R"(,"tool_choice":{"type":"none"})", 0, ""},  // not offered at all
  };
  for (const auto& c : cases) {
    auto chat = translate(R"({"max_tokens":1,"messages":[{"role":"user","content":"x"}],)" + tools +
                          c.choice + "}");
    ASSERT_TRUE(chat.ok()) << c.choice << ": " << chat.error().Message();
    ASSERT_EQ(chat->Tools.size(), c.tools) << c.choice;
    std::string system = chat->Messages[0].Role == "system" ? text(chat->Messages[0]) : "";
    EXPECT_EQ(system, c.system) << c.choice;
    if (c.tools == 0) continue;
    const auto& fn = chat->Tools[0].Function.as_object();
    EXPECT_EQ(chat->Tools[0].Type, "function");
    EXPECT_EQ(fn.at("name"), "get");
    EXPECT_EQ(fn.at("description"), "Get it");
    EXPECT_EQ(fn.at("parameters"), *ReadWhole(R"({"type":"object"})"));
    EXPECT_EQ(fn.size(), 3u);
  }
}

TEST(MessagesRequestTest, RefusesWhatItCannotServe) {
  struct Case {
    const char* request;
    const char* message;
  } cases[] = {
      {R"({"messages":[{"role":"user","content":"x"}]})", "max_tokens: Field required"},
      {R"({"max_tokens":0,"messages":[{"role":"user","content":"x"}]})",
       "max_tokens: must be at least 1"},
      {R"({"max_tokens":1,"messages":[]})", "messages: at least one message is required"},
      {R"({"max_tokens":1})", "messages: at least one message is required"},
      {R"({"max_tokens":1,"messages":[{"role":"system","content":"only this"}]})",
       "messages: at least one user or assistant message is required"},
      {R"({"max_tokens":1,"messages":[{"role":"user","content":[{"type":"image","source":{}}]}]})",
       "messages: image content is not supported: the model behind this gateway takes text only"},
      {R"({"max_tokens":1,"messages":[{"role":"user","content":[{"type":"document","source":{}}]}]})",
       "messages: document content is not supported: the model behind this gateway takes text "
       "only"},
      {R"({"max_tokens":1,"messages":[{"role":"user","content":[{"type":"tool_result","tool_use_id":"t",
          "content":[{"type":"image","source":{}}]}]}]})",
       "tool_result: image content is not supported: the model behind this gateway takes text "
       "only"},
      {R"({"max_tokens":1,"system":[{"type":"image"}],"messages":[{"role":"user","content":"x"}]})",
       "system: image content is not supported: the model behind this gateway takes text only"},
      {R"({"max_tokens":1,"messages":[{"role":"user","content":[{"type":"search_result"}]}]})",
       "messages: content block type \"search_result\" is not supported"},
      {R"({"max_tokens":1,"messages":[{"role":"user","content":["x"]}]})",
       "messages: content blocks must be objects"},
      {R"({"max_tokens":1,"messages":[{"role":"tool","content":"x"}]})",
       "messages: role must be user or assistant, not \"tool\""},
      {R"({"max_tokens":1,"messages":[{"role":"user","content":"x"}],
          "tools":[{"type":"web_search_20250305","name":"web_search"}]})",
       "tools: tool type \"web_search_20250305\" is not supported: only custom tools are"},
      {R"({"max_tokens":1,"messages":[{"role":"user","content":"x"}],"tool_choice":{"type":"tool"}})",
       "tool_choice: a tool choice of type \"tool\" needs a name"},
      {R"({"max_tokens":1,"messages":[{"role":"user","content":"x"}],"tool_choice":{"type":"some"}})",
       "tool_choice: type must be auto, any, tool or none, not \"some\""},
      {R"({"max_tokens":1,"messages":[{"role":"user","content":"x"}],"thinking":{"type":"deep"}})",
       "thinking: type must be enabled, disabled or adaptive, not \"deep\""},
      // Of the wrong kind: unreadable.
      {R"({"max_tokens":"5","messages":[]})",
       "json: cannot unmarshal string into field \"max_tokens\" of type int64"},
      {R"({"max_tokens":1,"system":5,"messages":[]})",
       "json: cannot unmarshal number into field \"system\" of type array"},
      {R"({"max_tokens":1,"messages":[{"role":"user","content":{"text":"x"}}]})",
       "json: cannot unmarshal object into field \"content\" of type array"},
      {R"({"max_tokens":1,"stop_sequences":"END","messages":[]})",
       "json: cannot unmarshal string into field \"stop_sequences\" of type array"},
      {R"({"max_tokens":1,"messages":[{"role":"user","content":[{"type":"text","text":3}]}]})",
       "json: cannot unmarshal number into field \"text\" of type string"},
  };
  for (const auto& c : cases) {
    auto got = translate(c.request);
    ASSERT_FALSE(got.ok()) << c.request;
    EXPECT_EQ(got.error().Message(), c.message) << c.request;
  }
  // A token count needs no max_tokens.
  EXPECT_TRUE(
      translate(R"({"messages":[{"role":"user","content":"x"}]})", MessagesUse::kCount).ok());
}

}  // namespace
}  // namespace tavrin::api
