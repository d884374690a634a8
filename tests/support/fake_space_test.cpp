// The fake Space must behave like a Gradio Space on the wire, or the upstream
// tests prove nothing: these tests pin its framing and its scripted failures.
#include "support/fake_space.hpp"

#include <curl/curl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <memory>
#include <string>
#include <string_view>

#include "api/json.hpp"

namespace tavrin::testsupport {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;

struct Reply {
  CURLcode rc = CURLE_OK;
  long status = 0;
  std::string contentType;
  std::string body;
};

size_t appendBody(char* data, size_t size, size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

// One request with libcurl; a POST when body is given.
Reply fetch(const std::string& url, const char* body = nullptr) {
  Reply r;
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROXY, "");
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, 20000L);  // bounds a broken fake, never hit otherwise
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, appendBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &r.body);
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(
      curl_slist_append(nullptr, "Authorization: Bearer hf_x"), curl_slist_free_all);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  if (body != nullptr) curl_easy_setopt(c, CURLOPT_POSTFIELDS, body);
  r.rc = curl_easy_perform(c);
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &r.status);
  char* type = nullptr;
  curl_easy_getinfo(c, CURLINFO_CONTENT_TYPE, &type);
  if (type != nullptr) r.contentType = type;
  return r;
}

constexpr const char* kPayload =
    R"({"data":[{"files":[],"text":"caf\u00e9?"},[{"content":[{"text":"Hi","type":"text"}],)"
    R"("metadata":null,"options":null,"role":"user"}],true]})";

class FakeSpaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = FakeSpace::Start();
    ASSERT_TRUE(started.ok()) << started.error().Message();
    space_ = std::make_unique<FakeSpace>(std::move(started).value());
  }
  std::string callUrl() const { return space_->BaseUrl() + "/gradio_api/call/chat_response"; }

  // Joins and gives the event id.
  std::string join() {
    Reply r = fetch(callUrl(), kPayload);
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.contentType, "application/json");
    // Compact JSON around uuid4().hex: 32 lower-case hexadecimal digits.
    std::string_view b = r.body;
    constexpr std::string_view kHead = R"({"event_id":")";
    bool shaped = b.size() == kHead.size() + 34 && b.substr(0, kHead.size()) == kHead &&
                  b.substr(b.size() - 2) == "\"}";
    std::string id = shaped ? r.body.substr(kHead.size(), 32) : "";
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << r.body;
    EXPECT_TRUE(shaped) << r.body;
    return id;
  }

  std::unique_ptr<FakeSpace> space_;
};

TEST_F(FakeSpaceTest, StreamsWholeSnapshotsAsPythonJson) {
  // Beyond the BMP: a surrogate pair; "\u00e9" came in the payload, "é" raw here.
  ASSERT_TRUE(space_->Script(R"({"pieces": ["H\u00e9", "llo \"\ud83d\ude00\"\n"]})").ok());
  std::string id = join();
  Reply s = fetch(callUrl() + "/" + id);
  EXPECT_EQ(s.rc, CURLE_OK);
  EXPECT_EQ(s.status, 200);
  EXPECT_EQ(s.contentType, "text/event-stream; charset=utf-8");
  const std::string chat =
      R"([[{"role": "user", "metadata": null, "content": [{"text": "Hi", "type": "text"}], )"
      R"("options": null}, {"role": "user", "metadata": null, "content": "caf\u00e9?", )"
      R"("options": null}, {"role": "assistant", "metadata": null, "content": )";
  const std::string first = chat + R"("H\u00e9", "options": null}], "", null])";
  const std::string last =
      chat + R"("H\u00e9llo \"\ud83d\ude00\"\n", "options": null}], "", null])";
  EXPECT_EQ(s.body, "event: generating\ndata: " + first + "\n\n" +     //
                        "event: generating\ndata: " + last + "\n\n" +  //
                        "event: complete\ndata: " + last + "\n\n");

  // The event was streamed once; its id is now unknown, which Gradio answers 200.
  Reply again = fetch(callUrl() + "/" + id);
  EXPECT_EQ(again.status, 200);
  EXPECT_EQ(again.body, "event: error\ndata: \"404: Not Found\"\n\n");
}

