// Chat against the fake Space: what reaches the Space, and the events the
// answer is reported as, streamed and whole (recorded, no HTTP server).
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <chrono>
#include <cstdio>
#include <future>
#include <thread>
#include <vector>

#include "api/json.hpp"
#include "support/fake_space.hpp"
#include "support/recording_sink.hpp"
#include "upstream/qwen_service.hpp"

namespace tavrin::upstream {
namespace {

using testsupport::FakeSpace;
using testsupport::RecordingSink;

class ChatTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = FakeSpace::Start();
    ASSERT_TRUE(s.ok()) << s.error().Message();
    space_.emplace(std::move(s).value());
    svc_ = NewQwenService(space_->BaseUrl() + "//", "", "", true);
    svc_->sleep = [this](std::chrono::milliseconds d, const runtime::CancelToken&) {
      pauses_.push_back(d.count());
    };
  }

  // A failed ASSERT leaves this helper but not the test that called it, so the test runs on with
  // the failure recorded.
  void script(std::string_view json) { ASSERT_TRUE(space_->Script(json).ok()); }

  Status chat(RecordingSink& sink, std::string_view body, const api::RequestSettings& s = {}) {
    auto req = api::DecodeChatCompletionRequest(body);
    EXPECT_TRUE(req.ok());
    return svc_->Chat(s, std::move(*req), sink);
  }

  // Expects an OK status even from scripts that fail mid-answer: once the answer has opened, a
  // failure is reported as an "error:" event, not as the returned status.
  std::vector<std::string> stream(std::string_view scriptJson) {
    script(scriptJson);
    RecordingSink sink;
    Status st = chat(sink, R"({"stream":true,"messages":[{"role":"user","content":"hi"}]})");
    EXPECT_TRUE(st.ok()) << (st ? "" : st.error().Message());
    return sink.events;
  }

  // Like stream(), but the request leaves out "stream", so the answer is gathered and reported in
  // one go. Failures after opening are still events with an OK status.
  std::vector<std::string> whole(std::string_view scriptJson) {
    script(scriptJson);
    RecordingSink sink;
    Status st = chat(sink, R"({"messages":[{"role":"user","content":"hi"}]})");
    EXPECT_TRUE(st.ok()) << (st ? "" : st.error().Message());
    return sink.events;
  }

  // Gives the requests the Space has recorded since its last Reset, oldest first, so a test with
  // several rounds sees the earlier rounds too unless it resets.
  boost::json::array requests() {
    auto text = space_->Requests();
    EXPECT_TRUE(text.ok());
    return api::ReadWhole(*text)->as_array();
  }

  // Optional because Start() can fail, so the Space is put in place during SetUp. Being declared
  // before svc_, it is destroyed after it.
  std::optional<FakeSpace> space_;
  std::shared_ptr<QwenService> svc_;
  // Lengths in milliseconds of the pauses the service asked for, in order.
  std::vector<int64_t> pauses_;
};

TEST_F(ChatTest, RequestsCarryThePayloadAndHeaders) {
  script(R"({"pieces":["ok"]})");
  RecordingSink sink;
  api::RequestSettings settings;
  settings.hfToken = "hf_secret";
  settings.userAgent = "agent/1";
  ASSERT_TRUE(chat(sink, R"({"messages":[{"role":"system","content":"test"},
      {"role":"user","content":"Hi"},{"role":"assistant","content":"Hello"},
      {"role":"user","content":"ping"}]})",
                   settings)
                  .ok());
  auto reqs = requests();
  ASSERT_EQ(reqs.size(), 2u);
  const auto& join = reqs[0].as_object();
  EXPECT_EQ(join.at("method"), "POST");
  EXPECT_EQ(join.at("path"), "/gradio_api/call/chat_response");  // trailing slashes dropped
  EXPECT_EQ(
      join.at("body"),
      R"({"data":[{"files":[],"text":"ping"},)"
      R"([{"content":[{"text":"Hi","type":"text"}],"metadata":null,"options":null,"role":"user"},)"
      R"({"content":[{"text":"Hello","type":"text"}],"metadata":null,"options":null,"role":"assistant"}],)"
      R"(true,false,1,0.95,20,0,8192,"test","","","Qwen/Qwen3.8-Flash-Next"]})");
  EXPECT_EQ(join.at("headers").at("content-type"), "application/json");
  EXPECT_EQ(join.at("headers").at("user-agent"), "agent/1");
  EXPECT_EQ(join.at("headers").at("authorization"), "Bearer hf_secret");
  const auto& get = reqs[1].as_object();
  EXPECT_EQ(get.at("method"), "GET");
  EXPECT_EQ(get.at("headers").at("accept"), "text/event-stream");
  EXPECT_EQ(get.at("headers").at("authorization"), "Bearer hf_secret");

  // Without a token there is no Authorization header at all.
  ASSERT_TRUE(space_->Reset().ok());
  RecordingSink sink2;
  ASSERT_TRUE(chat(sink2, R"({"messages":[{"role":"user","content":"x"}]})").ok());
  for (const auto& req : requests()) {
    EXPECT_FALSE(req.at("headers").as_object().contains("authorization"));
    EXPECT_EQ(req.at("headers").at("user-agent"),
              "Mozilla/5.0 (X11; Linux x86_64; rv:153.0) Gecko/20100101 Firefox/153.0");
  }
}

