// Chat against the fake Space: what reaches the Space, and what the client
// receives, streamed and whole.
#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "api/json.hpp"
#include "support/fake_space.hpp"
#include "support/recording_writer.hpp"
#include "upstream/qwen_service.hpp"

namespace tavrin::upstream {
namespace {

using testsupport::FakeSpace;
using testsupport::RecordingWriter;

// The client's event stream as one short line per chunk: "role", "r:text",
// "c:text", "t<index>:name:arguments", "finish:reason", "[DONE]".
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

class ChatTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = FakeSpace::Start();
    ASSERT_TRUE(s.ok()) << s.error().Message();
    space_.emplace(std::move(s).value());
    svc_ = NewQwenService(space_->BaseUrl() + "//", "", "", "", "", "", true);
    svc_->sleep = [this](std::chrono::milliseconds d) { pauses_.push_back(d.count()); };
  }

  void script(std::string_view json) { ASSERT_TRUE(space_->Script(json).ok()); }

  Status chat(RecordingWriter& w, std::string_view body, const platform::Request& r = {}) {
    auto req = api::DecodeChatCompletionRequest(body);
    EXPECT_TRUE(req.ok());
    return svc_->Chat(w, r, *req);
  }

  std::vector<std::string> stream(std::string_view scriptJson) {
    script(scriptJson);
    RecordingWriter w;
    Status st = chat(w, R"({"stream":true,"messages":[{"role":"user","content":"hi"}]})");
    EXPECT_TRUE(st.ok()) << (st ? "" : st.error().Message());
    EXPECT_EQ(w.headers.Get("Content-Type"), "text/event-stream");
    return chunks(w.body);
  }

  boost::json::value whole(std::string_view scriptJson) {
    script(scriptJson);
    RecordingWriter w;
    Status st = chat(w, R"({"messages":[{"role":"user","content":"hi"}]})");
    EXPECT_TRUE(st.ok()) << (st ? "" : st.error().Message());
    EXPECT_EQ(w.body.back(), '\n');
    auto v = api::ReadWhole(w.body);
    EXPECT_TRUE(v.ok()) << w.body;
    return v ? v->at("choices").at(0) : boost::json::value();
  }

  boost::json::array requests() {
    auto text = space_->Requests();
    EXPECT_TRUE(text.ok());
    return api::ReadWhole(*text)->as_array();
  }

  std::optional<FakeSpace> space_;
  std::shared_ptr<QwenService> svc_;
  std::vector<int64_t> pauses_;
};

TEST_F(ChatTest, RequestsCarryThePayloadAndHeaders) {
  script(R"({"pieces":["ok"]})");
  RecordingWriter w;
  platform::Request r;
  r.headers.Add("X-HF-Token", "hf_secret");
  r.headers.Add("X-User-Agent", "agent/1");
  ASSERT_TRUE(chat(w, R"({"messages":[{"role":"system","content":"test"},
      {"role":"user","content":"Hi"},{"role":"assistant","content":"Hello"},
      {"role":"user","content":"ping"}]})",
                   r)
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
  RecordingWriter w2;
  ASSERT_TRUE(chat(w2, R"({"messages":[{"role":"user","content":"x"}]})").ok());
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
       {"role", "c:He", "c:llo", "c:!", "finish:stop", "[DONE]"}},
      {"tagged reasoning",
       R"({"pieces":["<think>ab","cd</think>","Hi"]})",
       {"role", "r:ab", "r:cd", "c:Hi", "finish:stop", "[DONE]"}},
      {"quoted reasoning",
       R"({"pieces":["> Thinking Process\n>\n> The user asks.","\n\n---\n*Generating response...*"]})",
       {"role", "r:The user asks.", "finish:stop", "[DONE]"}},
      {"tool call split across pieces",
       R"({"pieces":["Sure <tool_","call>{\"name\":\"f\",","\"arguments\":{\"a\":1}}</tool_call>"]})",
       {"role", "c:Sure ", "t0:f:{\"a\":1}", "finish:tool_calls", "[DONE]"}},
      {"unreadable tool text passes through",
       R"({"pieces":["x <tool_call>junk</tool_call> y"]})",
       {"role", "c:x ", "c:<tool_call>junk</tool_call>", "c: y", "finish:stop", "[DONE]"}},
      {"error event ends the answer",
       R"({"pieces":["a","b"],"errorAfter":1,"errorData":"boom"})",
       {"role", "c:a", "finish:stop", "[DONE]"}},
      {"stream cut mid-answer",
       R"({"pieces":["a","b","c"],"cutAfter":2})",
       {"role", "c:a", "c:b", "finish:stop", "[DONE]"}},
      {"content as parts",
       R"({"pieces":["p","q"],"contentAs":"parts"})",
       {"role", "c:p", "c:q", "finish:stop", "[DONE]"}},
      {"last line without line feed dropped",
       R"({"pieces":["a"],"noFinalNewline":true})",
       {"role", "c:a", "finish:stop", "[DONE]"}},
      {"non-ASCII text",
       R"({"pieces":["h\u00e9","\ud83d\ude00"]})",
       {"role", "c:h\xC3\xA9", "c:\xF0\x9F\x98\x80", "finish:stop", "[DONE]"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(stream(c.script), c.want) << c.name;
  }
}