TEST_F(FakeSpaceTest, JoinFailsAsScriptedThenSucceeds) {
  Reply noData = fetch(callUrl(), R"({"x":1})");
  EXPECT_EQ(noData.status, 422);

  ASSERT_TRUE(space_->Script(R"({"joinStatuses": [503, 503]})").ok());
  for (int i = 0; i < 2; ++i) {
    Reply busy = fetch(callUrl(), kPayload);
    EXPECT_EQ(busy.status, 503);
    EXPECT_THAT(busy.body, StartsWith(R"({"detail":"Queue is full.)"));
  }
  std::string id = join();
  Reply s = fetch(callUrl() + "/" + id);
  EXPECT_THAT(s.body, HasSubstr(R"("content": "Echo: caf\u00e9?")"));  // the default echo

  // What the Space received, bytes and headers, for the tests to assert.
  Result<std::string> requests = space_->Requests();
  ASSERT_TRUE(requests.ok()) << requests.error().Message();
  Result<api::JsonValue> list = api::ReadWhole(*requests);
  ASSERT_TRUE(list.ok()) << *requests;
  ASSERT_EQ(list->as_array().size(), 5u);  // 422, 503, 503, 200, stream
  const auto& last = list->as_array()[3].as_object();
  EXPECT_EQ(last.at("method").as_string(), "POST");
  EXPECT_EQ(last.at("body").as_string(), kPayload);
  EXPECT_EQ(last.at("headers").as_object().at("authorization").as_string(), "Bearer hf_x");

  ASSERT_TRUE(space_->Reset().ok());
  requests = space_->Requests();
  ASSERT_TRUE(requests.ok());
  EXPECT_EQ(*requests, "[]");
}

TEST_F(FakeSpaceTest, ScriptedStreamEndings) {
  struct Case {
    const char* script;
    bool cut;            // the connection drops mid-body
    const char* tail;    // how the body ends
    const char* inside;  // and something it holds
  } cases[] = {
      {R"({"pieces": ["a", "b"], "errorAfter": 1})", false, "event: error\ndata: null\n\n",
       R"("content": "a")"},
      {R"({"pieces": ["a"], "errorAfter": 0, "errorData": "boom"})", false,
       "event: error\ndata: \"boom\"\n\n", "event: error"},
      {R"({"pieces": ["a", "b"], "contentAs": "parts", "noFinalNewline": true})", false,
       R"("options": null}], "", null])", R"("content": [{"type": "text", "text": "ab"}])"},
      // A pause longer than the quiet interval brings a heartbeat before the piece.
      {R"({"pieces": ["a"], "delayMs": 300, "heartbeatMs": 50})", false, "\n\n",
       "event: heartbeat\ndata: null\n\nevent: generating"},
      {R"({"pieces": ["a", "b"], "cutAfter": 1})", true, "\n\n", R"("content": "a")"},
      {R"({"raw": "data: [1]\r\n"})", false, "data: [1]\r\n", "data"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    ASSERT_TRUE(space_->Script(c.script).ok());
    Reply s = fetch(callUrl() + "/" + join());
    EXPECT_EQ(s.rc != CURLE_OK, c.cut) << curl_easy_strerror(s.rc);
    EXPECT_THAT(s.body, EndsWith(c.tail));
    EXPECT_THAT(s.body, HasSubstr(c.inside));
  }
}

TEST(FakeSpace, StopsTheProcessWhenDestroyed) {
  pid_t pid = 0;
  {
    auto space = FakeSpace::Start();
    ASSERT_TRUE(space.ok()) << space.error().Message();
    pid = space->Pid();
    ASSERT_GT(pid, 0);
  }
  EXPECT_NE(::kill(pid, 0), 0);  // reaped: the PID names no process of ours any more
}

}  // namespace
}  // namespace tavrin::testsupport