TEST_F(ChatTest, StreamedAnswers) {
  struct Case {
    const char* name;
    const char* script;
    std::vector<std::string> want;
  } cases[] = {
      {"growing text",
       R"({"pieces":["He","llo","!"]})",
       {"open", "c:He", "c:llo", "c:!", "finish:stop"}},
      {"tagged reasoning",
       R"({"pieces":["<think>ab","cd</think>","Hi"]})",
       {"open", "r:ab", "r:cd", "c:Hi", "finish:stop"}},
      {"quoted reasoning",
       R"({"pieces":["> Thinking Process\n>\n> The user asks.","\n\n---\n*Generating response...*"]})",
       {"open", "r:The user asks.", "finish:stop"}},
      {"tool call split across pieces",
       R"({"pieces":["Sure <tool_","call>{\"name\":\"f\",","\"arguments\":{\"a\":1}}</tool_call>"]})",
       {"open", "c:Sure", "t0:f:{\"a\":1}", "finish:tool_calls"}},
      {"unreadable tool text passes through",
       R"({"pieces":["x <tool_call>junk</tool_call> y"]})",
       {"open", "c:x", "c: <tool_call>junk</tool_call>", "c: y", "finish:stop"}},
      // A closing tag cut at a snapshot's end is held until the next decides.
      {"tag cut at a snapshot's end",
       R"({"pieces":["<think>why","</think","> Hi"]})",
       {"open", "r:why", "c:Hi", "finish:stop"}},
      {"error event ends the answer",
       R"({"pieces":["a","b"],"errorAfter":1,"errorData":"boom"})",
       {"open", "c:a", "error:remote:the Space reported an error: boom"}},
      {"stream cut mid-answer",
       R"({"pieces":["a","b","c"],"cutAfter":2})",
       {"open", "c:a", "c:b",
        "error:closed:the Space's stream broke off before the answer was complete: reading the "
        "body: connection closed by the server (partial message)"}},
      {"content as parts",
       R"({"pieces":["p","q"],"contentAs":"parts"})",
       {"open", "c:p", "c:q", "finish:stop"}},
      // The complete event's data line lacks its line feed: the answer never completed.
      {"last line without line feed dropped",
       R"({"pieces":["a"],"noFinalNewline":true})",
       {"open", "c:a", "error:closed:the Space closed the stream before the answer was complete"}},
      {"ended without the complete event",
       R"({"pieces":["a","b"],"endAfter":1})",
       {"open", "c:a", "error:closed:the Space closed the stream before the answer was complete"}},
      {"heartbeats pass on",
       R"({"steps":[{"text":"a"},"heartbeat",{"text":"b"}]})",
       {"open", "c:a", "keepalive", "c:b", "finish:stop"}},
      {"error text of an object",
       R"({"steps":[{"text":"a"},{"error":{"error":"out of memory"}}]})",
       {"open", "c:a", "error:remote:the Space reported an error: out of memory"}},
      // A quota's refusal is a rate limit, also after text (the answer cannot move).
      {"quota refusal after text",
       R"({"steps":[{"text":"a"},{"error":{"error":"quota exceeded"}}]})",
       {"open", "c:a", "error:rate_limited:the Space reported an error: quota exceeded"}},
      {"error without text",
       R"({"steps":[{"error":null}]})",
       {"open", "error:remote:the Space reported an error"}},
      // What the filter holds goes out before the error.
      {"held tool text flushed first",
       R"({"steps":[{"text":"x <tool_"},{"error":null}]})",
       {"open", "c:x", "c: <tool_", "error:remote:the Space reported an error"}},
      {"non-ASCII text",
       R"({"pieces":["h\u00e9","\ud83d\ude00"]})",
       {"open", "c:h\xC3\xA9", "c:\xF0\x9F\x98\x80", "finish:stop"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(stream(c.script), c.want) << c.name;
  }
}

