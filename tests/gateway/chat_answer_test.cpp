// The chat answer's wire formats, driven by events as the upstream call
// reports them.
#include "gateway/chat_answer.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api/json.hpp"
#include "support/recording_writer.hpp"

namespace tavrin::gateway {
namespace {

using testsupport::RecordingWriter;

// The client's event stream as one short line per chunk: "role", "r:text",
// "c:text", "t<index>:name:arguments", "finish:reason", "usage:p/c/t", "[DONE]".
std::vector<std::string> chunks(const std::string& body) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos < body.size()) {
    size_t end = body.find("\n\n", pos);
    if (end == std::string::npos) {
      out.push_back("<unterminated:" + body.substr(pos) + ">");
      break;
    }
    std::string_view ev(body.data() + pos, end - pos);
    pos = end + 2;
    if (ev.substr(0, 6) != "data: ") {
      out.push_back("<bad:" + std::string(ev) + ">");
      continue;
    }
    ev.remove_prefix(6);
    if (ev == "[DONE]") {
      out.push_back("[DONE]");
      continue;
    }
    auto v = api::ReadWhole(ev);
    if (!v) {
      out.push_back("<json:" + std::string(ev) + ">");
      continue;
    }
    if (v->at("choices").as_array().empty()) {
      const auto& u = v->at("usage");
      out.push_back("usage:" + std::to_string(u.at("prompt_tokens").as_int64()) + "/" +
                    std::to_string(u.at("completion_tokens").as_int64()) + "/" +
                    std::to_string(u.at("total_tokens").as_int64()));
      continue;
    }
    const auto& choice = v->at("choices").at(0).as_object();
    const auto& d = choice.at("delta").as_object();
    auto str = [](const boost::json::value& x) { return std::string(x.as_string()); };
    if (const auto* fr = choice.if_contains("finish_reason")) {
      out.push_back("finish:" + str(*fr));
    } else if (d.contains("role")) {
      out.push_back("role");
    } else if (d.contains("reasoning_content")) {
      out.push_back("r:" + str(d.at("reasoning_content")));
    } else if (d.contains("content")) {
      out.push_back("c:" + str(d.at("content")));
    } else if (d.contains("tool_calls")) {
      const auto& tc = d.at("tool_calls").at(0);
      out.push_back("t" + std::to_string(tc.at("index").as_int64()) + ":" +
                    str(tc.at("function").at("name")) + ":" +
                    str(tc.at("function").at("arguments")));
    } else {
      out.push_back("empty");
    }
  }
  return out;
}

api::ToolCall call(std::optional<int64_t> index) {
  api::ToolCall tc;
  tc.Index = index;
  tc.ID = "call_12345678";
  tc.Type = "function";
  tc.Function = {"f", R"({"a":1})"};
  return tc;
}

// Chunks leave at the open, whenever the Space's stream has caught up (the
// events of one read together), and at the end.
TEST(StreamedChatAnswer, WritesAChunkPerEventAndFlushesWhenCaughtUp) {
  RecordingWriter w;
  StreamedChatAnswer a(w, "my/model");
  a.OnOpen();
  EXPECT_EQ(w.flushedAt, std::vector<size_t>{w.body.size()}) << "the role chunk at once";
  a.OnReasoning("ab");
  a.OnContent("Hi");
  EXPECT_EQ(w.flushedAt.size(), 1u) << "held until caught up";
  a.OnCaughtUp();
  EXPECT_EQ(w.flushedAt.back(), w.body.size());
  a.OnContent("");  // nothing to send
  a.OnToolCall(call(0));
  a.OnFinish("tool_calls");
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.headers.Get("Content-Type"), "text/event-stream");
  EXPECT_EQ(chunks(w.body), (std::vector<std::string>{"role", "r:ab", "c:Hi", "t0:f:{\"a\":1}",
                                                      "finish:tool_calls", "[DONE]"}));
  // The final chunks are not flushed: the response's end sends them with the
  // chunked terminator, in one write.
  EXPECT_EQ(w.flushedAt.size(), 2u);
  EXPECT_LT(w.flushedAt.back(), w.body.size());
  // Every chunk names the model and one completion id.
  auto first = api::ReadWhole(w.body.substr(6, w.body.find("\n\n") - 6));
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first->at("model"), "my/model");
  EXPECT_EQ(std::string(first->at("id").as_string()).substr(0, 9), "chatcmpl-");
}

TEST(StreamedChatAnswer, UsageChunkOnlyWhenAskedFor) {
  RecordingWriter plain;
  StreamedChatAnswer a(plain, "m");
  EXPECT_FALSE(a.WantsUsage());
  a.OnOpen();
  a.OnContent("Hi");
  a.OnFinish("stop");
  EXPECT_EQ(chunks(plain.body),
            (std::vector<std::string>{"role", "c:Hi", "finish:stop", "[DONE]"}));

  RecordingWriter w;
  StreamedChatAnswer b(w, "m", true);
  EXPECT_TRUE(b.WantsUsage());
  b.OnOpen();
  b.OnContent("Hi");
  b.OnUsage({9, 1, 10});
  b.OnFinish("stop");
  EXPECT_EQ(chunks(w.body),
            (std::vector<std::string>{"role", "c:Hi", "finish:stop", "usage:9/1/10", "[DONE]"}));
  // The usage chunk is the only one with "usage"; the others are as without it.
  EXPECT_EQ(w.body.find("usage"), w.body.rfind("usage"));
}

