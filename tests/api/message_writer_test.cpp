// The Messages API's wire bytes: the message object, each streamed event and
// the error object, as Anthropic's SDKs parse them.
#include "api/message_writer.hpp"

#include <gtest/gtest.h>

namespace tavrin::api {
namespace {

using Kind = MessageBlock::Kind;

std::string encode(const MessageObject& m) {
  std::string out;
  JsonWriter w(out);
  WriteJson(w, m);
  EXPECT_TRUE(w.status().ok());
  return out;
}

MessageBlock block(Kind kind, std::string text = {}) {
  MessageBlock b;
  b.kind = kind;
  b.Text = std::move(text);
  return b;
}

TEST(MessageWriterTest, WholeMessageBytes) {
  MessageObject m;
  m.ID = "msg_1";
  m.Model = "claude-x";
  m.Content.push_back(block(Kind::kThinking, "hmm"));
  m.Content.back().Signature = "sig_1";
  m.Content.push_back(block(Kind::kText, "a <b>"));
  MessageBlock call = block(Kind::kToolUse);
  call.ID = "toolu_1";
  call.Name = "get";
  call.Input = R"({"city":"Paris"})";
  m.Content.push_back(call);
  m.StopReason = "tool_use";
  m.Usage = {12, 3};
  EXPECT_EQ(encode(m),
            R"({"id":"msg_1","type":"message","role":"assistant","model":"claude-x","content":[)"
            R"({"type":"thinking","thinking":"hmm","signature":"sig_1"},)"
            R"({"type":"text","text":"a \u003cb\u003e"},)"
            R"({"type":"tool_use","id":"toolu_1","name":"get","input":{"city":"Paris"}}],)"
            R"("stop_reason":"tool_use","stop_sequence":null,"usage":{"input_tokens":12,)"
            R"("cache_creation_input_tokens":0,"cache_read_input_tokens":0,"output_tokens":3}})");

  MessageObject stopped;
  stopped.ID = "msg_2";
  stopped.StopReason = "stop_sequence";
  stopped.StopSequence = "END";
  EXPECT_NE(
      encode(stopped).find(R"("content":[],"stop_reason":"stop_sequence","stop_sequence":"END")"),
      std::string::npos);
}

TEST(MessageWriterTest, ToolInputIsAlwaysAnObject) {
  struct Case {
    const char* arguments;
    const char* input;
  } cases[] = {
      {R"({"b":1,"a":[true]})", R"({"a":[true],"b":1})"},
      {"", "{}"},
      {"  \n", "{}"},
      {"{}", "{}"},
      // What the model wrote that is no object is kept, under "input".
      {"[1,2]", R"({"input":[1,2]})"},
      {R"("just text")", R"({"input":"just text"})"},
      {"not json {", R"({"input":"not json {"})"},
  };
  for (const auto& c : cases) {
    auto got = EncodeCompact(ToolInput(c.arguments));
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(*got, c.input) << c.arguments;
  }
}

TEST(MessageWriterTest, StreamEventBytes) {
  MessageObject start;
  start.ID = "msg_1";
  start.Model = "m";
  MessageBlock tool = block(Kind::kToolUse);
  tool.ID = "toolu_1";
  tool.Name = "get";
  tool.Input = R"({"x":1})";  // not announced: the input follows as a delta
  struct Case {
    std::string got;
    const char* want;
  } cases[] = {
      {[&] {
         std::string s;
         AppendMessageStart(s, start);
         return s;
       }(),
       "event: message_start\ndata: "
       R"({"type":"message_start","message":{"id":"msg_1","type":"message","role":"assistant",)"
       R"("model":"m","content":[],"stop_reason":null,"stop_sequence":null,"usage":{)"
       R"("input_tokens":0,"cache_creation_input_tokens":0,"cache_read_input_tokens":0,)"
       R"("output_tokens":0}}})"
       "\n\n"},
      {[&] {
         std::string s;
         AppendBlockStart(s, 0, block(Kind::kThinking, "not yet"));
         return s;
       }(),
       "event: content_block_start\ndata: "
       R"({"type":"content_block_start","index":0,"content_block":{"type":"thinking",)"
       R"("thinking":"","signature":""}})"
       "\n\n"},
      {[&] {
         std::string s;
         AppendBlockStart(s, 1, block(Kind::kText, "not yet"));
         return s;
       }(),
       "event: content_block_start\ndata: "
       R"({"type":"content_block_start","index":1,"content_block":{"type":"text","text":""}})"
       "\n\n"},
      {[&] {
         std::string s;
         AppendBlockStart(s, 2, tool);
         return s;
       }(),
       "event: content_block_start\ndata: "
       R"({"type":"content_block_start","index":2,"content_block":{"type":"tool_use",)"
       R"("id":"toolu_1","name":"get","input":{}}})"
       "\n\n"},
      {[] {
         std::string s;
         AppendTextDelta(s, 0, Kind::kThinking, "a\nb");
         return s;
       }(),
       "event: content_block_delta\ndata: "
       R"({"type":"content_block_delta","index":0,"delta":{"type":"thinking_delta","thinking":"a\nb"}})"
       "\n\n"},
      {[] {
         std::string s;
         AppendTextDelta(s, 1, Kind::kText, "Hi");
         return s;
       }(),
       "event: content_block_delta\ndata: "
       R"({"type":"content_block_delta","index":1,"delta":{"type":"text_delta","text":"Hi"}})"
       "\n\n"},
      {[] {
         std::string s;
         AppendSignatureDelta(s, 0, "sig");
         return s;
       }(),
       "event: content_block_delta\ndata: "
       R"({"type":"content_block_delta","index":0,"delta":{"type":"signature_delta","signature":"sig"}})"
       "\n\n"},
      {[] {
         std::string s;
         AppendInputJsonDelta(s, 2, R"({"x":1})");
         return s;
       }(),
       "event: content_block_delta\ndata: "
       R"({"type":"content_block_delta","index":2,"delta":{"type":"input_json_delta",)"
       R"("partial_json":"{\"x\":1}"}})"
       "\n\n"},
      {[] {
         std::string s;
         AppendBlockStop(s, 2);
         return s;
       }(),
       "event: content_block_stop\ndata: {\"type\":\"content_block_stop\",\"index\":2}\n\n"},
      {[] {
         std::string s;
         AppendMessageDelta(s, "end_turn", "", {7, 9});
         return s;
       }(),
       "event: message_delta\ndata: "
       R"({"type":"message_delta","delta":{"stop_reason":"end_turn","stop_sequence":null},)"
       R"("usage":{"input_tokens":7,"cache_creation_input_tokens":0,"cache_read_input_tokens":0,)"
       R"("output_tokens":9}})"
       "\n\n"},
      {[] {
         std::string s;
         AppendMessageStop(s);
         return s;
       }(),
       "event: message_stop\ndata: {\"type\":\"message_stop\"}\n\n"},
      {[] {
         std::string s;
         AppendPing(s);
         return s;
       }(),
       "event: ping\ndata: {\"type\":\"ping\"}\n\n"},
      {[] {
         std::string s;
         AppendErrorEvent(s, "api_error", "the Space reported an error");
         return s;
       }(),
       "event: error\ndata: "
       R"({"type":"error","error":{"type":"api_error","message":"the Space reported an error"}})"
       "\n\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(MessageWriterTest, ErrorBodyAndIDs) {
  EXPECT_EQ(MessagesErrorBody("invalid_request_error", "max_tokens: Field required"),
            R"({"type":"error","error":{"type":"invalid_request_error",)"
            R"("message":"max_tokens: Field required"}})");
  std::string id = NewMessagesID("toolu_");
  EXPECT_EQ(id.size(), 6u + 32u);
  EXPECT_EQ(id.substr(0, 6), "toolu_");
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef", 6), std::string::npos);
  EXPECT_NE(id, NewMessagesID("toolu_"));
}

}  // namespace
}  // namespace tavrin::api