// A stop sequence ends the answer and closes the Space's transfer: the
// Space below would hold its stream open for ever.
TEST_F(ChatTest, StopSequencesEndTheAnswerAndTheTransfer) {
  using V = std::vector<std::string>;
  const char* held = R"({"pieces":["Hello! ","How can I"," help you?"],"stallAfter":2})";
  const char* messages = R"("messages":[{"role":"user","content":"hi"}])";
  for (bool streamed : {true, false}) {
    script(held);
    RecordingSink sink;
    std::string body = std::string("{\"stop\":[\"xyz\",\"How\"],\"stream\":") +
                       (streamed ? "true," : "false,") + messages + "}";
    ASSERT_TRUE(chat(sink, body).ok());
    // The sequence found is named: the first of the list that begins there.
    V want = streamed ? V{"open", "c:Hello!", "c: ", "stop:How", "finish:stop"}
                      : V{"open", "c:Hello! ", "stop:How", "finish:stop"};
    EXPECT_EQ(sink.events, want);
    // The Space sees its client leave a moment later.
    std::string end;
    for (int i = 0; i < 200 && end != "client gone"; ++i) {
      auto streams = space_->Streams();
      ASSERT_FALSE(streams.empty());
      end = streams.back().end;
      if (end != "client gone") std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(end, "client gone") << streamed;
    ASSERT_TRUE(space_->Reset().ok());
  }
}

// With response_format json_object, the prose around the value and its code fence are dropped,
// streamed and whole alike.
TEST_F(ChatTest, JsonOutputIsTheValueOnly) {
  using V = std::vector<std::string>;
  // The value is split over two pieces, and prose comes both before and after it, so the filter
  // has to find its start and its end across snapshots.
  const char* reply =
      R"({"pieces":["Here you are:\n```json\n{\"name\": ","\"Ann\"}\n```\n","Anything else?"]})";
  const char* ask = R"("response_format":{"type":"json_object"},)"
                    R"("messages":[{"role":"user","content":"hi"}])";
  script(reply);
  RecordingSink whole;
  ASSERT_TRUE(chat(whole, std::string("{") + ask + "}").ok());
  EXPECT_EQ(whole.events, (V{"open", "c:{\"name\": \"Ann\"}", "finish:stop"}));
  script(reply);
  RecordingSink streamed;
  ASSERT_TRUE(chat(streamed, std::string("{\"stream\":true,") + ask + "}").ok());
  // The first piece ends in a space after the colon. That space is held until more text arrives,
  // so it opens the second event; joined, the two events equal the whole answer above.
  EXPECT_EQ(streamed.events, (V{"open", "c:{\"name\":", "c: \"Ann\"}", "finish:stop"}));
}

TEST_F(ChatTest, WholeAnswers) {
  using V = std::vector<std::string>;
  // Reasoning and content come from different pieces, yet each is reported once and in full.
  EXPECT_EQ(whole(R"({"pieces":["<think>why</think>","Hello"]})"),
            (V{"open", "r:why", "c:Hello", "finish:stop"}));
  // A call alone: no content event (null content), the call without an index.
  EXPECT_EQ(
      whole(R"({"pieces":["<tool_call>{\"name\":\"f\",\"arguments\":{\"a\":1}}</tool_call>"]})"),
      (V{"open", "t-:f:{\"a\":1}", "finish:tool_calls"}));
  // A call without arguments is reported with an empty object, and the space between the text and
  // the call is dropped.
  EXPECT_EQ(whole(R"({"pieces":["Let me check. <tool_call>{\"name\":\"f\"}</tool_call>"]})"),
            (V{"open", "c:Let me check.", "t-:f:{}", "finish:tool_calls"}));
  // A cut or unfinished stream is a failure, not the last snapshot.
  EXPECT_EQ(whole(R"({"pieces":["a","b","c"],"cutAfter":2})"),
            (V{"open",
               "error:closed:the Space's stream broke off before the answer was complete: reading "
               "the body: connection closed by the server (partial message)"}));
  // The snapshot "a" had arrived, but a whole answer must not pass off partial text as complete,
  // so no content event precedes the error.
  EXPECT_EQ(whole(R"({"pieces":["a","b"],"endAfter":1})"),
            (V{"open", "error:closed:the Space closed the stream before the answer was complete"}));
  // An empty last snapshot is an empty answer, reported as such.
  EXPECT_EQ(whole(R"({"pieces":[]})"), (V{"open", "c:", "finish:stop"}));
  // The Space's error event fails the answer after it opened.
  EXPECT_EQ(whole(R"({"pieces":["a"],"errorAfter":0})"),
            (V{"open", "error:remote:gradio upstream error: null"}));
  // Whole answers quote the error data as raw JSON, so the text keeps its quotation marks. A
  // streamed answer words it differently and gives the bare text, as in "the Space reported an
  // error: boom".
  EXPECT_EQ(whole(R"({"pieces":["a"],"errorAfter":0,"errorData":"bad"})"),
            (V{"open", "error:remote:gradio upstream error: \"bad\""}));
}