TEST_F(ChatTest, WholeAnswers) {
  auto text = whole(R"({"pieces":["<think>why</think>","Hello"]})");
  EXPECT_EQ(text.at("message").at("content"), "Hello");
  EXPECT_EQ(text.at("message").at("reasoning_content"), "why");
  EXPECT_EQ(text.at("finish_reason"), "stop");

  auto call =
      whole(R"({"pieces":["<tool_call>{\"name\":\"f\",\"arguments\":{\"a\":1}}</tool_call>"]})");
  EXPECT_TRUE(call.at("message").at("content").is_null());
  EXPECT_EQ(call.at("finish_reason"), "tool_calls");
  const auto& tc = call.at("message").at("tool_calls").at(0);
  EXPECT_EQ(tc.at("function").at("name"), "f");
  EXPECT_EQ(tc.at("function").at("arguments"), R"({"a":1})");
  EXPECT_FALSE(tc.as_object().contains("index"));

  auto beside = whole(R"({"pieces":["Let me check. <tool_call>{\"name\":\"f\"}</tool_call>"]})");
  EXPECT_EQ(beside.at("message").at("content"), "Let me check.");

  auto cut = whole(R"({"pieces":["a","b","c"],"cutAfter":2})");
  EXPECT_EQ(cut.at("message").at("content"), "ab");
}

TEST_F(ChatTest, UpstreamFailuresBeforeTheAnswer) {
  struct Case {
    const char* script;
    bool stream;
    const char* error;
  } cases[] = {
      {R"({"pieces":["a"],"errorAfter":0})", false, "gradio upstream error: null"},
      {R"({"pieces":["a"],"errorAfter":0,"errorData":"bad"})", false,
       "gradio upstream error: \"bad\""},
      {R"({"joinBody":"{\"event_id\":\"\"}"})", true, "failed to parse Gradio event ID"},
      {R"({"joinBody":"{}"})", false, "failed to parse Gradio event ID"},
      {R"({"joinBody":"not json"})", false, "failed to parse Gradio event ID"},
      {R"({"joinStatuses":[503,503,503,503,503]})", true,
       "upstream join error: request failed after 5 retries: HTTP status 503: "},
      {R"({"streamStatuses":[500,500,500,500,500]})", false,
       "upstream stream error: request failed after 5 retries: HTTP status 500: "},
  };
  for (const auto& c : cases) {
    script(c.script);
    RecordingWriter w;
    Status st = chat(w, c.stream ? R"({"stream":true,"messages":[{"role":"user","content":"x"}]})"
                                 : R"({"messages":[{"role":"user","content":"x"}]})");
    ASSERT_FALSE(st.ok()) << c.script;
    EXPECT_EQ(st.error().Message().substr(0, std::string(c.error).size()), c.error) << c.script;
    EXPECT_EQ(w.status, 0) << "nothing may be written before an error: " << c.script;
    EXPECT_TRUE(w.body.empty());
  }
}

TEST_F(ChatTest, JoinRetriedAfterTwo503s) {
  auto got = stream(R"({"pieces":["ok"],"joinStatuses":[503,503]})");
  EXPECT_EQ(got, (std::vector<std::string>{"role", "c:ok", "finish:stop", "[DONE]"}));
  EXPECT_EQ(pauses_, (std::vector<int64_t>{1000, 1000}));
}

TEST_F(ChatTest, EventIdCannotChangeTheRequestPath) {
  script(R"({"pieces":["ok"],"eventId":"../../admin?x=1"})");
  RecordingWriter w;
  ASSERT_TRUE(chat(w, R"({"messages":[{"role":"user","content":"x"}]})").ok());
  auto reqs = requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1].at("path"), "/gradio_api/call/chat_response/..%2F..%2Fadmin%3Fx%3D1");
}

}  // namespace
}  // namespace tavrin::upstream
