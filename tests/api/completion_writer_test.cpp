/*
 * Pins the exact bytes of chat answers, both the single JSON body and the event stream, along with
 * their headers and flush points. Each test writes into a RecordingWriter and compares what it
 * captured. The streamed cases build their expected text from kPrefix plus the part that differs
 * per chunk, so key order and blank lines count as much as the values.
 */
#include "api/completion_writer.hpp"

#include <gtest/gtest.h>

#include "support/recording_writer.hpp"

namespace tavrin::api {
namespace {

using testsupport::RecordingWriter;

// Ends just after the model's comma, so a test appends "choices" and closes the object itself. The
// id, the time 5 and the model "m" must match the arguments given to NewStreamer.
constexpr const char* kPrefix =
    R"(data: {"id":"chatcmpl-x","object":"chat.completion.chunk","created":5,"model":"m",)";

TEST(WriteCompletionResponse, WholeAnswerBytes) {
  RecordingWriter w;
  FinalOutput out;
  out.Content = "Hi <3";
  WriteCompletionResponse(w, "chatcmpl-x", 5, "m", out);
  EXPECT_EQ(w.headers.Get("Content-Type"), "application/json");
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.body,
            R"({"id":"chatcmpl-x","object":"chat.completion","created":5,"model":"m",)"
            R"("choices":[{"index":0,"message":{"role":"assistant","content":"Hi \u003c3"},)"
            R"("finish_reason":"stop"}],)"
            R"("usage":{"prompt_tokens":0,"completion_tokens":0,"total_tokens":0}})"
            "\n");

  // Reuses out with a fresh writer, so only the usage differs: 12 prompt and 3 completion tokens,
  // 15 in total.
  RecordingWriter counted;
  out.Usage = {12, 3, 15};
  WriteCompletionResponse(counted, "chatcmpl-x", 5, "m", out);
  EXPECT_NE(
      counted.body.find(R"("usage":{"prompt_tokens":12,"completion_tokens":3,"total_tokens":15}})"
                        "\n"),
      std::string::npos)
      << counted.body;

  // With calls and no text, content is null, not "". The call's nullopt index leaves out the
  // "index" key that streamed calls carry.
  RecordingWriter tools;
  FinalOutput calls;
  calls.ReasoningContent = "think";
  calls.FinishReason = "tool_calls";
  calls.ToolCalls.push_back({std::nullopt, "call_1", "function", {"f", "{}"}});
  WriteCompletionResponse(tools, "chatcmpl-x", 5, "m", calls);
  EXPECT_NE(tools.body.find(R"("message":{"role":"assistant","content":null,)"
                            R"("reasoning_content":"think","tool_calls":[{"id":"call_1",)"
                            R"("type":"function","function":{"name":"f","arguments":"{}"}}]},)"
                            R"("finish_reason":"tool_calls"})"),
            std::string::npos)
      << tools.body;
}

TEST(Streamer, EveryChunkKind) {
  RecordingWriter w;
  // Set before NewStreamer, to show that it adds its own headers without dropping those already
  // there.
  w.headers.Set("Access-Control-Allow-Origin", "*");
  Streamer s = NewStreamer(w, w.GetFlusher(), "chatcmpl-x", 5, "m");
  EXPECT_EQ(w.headers.Get("Content-Type"), "text/event-stream");
  EXPECT_EQ(w.headers.Get("Cache-Control"), "no-cache");
  EXPECT_EQ(w.headers.Get("Connection"), "keep-alive");
  EXPECT_EQ(w.headers.Get("Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(w.status, 0) << "NewStreamer writes nothing";

  s.Role();
  s.Reasoning("r\n1");
  s.Content("Hi");
  // Empty content still produces a chunk, with an empty delta.
  s.Content("");
  s.ToolCallDelta({0, "call_1", "function", {"f", R"({"a":1})"}});
  // A later fragment of the same call: index 0 ties it to the first, the empty id and type are
  // left out, yet the empty arguments string is still written.
  s.ToolCallDelta({0, "", "", {"g", ""}});
  s.Finish("stop");
  s.Done();

  std::string p = kPrefix;
  EXPECT_EQ(w.body,
            p + R"("choices":[{"index":0,"delta":{"role":"assistant"}}]})" + "\n\n" +  //
                p + R"("choices":[{"index":0,"delta":{"reasoning_content":"r\n1"}}]})" + "\n\n" +
                p + R"("choices":[{"index":0,"delta":{"content":"Hi"}}]})" + "\n\n" + p +
                R"("choices":[{"index":0,"delta":{}}]})" + "\n\n" + p +
                R"("choices":[{"index":0,"delta":{"tool_calls":[{"index":0,"id":"call_1",)"
                R"("type":"function","function":{"name":"f","arguments":"{\"a\":1}"}}]}}]})" +
                "\n\n" + p +
                R"("choices":[{"index":0,"delta":{"tool_calls":[{"index":0,)"
                R"("function":{"name":"g","arguments":""}}]}}]})" +
                "\n\n" + p + R"("choices":[{"index":0,"delta":{},"finish_reason":"stop"}]})" +
                "\n\n" + "data: [DONE]\n\n");
  // Every chunk is flushed as soon as it is written.
  EXPECT_EQ(w.flushedAt.size(), 8u);
  // The eight flushes match the eight calls above, [DONE] included. The last one falls at the end
  // of the body, so no bytes are left waiting.
  EXPECT_EQ(w.flushedAt.back(), w.body.size());
}

TEST(Streamer, UsageChunkHasNoChoices) {
  RecordingWriter w;
  Streamer s = NewStreamer(w, w.GetFlusher(), "chatcmpl-x", 5, "m");
  s.Finish("stop");
  // Usage goes between the finish chunk and [DONE], in a chunk of its own whose choices array is
  // empty.
  s.Usage({7, 2, 9});
  s.Done();
  std::string p = kPrefix;
  EXPECT_EQ(w.body, p + R"("choices":[{"index":0,"delta":{},"finish_reason":"stop"}]})" + "\n\n" +
                        p +
                        R"("choices":[],"usage":{"prompt_tokens":7,"completion_tokens":2,)"
                        R"("total_tokens":9}})" +
                        "\n\n" + "data: [DONE]\n\n");
  EXPECT_EQ(w.flushedAt.size(), 3u);
}

TEST(Streamer, WriterWithoutFlushGetsTheSameBytes) {
  // The false argument makes a writer that records no flushes; the loop drives both writers
  // through the same calls.
  RecordingWriter flushing, plain(false);
  for (RecordingWriter* w : {&flushing, &plain}) {
    Streamer s = NewStreamer(*w, w->GetFlusher(), "chatcmpl-x", 5, "m");
    s.Role();
    s.Content("Hi");
    s.Finish("stop");
    s.Done();
  }
  EXPECT_EQ(flushing.body, plain.body);
  EXPECT_TRUE(plain.flushedAt.empty());
}

}  // namespace
}  // namespace tavrin::api