// A whole answer is the text of the last snapshot that has one, however the
// events before the complete one looked.
TEST_F(ChatTest, AWholeAnswerIsTheLastSnapshotsText) {
  static const std::string kHeartbeat = "event: heartbeat\ndata: null\n\n";
  auto event = [](std::string_view name, std::string_view text) {
    std::string data = text.empty()
                           ? R"([[{"role":"user","content":"hi"}],"",null])"
                           : R"([[{"role":"user","content":"hi"},{"role":"assistant","content":")" +
                                 std::string(text) + R"("}],"",null])";
    return "event: " + std::string(name) + "\ndata: " + data + "\n\n";
  };
  struct Case {
    const char* name;
    std::string stream;
    std::vector<std::string> want;  // between "open" and "finish:stop"
  } cases[] = {
      {"the complete event's text wins",
       event("generating", "a") + event("generating", "ab") + event("complete", "final"),
       {"c:final"}},
      {"a complete event without text leaves the last generating one's",
       event("generating", "a") + event("generating", "ab") + event("complete", ""),
       {"c:ab"}},
      {"a complete event that is not JSON",
       event("generating", "ab") + "event: complete\ndata: nonsense\n\n",
       {"c:ab"}},
      // The line before the complete one is a heartbeat's: the snapshot
      // before that is the last.
      {"heartbeats between",
       event("generating", "a") + event("generating", "ab") + kHeartbeat + kHeartbeat +
           event("complete", ""),
       {"keepalive", "keepalive", "c:ab"}},
      {"a heartbeat, a snapshot, then a complete event without text",
       event("generating", "a") + kHeartbeat + event("generating", "abc") + event("complete", ""),
       {"keepalive", "c:abc"}},
      {"a snapshot changed at its start, then a complete event without text",
       event("generating", "ab") + event("generating", "xy") + event("complete", ""),
       {"c:xy"}},
      // A data line read whole (it does not begin its line) still finds
      // the snapshot before it.
      {"a complete event without text whose data line is indented",
       event("generating", "a") + event("generating", "ab") + "event: complete\n data: null\n\n",
       {"c:ab"}},
      {"snapshots before the assistant's first",
       event("generating", "") + event("generating", "") + event("complete", "hi!"),
       {"c:hi!"}},
      {"an event after the complete one",
       event("complete", "one") + event("generating", "two"),
       {"c:two"}},
  };
  for (const auto& c : cases) {
    boost::json::object s;
    s["raw"] = c.stream;
    std::vector<std::string> want{"open"};
    want.insert(want.end(), c.want.begin(), c.want.end());
    want.push_back("finish:stop");
    EXPECT_EQ(whole(boost::json::serialize(s)), want) << c.name;
  }
}