TEST(StreamedChatAnswer, KeepAlivesAndAFailureAfterTheOpen) {
  RecordingWriter w;
  StreamedChatAnswer a(w, "m");
  a.OnKeepAlive();  // before the open: nothing to keep alive
  EXPECT_EQ(w.status, 0);
  a.OnOpen();
  size_t afterRole = w.body.size();
  a.OnKeepAlive();
  EXPECT_EQ(w.body.substr(afterRole), ": keep-alive\n\n");
  EXPECT_EQ(w.flushedAt.back(), w.body.size());
  a.OnContent("Hi <there>");
  size_t beforeError = w.body.size(), flushes = w.flushedAt.size();
  a.OnError(Error("the Space reported an error: \"quota\" <gone>", ErrorKind::kRemote));
  EXPECT_EQ(w.body.substr(beforeError),
            "data: {\"error\":{\"message\":\"the Space reported an error: \\\"quota\\\" "
            "\\u003cgone\\u003e\",\"type\":\"upstream_error\",\"code\":\"space_error\"}}\n\n"
            "data: [DONE]\n\n");
  EXPECT_EQ(w.flushedAt.size(), flushes) << "the error leaves with the response's end";
  // No finish chunk claims the answer was whole.
  EXPECT_EQ(w.body.find("finish_reason"), std::string::npos);
}

TEST(ErrorCode, NamesTheKindOfFailure) {
  struct Case {
    ErrorKind kind;
    const char* code;
  } cases[] = {
      {ErrorKind::kRemote, "space_error"},        {ErrorKind::kTimeout, "timeout"},
      {ErrorKind::kClosed, "stream_closed"},      {ErrorKind::kProtocol, "protocol_error"},
      {ErrorKind::kCancelled, "cancelled"},       {ErrorKind::kOther, "upstream_error"},
      {ErrorKind::kHttpStatus, "upstream_error"},
  };
  for (const auto& c : cases) EXPECT_EQ(ErrorCode(Error("x", c.kind)), c.code);
}

TEST(StreamedChatAnswer, AnErrorBeforeTheOpenIsA502) {
  RecordingWriter w;
  StreamedChatAnswer a(w, "m");
  a.OnError(Error("gradio upstream error: null"));
  EXPECT_EQ(w.status, 502);
  EXPECT_EQ(w.body, "Upstream gateway error: gradio upstream error: null\n");
}

TEST(WholeChatAnswer, GathersTheEventsIntoOneCompletion) {
  struct Case {
    const char* name;
    std::vector<std::string> content;  // OnContent calls
    bool withCall;
    const char* wantContent;  // nullptr: null
    const char* wantFinish;
  } cases[] = {
      {"text", {"Hello"}, false, "Hello", "stop"},
      {"empty text is an empty string", {""}, false, "", "stop"},
      {"a call alone has null content", {}, true, nullptr, "tool_calls"},
      {"text beside a call", {"Let me check."}, true, "Let me check.", "tool_calls"},
  };
  for (const auto& c : cases) {
    RecordingWriter w;
    WholeChatAnswer a(w, "my/model");
    a.OnOpen();
    a.OnReasoning("why");
    for (const auto& t : c.content) a.OnContent(t);
    if (c.withCall) a.OnToolCall(call(std::nullopt));
    EXPECT_TRUE(a.WantsUsage());
    a.OnUsage({12, 3, 15});
    a.OnFinish(c.wantFinish);
    EXPECT_EQ(w.status, 200) << c.name;
    ASSERT_EQ(w.body.back(), '\n') << c.name;
    auto v = api::ReadWhole(w.body);
    ASSERT_TRUE(v.ok()) << w.body;
    EXPECT_EQ(v->at("model"), "my/model");
    const auto& choice = v->at("choices").at(0);
    const auto& msg = choice.at("message");
    if (c.wantContent == nullptr) {
      EXPECT_TRUE(msg.at("content").is_null()) << c.name;
    } else {
      EXPECT_EQ(msg.at("content"), c.wantContent) << c.name;
    }
    EXPECT_EQ(msg.at("reasoning_content"), "why") << c.name;
    EXPECT_EQ(choice.at("finish_reason"), c.wantFinish) << c.name;
    EXPECT_EQ(msg.as_object().contains("tool_calls"), c.withCall) << c.name;
    EXPECT_EQ(v->at("usage").at("prompt_tokens"), 12) << c.name;
    EXPECT_EQ(v->at("usage").at("completion_tokens"), 3) << c.name;
    EXPECT_EQ(v->at("usage").at("total_tokens"), 15) << c.name;
  }
}

TEST(WholeChatAnswer, AnErrorIsA502WithItsMessage) {
  RecordingWriter w;
  WholeChatAnswer a(w, "m");
  a.OnOpen();
  a.OnContent("partial");
  a.OnError(Error("gradio upstream error: \"bad\""));
  EXPECT_EQ(w.status, 502);
  EXPECT_EQ(w.headers.Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(w.body, "Upstream gateway error: gradio upstream error: \"bad\"\n");
}

}  // namespace
}  // namespace tavrin::gateway
