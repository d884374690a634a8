#include "api/message_list.hpp"

#include <gtest/gtest.h>

#include "api/records.hpp"

namespace tavrin::api {
namespace {

ChatMessage message(std::string role, std::string_view contentJson) {
  ChatMessage m;
  m.Role = std::move(role);
  m.Content = *ReadWhole(contentJson);
  return m;
}

// What a view must show of m: every field as m has it, the content as its text.
void expectShows(const MessageList::View& v, const ChatMessage& m) {
  EXPECT_EQ(v.Role, m.Role);
  EXPECT_EQ(v.Content, m.GetContentString());
  EXPECT_EQ(v.ToolCallID, m.ToolCallID);
  EXPECT_EQ(v.Name, m.Name);
  EXPECT_EQ(v.ReasoningContent, m.ReasoningContent);
  ASSERT_EQ(v.ToolCalls.size(), m.ToolCalls.size());
  for (size_t i = 0; i < m.ToolCalls.size(); ++i) {
    EXPECT_EQ(v.ToolCalls[i].ID, m.ToolCalls[i].ID);
    EXPECT_EQ(v.ToolCalls[i].Function.Name, m.ToolCalls[i].Function.Name);
    EXPECT_EQ(v.ToolCalls[i].Function.Arguments, m.ToolCalls[i].Function.Arguments);
  }
}

// Each message reads back as it went in, whatever it holds, whether it was
// copied or handed over, next to messages of other shapes; and so does a copy
// of the list.
TEST(MessageList, EveryMessageReadsBackAsItWentIn) {
  const std::string longText = "\"" + std::string(100 << 10, 'x') + "\"";  // kept where it is
  std::vector<ChatMessage> messages = {
      message("user", R"("hi")"),
      message("", "null"),
      message("user", R"(["a",{"type":"text","text":"b"},3])"),
      message("assistant", "42"),
      message("user", longText),
      message("system", R"("")"),
  };
  ChatMessage rare = message("assistant", longText);
  rare.ToolCalls.push_back({std::nullopt, "call_1", "function", {"get", R"({"a":1})"}});
  rare.ToolCalls.push_back({std::nullopt, "call_2", "function", {"put", "{}"}});
  rare.ReasoningContent = "because";
  messages.push_back(rare);
  ChatMessage result = message("tool", R"("42 degrees")");
  result.ToolCallID = "call_1";
  result.Name = "get";
  messages.push_back(result);
  messages.push_back(message("user", R"("after")"));

  for (bool handOver : {false, true}) {
    MessageList list;
    list.reserve(2, 8);  // too little room: the list grows past it
    for (const ChatMessage& m : messages) {
      if (handOver) {
        ChatMessage given = m;
        list.push_back(std::move(given));
      } else {
        list.push_back(m);
      }
    }
    ASSERT_EQ(list.size(), messages.size());
    MessageList copy = list;
    list = MessageList();  // the copy holds its own
    size_t i = 0;
    for (const MessageList::View& v : copy) {
      SCOPED_TRACE("message " + std::to_string(i) + (handOver ? ", handed over" : ""));
      expectShows(v, messages[i++]);
    }
    expectShows(copy.back(), messages.back());
    EXPECT_THROW(copy.at(copy.size()), std::out_of_range);
  }
}

TEST(MessageList, ToolCallsJoinTheLastMessagePrependKeepsThemAndClearEmpties) {
  MessageList list;
  list.Append("user", "q");
  list.Append("assistant", "");
  list.AddToolCall({std::nullopt, "c1", "function", {"f", "{}"}});
  list.AddToolCall({std::nullopt, "c2", "function", {"g", "{}"}});
  list.Append("tool", "r");
  ASSERT_EQ(list.size(), 3u);
  EXPECT_TRUE(list[0].ToolCalls.empty());
  ASSERT_EQ(list[1].ToolCalls.size(), 2u);
  EXPECT_EQ(list[1].ToolCalls[1].ID, "c2");
  EXPECT_TRUE(list[2].ToolCalls.empty());
  EXPECT_EQ(list[2].Content, "r");
  // A message put first moves the others, rare fields and all.
  list.Prepend("system", "be brief");
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(list[0].Role, "system");
  EXPECT_EQ(list[0].Content, "be brief");
  EXPECT_TRUE(list[0].ToolCalls.empty());
  EXPECT_EQ(list[1].Role, "user");
  EXPECT_EQ(list[1].Content, "q");
  EXPECT_EQ(list[2].Role, "assistant");
  EXPECT_EQ(list[2].ToolCalls.size(), 2u);
  EXPECT_EQ(list[3].Content, "r");
  list.clear();
  EXPECT_TRUE(list.empty());
  list.Append("user", "again");
  EXPECT_TRUE(list[0].ToolCalls.empty());  // nothing of the old list's rare fields is left
  EXPECT_EQ(list[0].Content, "again");
}

}  // namespace
}  // namespace tavrin::api