// The counts (checked against the reference tokenizer by hand): the prompt
// "<|im_start|>user\nhi<|im_end|>\n<|im_start|>assistant\n" is 9 tokens, with a
// system turn "S" 15, with thinking off (its empty thinking block) 13; the
// answer "Hello" is 1 token, "<think>\nwhy\n</think>\n\nHello" 7, and the
// raw tool-call text of the last case 15.
TEST_F(ChatTest, UsageCountsThePromptAndTheReplyAsTheModelSawThem) {
  svc_->usage = std::make_shared<const tokenizer::UsageCounter>(TAVRIN_TOKENIZER_JSON);
  struct Case {
    const char* name;
    const char* script;
    const char* body;
    std::vector<std::string> want;
  } cases[] = {
      {"streamed",
       R"({"pieces":["Hel","lo"]})",
       R"({"stream":true,"messages":[{"role":"user","content":"hi"}]})",
       {"open", "c:Hel", "c:lo", "usage:9/1/10", "finish:stop"}},
      {"whole, with reasoning",
       R"({"pieces":["<think>why</think>","Hello"]})",
       R"({"messages":[{"role":"user","content":"hi"}]})",
       {"open", "r:why", "c:Hello", "usage:9/7/16", "finish:stop"}},
      // Counted from the split the streamed answer made: the same as whole.
      {"streamed, with reasoning",
       R"({"pieces":["<think>why</think>","Hello"]})",
       R"({"stream":true,"messages":[{"role":"user","content":"hi"}]})",
       {"open", "r:why", "c:Hello", "usage:9/7/16", "finish:stop"}},
      {"system prompt",
       R"({"pieces":["Hello"]})",
       R"({"messages":[{"role":"system","content":"S"},{"role":"user","content":"hi"}]})",
       {"open", "c:Hello", "usage:15/1/16", "finish:stop"}},
      {"thinking off",
       R"({"pieces":["Hello"]})",
       R"({"reasoning_effort":"none","messages":[{"role":"user","content":"hi"}]})",
       {"open", "c:Hello", "usage:13/1/14", "finish:stop"}},
      {"tool-call text counted as written",
       R"({"pieces":["Sure <tool_call>{\"name\":\"f\",\"arguments\":{\"a\":1}}</tool_call>"]})",
       R"({"stream":true,"messages":[{"role":"user","content":"hi"}]})",
       {"open", "c:Sure", "t0:f:{\"a\":1}", "usage:9/15/24", "finish:tool_calls"}},
  };
  for (const auto& c : cases) {
    script(c.script);
    RecordingSink sink;
    sink.wantsUsage = true;
    ASSERT_TRUE(chat(sink, c.body).ok()) << c.name;
    EXPECT_EQ(sink.events, c.want) << c.name;
  }
  // No counter: the sink still gets its usage, all zeros.
  svc_->usage = nullptr;
  script(R"({"pieces":["Hello"]})");
  RecordingSink sink;
  sink.wantsUsage = true;
  ASSERT_TRUE(chat(sink, R"({"messages":[{"role":"user","content":"hi"}]})").ok());
  EXPECT_EQ(sink.events,
            (std::vector<std::string>{"open", "c:Hello", "usage:0/0/0", "finish:stop"}));
}

TEST_F(ChatTest, UpstreamFailuresBeforeTheAnswer) {
  struct Case {
    const char* script;
    bool stream;
    const char* error;
    ErrorKind kind;
    int status;
  } cases[] = {
      {R"({"joinBody":"{\"event_id\":\"\"}"})", true, "failed to parse Gradio event ID",
       ErrorKind::kProtocol, 0},
      {R"({"joinBody":"{}"})", false, "failed to parse Gradio event ID", ErrorKind::kProtocol, 0},
      {R"({"joinBody":"not json"})", false, "failed to parse Gradio event ID", ErrorKind::kProtocol,
       0},
      // The reply is a record: a later member of the wrong kind fails it.
      {R"({"joinBody":"{\"event_id\":\"x\",\"EVENT_ID\":5}"})", false,
       "failed to parse Gradio event ID", ErrorKind::kProtocol, 0},
      {R"({"joinBody":"[\"x\"]"})", false, "failed to parse Gradio event ID", ErrorKind::kProtocol,
       0},
      // Path segments a URL resolves to another path are no event id.
      {R"({"joinBody":"{\"event_id\":\".\"}"})", false, "failed to parse Gradio event ID",
       ErrorKind::kProtocol, 0},
      {R"({"joinBody":"{\"event_id\":\"..\"}"})", true, "failed to parse Gradio event ID",
       ErrorKind::kProtocol, 0},
      {R"({"joinStatuses":[503,503,503,503,503]})", true,
       "upstream join error: request failed after 5 retries: HTTP status 503: ",
       ErrorKind::kHttpStatus, 503},
      {R"({"joinStatuses":[429,429,429,429,429]})", true,
       "upstream join error: request failed after 5 retries: HTTP status 429: ",
       ErrorKind::kRateLimit, 0},
      {R"({"joinStatuses":[404]})", false,
       "upstream join error: request failed without retry: HTTP status 404: ",
       ErrorKind::kHttpStatus, 404},
      {R"({"streamStatuses":[500,500,500,500,500]})", false,
       "upstream stream error: request failed after 5 retries: HTTP status 500: ",
       ErrorKind::kHttpStatus, 500},
  };
  for (const auto& c : cases) {
    script(c.script);
    RecordingSink sink;
    Status st =
        chat(sink, c.stream ? R"({"stream":true,"messages":[{"role":"user","content":"x"}]})"
                            : R"({"messages":[{"role":"user","content":"x"}]})");
    ASSERT_FALSE(st.ok()) << c.script;
    EXPECT_EQ(st.error().Message().substr(0, std::string(c.error).size()), c.error) << c.script;
    EXPECT_EQ(st.error().Kind(), c.kind) << c.script;
    EXPECT_EQ(st.error().HttpStatus(), c.status) << c.script;
    EXPECT_TRUE(sink.events.empty()) << "no event before an error: " << c.script;
  }
}

// A join reply past its 1 MiB cap (here 2 MiB of blanks after the id; the
// client counts unpacked bytes, so gzip cannot slip past it) is the Space's
// fault: 502, not the request's 413, and no stream is asked for.
TEST_F(ChatTest, AJoinReplyPastItsCapIsAProtocolError) {
  script(R"({"joinBody":"{\"event_id\":\"abc\"})" + std::string(2 << 20, ' ') + R"("})");
  RecordingSink sink;
  Status st = chat(sink, R"({"messages":[{"role":"user","content":"x"}]})");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Message(),
            "upstream join error: the Space's join reply is longer than 1 MiB (the reply's body "
            "is larger than 1048576 bytes)");
  EXPECT_EQ(st.error().Kind(), ErrorKind::kProtocol);
  EXPECT_FALSE(st.error().Is(ErrorKind::kTooLarge));
  EXPECT_TRUE(sink.events.empty());
}

// Two failures and then a success: the client sees a normal answer with no trace of the retries.
TEST_F(ChatTest, JoinRetriedAfterTwo503s) {
  auto got = stream(R"({"pieces":["ok"],"joinStatuses":[503,503]})");
  EXPECT_EQ(got, (std::vector<std::string>{"open", "c:ok", "finish:stop"}));
  // One pause after each failed attempt, both a full second: the wait does not grow.
  EXPECT_EQ(pauses_, (std::vector<int64_t>{1000, 1000}));
}

TEST_F(ChatTest, JoinReplyIsReadByTheRecordRules) {
  // Members in document order, any letter case; a later null leaves the id;
  // unknown members are skipped unread; what follows the reply is not read.
  const char* replies[] = {
      R"({"event_id":"","Event_ID":"ev1"})",   R"({"EVENT_ID":"other","event_id":"ev1"})",
      R"({"event_id":"ev1","event_id":null})", R"({"event_id":"ev1","queue":{"size":1e999}})",
      R"({"event_id":"ev1"} and more)",
  };
  for (const char* reply : replies) {
    // joinBody replaces the Space's own join reply, while eventId makes it serve the stream under
    // "ev1". The chat therefore succeeds only if the reply is read as "ev1".
    boost::json::object s{
        {"pieces", boost::json::array{"ok"}}, {"eventId", "ev1"}, {"joinBody", reply}};
    script(boost::json::serialize(s));
    RecordingSink sink;
    ASSERT_TRUE(chat(sink, R"({"messages":[{"role":"user","content":"x"}]})").ok()) << reply;
    auto reqs = requests();  // the requests of every round so far
    ASSERT_FALSE(reqs.empty());
    // For {"event_id":"","Event_ID":"ev1"} the later spelling wins over the empty one; for
    // {"event_id":"ev1","event_id":null} the null changes nothing. Both end in the same path.
    EXPECT_EQ(reqs.back().at("path"), "/gradio_api/call/chat_response/ev1") << reply;
  }
}

TEST_F(ChatTest, EventIdCannotChangeTheRequestPath) {
  script(R"({"pieces":["ok"],"eventId":"../../admin?x=1"})");
  RecordingSink sink;
  ASSERT_TRUE(chat(sink, R"({"messages":[{"role":"user","content":"x"}]})").ok());
  auto reqs = requests();
  ASSERT_EQ(reqs.size(), 2u);
  // The slashes, question mark and equals sign are percent-encoded, so the id stays one path
  // segment and adds no query. The dots can stay, since "..%2F" is not a parent step by itself.
  EXPECT_EQ(reqs[1].at("path"), "/gradio_api/call/chat_response/..%2F..%2Fadmin%3Fx%3D1");
}

// ------------------------------------------------- while the Space is quiet

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Bounds the waits of these tests; never used to judge speed.
constexpr auto kPatience = 10s;

// A chat on a thread of its own, so the test can act while it runs.
class RunningChat {
 public:
  RunningChat(const QwenService& svc, std::string_view body, const runtime::CancelToken& cancel) {
    auto req = api::DecodeChatCompletionRequest(body);
    EXPECT_TRUE(req.ok());
    result_ = std::async(std::launch::async, [&svc, &sink = sink, req = *req, cancel]() mutable {
      Status st = svc.Chat(api::RequestSettings{}, std::move(req), sink, cancel);
      return std::make_pair(st, Clock::now());
    });
  }
  // Waits for the chat to return; gives its status and when it returned.
  std::pair<Status, Clock::time_point> Wait() {
    EXPECT_EQ(result_.wait_for(kPatience), std::future_status::ready);
    return result_.get();
  }

  // Written by the chat's thread. While the chat runs, the tests go through WaitFor() and
  // Events(); they read the plain events member after Wait().
  RecordingSink sink;

 private:
  // Must stay declared after sink. Members are destroyed in reverse order, and the destructor of a
  // future from std::async waits for the task, so the chat has ended before the sink goes away,
  // even when a failed ASSERT leaves the test early.
  std::future<std::pair<Status, Clock::time_point>> result_;
};

constexpr std::string_view kStreamed =
    R"({"stream":true,"messages":[{"role":"user","content":"x"}]})";

// Polls until pred holds; false when patience ran out.
template <class Pred>
bool eventually(Pred pred) {
  // The sleep is the loop's step, so a condition that already holds returns without any delay.
  for (auto end = Clock::now() + kPatience; Clock::now() < end; std::this_thread::sleep_for(5ms)) {
    if (pred()) return true;
  }
  // One last look, for a change that came during the final sleep.
  return pred();
}

double msSince(Clock::time_point t0, Clock::time_point t1) {
  return std::chrono::duration<double, std::milli>(t1 - t0).count();
}

TEST_F(ChatTest, TheAnswerOpensWhenTheStreamAnswers200) {
  // The Space answers the stream request but stalls before its first piece, so "open" can come
  // only from the response itself and not from any text.
  script(R"({"pieces":["a"],"stallAfter":0,"heartbeatMs":0})");
  RunningChat chat(*svc_, kStreamed, {});
  ASSERT_TRUE(chat.sink.WaitFor("open", kPatience));
  ASSERT_TRUE(space_->WaitForHeld(1, kPatience));
  // Uses Events() because the chat is still running at this point.
  EXPECT_EQ(chat.sink.Events(), std::vector<std::string>{"open"}) << "the Space is still silent";
  // Lets the held stream go on, so the chat can finish normally and Wait() returns.
  space_->Release();
  EXPECT_TRUE(chat.Wait().first.ok());
  EXPECT_EQ(chat.sink.events, (std::vector<std::string>{"open", "c:a", "finish:stop"}));
}

TEST_F(ChatTest, AnErrorEventEndsTheAnswerAtOnceWhileTheSpaceHoldsOn) {
  // The error event, then the Space keeps the connection open and silent.
  script(R"({"steps":[{"text":"a"},{"raw":"event: error\ndata: \"boom\"\n\n"},"hold"],)"
         R"("heartbeatMs":0})");
  RunningChat chat(*svc_, kStreamed, {});
  ASSERT_TRUE(chat.sink.WaitFor("error:", kPatience));
  // Taken once the test thread has woken up, so the chat may already have returned and the printed
  // difference can be slightly negative.
  auto errorAt = Clock::now();
  auto [st, returnedAt] = chat.Wait();
  EXPECT_TRUE(st.ok());
  EXPECT_EQ(
      chat.sink.events,
      (std::vector<std::string>{"open", "c:a", "error:remote:the Space reported an error: boom"}));
  // The chat returning and the Space noticing the closed connection are separate moments, so the
  // stream's end is waited for before it is checked.
  ASSERT_TRUE(space_->WaitForStreamsToEnd(kPatience));
  auto closedAt = Clock::now();
  ASSERT_EQ(space_->Streams().size(), 1u);
  EXPECT_EQ(space_->Streams()[0].end, "client gone");
  // Timings are printed for information; no check depends on them.
  std::printf(
      "[figures] error event: chat returned %.1f ms, Space stream closed %.1f ms after it\n",
      msSince(errorAt, returnedAt), msSince(errorAt, closedAt));
}

// A caller that stops (the client left) ends the work in every phase: the
// chat returns a cancellation, and the Space's request is dropped.
TEST_F(ChatTest, CancellationStopsEveryPhase) {
  struct Case {
    const char* phase;
    const char* script;
    bool realPauses;
    const char* wantError;  // "" when the answer had begun
  } cases[] = {
      {"join", R"({"joinStatuses":["stall"]})", false, "upstream join error: "},
      {"retry pause", R"({"joinStatuses":[503,503]})", true,
       "upstream join error: request cancelled"},
      {"stream", R"({"pieces":["a","b"],"stallAfter":1,"heartbeatMs":0})", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.phase);
    ASSERT_TRUE(space_->Reset().ok());
    script(c.script);
    if (c.realPauses) svc_->sleep = RealSleep;
    runtime::CancelSource client;
    RunningChat chat(*svc_, kStreamed, client.Token());
    if (c.realPauses) {
      ASSERT_TRUE(eventually([&] { return space_->RecordedRequests().size() == 1; }));
      std::this_thread::sleep_for(100ms);  // inside the first 1 s pause
    } else if (*c.wantError != 0) {
      ASSERT_TRUE(space_->WaitForHeld(1, kPatience));
    } else {
      ASSERT_TRUE(chat.sink.WaitFor("c:a", kPatience));
      ASSERT_TRUE(space_->WaitForHeld(1, kPatience));
    }
    auto cancelAt = Clock::now();
    client.Cancel();
    auto [st, returnedAt] = chat.Wait();
    ASSERT_TRUE(eventually([&] { return space_->Held() == 0 && space_->OpenStreams() == 0; }));
    auto freedAt = Clock::now();
    if (*c.wantError != 0) {
      ASSERT_FALSE(st.ok());
      EXPECT_EQ(st.error().Message().substr(0, std::string(c.wantError).size()), c.wantError);
      EXPECT_EQ(st.error().Kind(), ErrorKind::kCancelled);
      EXPECT_TRUE(chat.sink.events.empty());
    } else {
      EXPECT_TRUE(st.ok());
      EXPECT_EQ(chat.sink.events, (std::vector<std::string>{
                                      "open", "c:a", "error:cancelled:the request was cancelled"}));
    }
    // No further attempt after the cancellation.
    EXPECT_EQ(space_->RecordedRequests().size(), c.realPauses ? 1u : *c.wantError ? 1u : 2u);
    // Ended by the cancellation, not by the Space (which would hold for ever).
    EXPECT_LT(returnedAt - cancelAt, kPatience / 2);
    std::printf("[figures] cancel in %s: chat returned %.1f ms, Space freed %.1f ms after it\n",
                c.phase, msSince(cancelAt, returnedAt), msSince(cancelAt, freedAt));
    svc_->sleep = [this](std::chrono::milliseconds d, const runtime::CancelToken&) {
      pauses_.push_back(d.count());
    };
  }
}

}  // namespace
}  // namespace tavrin::upstream
