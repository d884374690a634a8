// Chats over several fake Spaces: the first healthy one answers, a Space that
// refused for now or failed all its attempts is set aside for its
// Retry-After or the cooldown, and comes back once that has passed.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <vector>

#include "api/json.hpp"
#include "support/fake_space.hpp"
#include "support/recording_sink.hpp"
#include "upstream/qwen_service.hpp"
#include "upstream/space_pool.hpp"

namespace tavrin::upstream {
namespace {

using namespace std::chrono_literals;
using testsupport::FakeSpace;
using testsupport::RecordingSink;

constexpr auto kCooldown = 60s;

class FailoverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::vector<std::string> endpoints;
    for (int i = 0; i < 3; ++i) {
      auto s = FakeSpace::Start();
      ASSERT_TRUE(s.ok()) << s.error().Message();
      spaces_.push_back(std::move(s).value());
      endpoints.push_back(spaces_.back().BaseUrl());
    }
    svc_ = NewQwenService(endpoints[0], "", "", true);
    svc_->sleep = [](std::chrono::milliseconds, const runtime::CancelToken&) {};
    pool_ = std::make_shared<SpacePool>(endpoints, kCooldown, [this] { return now_; });
    svc_->spaces = pool_;
  }

  void script(size_t i, std::string_view json) { ASSERT_TRUE(spaces_[i].Script(json).ok()); }

  // Join requests each Space received since the last call.
  std::vector<size_t> joins() {
    std::vector<size_t> out;
    for (size_t i = 0; i < spaces_.size(); ++i) {
      size_t n = 0;
      for (const auto& r : spaces_[i].RecordedRequests()) n += r.method == "POST" ? 1 : 0;
      out.push_back(n - seen_[i]);
      seen_[i] = n;
    }
    return out;
  }

  // The body of the last join Space i received.
  std::string lastJoinBody(size_t i) {
    std::string body;
    for (const auto& r : spaces_[i].RecordedRequests()) {
      if (r.method == "POST") body = r.body;
    }
    return body;
  }

  Status chat(RecordingSink& sink, bool stream) {
    auto req = api::DecodeChatCompletionRequest(
        stream ? R"({"stream":true,"messages":[{"role":"user","content":"hi"}]})"
               : R"({"messages":[{"role":"user","content":"hi"}]})");
    EXPECT_TRUE(req.ok());
    return svc_->Chat({}, std::move(*req), sink);
  }

  std::vector<std::string> events(bool stream) {
    RecordingSink sink;
    Status st = chat(sink, stream);
    EXPECT_TRUE(st.ok()) << st.error().Message();
    return sink.events;
  }

  std::vector<FakeSpace> spaces_;
  std::shared_ptr<QwenService> svc_;
  std::shared_ptr<SpacePool> pool_;
  SpacePool::Clock::time_point now_ = SpacePool::Clock::now();
  size_t seen_[3] = {0, 0, 0};
};

TEST_F(FailoverTest, ARefusalMovesTheChatOnAndSetsTheSpaceAsideUntilItsTime) {
  for (bool stream : {false, true}) {
    SCOPED_TRACE(stream ? "streamed" : "whole");
    pool_ = std::make_shared<SpacePool>(
        std::vector<std::string>{spaces_[0].BaseUrl(), spaces_[1].BaseUrl(), spaces_[2].BaseUrl()},
        kCooldown, [this] { return now_; });
    svc_->spaces = pool_;
    joins();
    // The first Space is out of GPU quota for 9:48; the second answers.
    script(0, R"({"steps":[{"error":"You have exceeded your GPU quota (60s requested vs. 56s )"
              R"(left). retry in 0:09:48"}]})");
    script(1, R"({"pieces":["from two"]})");
    script(2, R"({"pieces":["from three"]})");
    // The answer opens once, although two Spaces were asked.
    std::vector<std::string> want = {"open", "c:from two", "finish:stop"};
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(events(stream), want);
    std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("Space " + spaces_[0].BaseUrl() + " set aside for 588s: "),
              std::string::npos)
        << log;
    EXPECT_EQ(joins(), (std::vector<size_t>{1, 1, 0}));
    // The answer had opened, but said nothing: the next Space gets the whole join.
    EXPECT_NE(lastJoinBody(0).find("hi"), std::string::npos);
    EXPECT_EQ(lastJoinBody(1), lastJoinBody(0));
    auto st = pool_->Statuses();
    EXPECT_FALSE(st[0].inUse);
    EXPECT_EQ(st[0].asideSeconds, 588);
    EXPECT_TRUE(st[1].inUse);

    // Set aside: the next chats go straight to the second Space, and log nothing.
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(events(stream), want);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(joins(), (std::vector<size_t>{0, 1, 0}));

    // Once its time has passed it is first again, and answers.
    now_ += 589s;
    script(0, R"({"pieces":["from one"]})");
    EXPECT_EQ(events(stream), (std::vector<std::string>{"open", "c:from one", "finish:stop"}));
    EXPECT_EQ(joins(), (std::vector<size_t>{1, 0, 0}));
    EXPECT_TRUE(pool_->Statuses()[0].inUse);
  }
}

TEST_F(FailoverTest, FailuresAndRefusalsOfTheJoinSetTheSpaceAsideForTheirTime) {
  struct Case {
    const char* name;
    const char* first;  // the first Space's script
    int64_t aside;      // seconds it is then set aside
  } cases[] = {
      {"429 with a long Retry-After", R"({"joinStatus":429,"retryAfter":"120"})", 120},
      {"429 without Retry-After: the cooldown", R"({"joinStatus":429})", 60},
      {"every attempt failed", R"({"joinStatus":502})", 60},
      {"a final status", R"({"joinStatus":404})", 60},
      {"quota without a time: the cooldown", R"({"steps":[{"error":"ZeroGPU quota exceeded"}]})",
       60},
      {"queue full", R"({"steps":[{"error":"Queue is full"}]})", 60},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    now_ += 1000s;  // everything set aside before is back
    joins();
    script(0, c.first);
    script(1, R"({"pieces":["ok"]})");
    EXPECT_EQ(events(true), (std::vector<std::string>{"open", "c:ok", "finish:stop"}));
    EXPECT_EQ(pool_->Statuses()[0].asideSeconds, c.aside);
    EXPECT_EQ(joins()[1], 1u);
  }
}

TEST_F(FailoverTest, WhenEverySpaceRefusesTheLastOnesRefusalIsTheAnswer) {
  for (size_t i = 0; i < 3; ++i) {
    script(i, R"({"steps":[{"error":"ZeroGPU quota exceeded, retry in 0:00:30"}]})");
  }
  // Whole: the answer ends as a rate limit with its time.
  RecordingSink sink;
  ASSERT_TRUE(chat(sink, false).ok());
  ASSERT_EQ(sink.events.size(), 2u);
  EXPECT_EQ(sink.events[1],
            "error:rate_limited:gradio upstream error: \"ZeroGPU quota exceeded, "
            "retry in 0:00:30\"");
  EXPECT_EQ(joins(), (std::vector<size_t>{1, 1, 1}));

  // All set aside: a chat still asks the one that comes back first, not none.
  now_ += 10s;
  script(0, R"({"pieces":["late"]})");
  EXPECT_EQ(events(true), (std::vector<std::string>{"open", "c:late", "finish:stop"}));
  EXPECT_EQ(joins(), (std::vector<size_t>{1, 0, 0}));

  // Joins failing everywhere: the last Space's error, before the answer began.
  now_ += 1000s;
  for (size_t i = 0; i < 3; ++i) script(i, R"({"joinStatus":502})");
  RecordingSink failed;
  Status st = chat(failed, true);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Kind(), ErrorKind::kHttpStatus);
  EXPECT_TRUE(failed.events.empty());
}

TEST_F(FailoverTest, AStreamThatSentTextNeverMoves) {
  script(0, R"({"steps":[{"text":"half"},{"error":"ZeroGPU quota exceeded"}]})");
  script(1, R"({"pieces":["other"]})");
  EXPECT_EQ(events(true), (std::vector<std::string>{
                              "open", "c:half",
                              "error:rate_limited:the Space reported an error: ZeroGPU quota "
                              "exceeded"}));
  EXPECT_EQ(joins(), (std::vector<size_t>{1, 0, 0}));
  // A failure of the Space's own after the answer began ends it there too.
  script(0, R"({"steps":[{"error":"out of memory"}]})");
  EXPECT_EQ(events(true),
            (std::vector<std::string>{"open",
                                      "error:remote:the Space reported an error: out of "
                                      "memory"}));
  EXPECT_EQ(joins(), (std::vector<size_t>{1, 0, 0}));
}

TEST_F(FailoverTest, ASpaceWhoseApiNoLongerMatchesIsLeftOut) {
  script(1, R"({"pieces":["two"]})");
  pool_->ApiChecked(0, SpaceApi::kNoLongerMatches, "the Space has no /chat_response endpoint");
  EXPECT_EQ(events(false), (std::vector<std::string>{"open", "c:two", "finish:stop"}));
  EXPECT_EQ(joins(), (std::vector<size_t>{0, 1, 0}));
  for (size_t i = 1; i < 3; ++i) {
    pool_->ApiChecked(i, SpaceApi::kNoLongerMatches, "the Space has no /chat_response endpoint");
  }
  RecordingSink sink;
  Status st = chat(sink, true);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Message(),
            "the Space's API no longer matches: the Space has no /chat_response endpoint");
  EXPECT_EQ(joins(), (std::vector<size_t>{0, 0, 0}));
  // Matching again: back in use.
  pool_->ApiChecked(0, SpaceApi::kMatches, "");
  script(0, R"({"pieces":["one"]})");
  EXPECT_EQ(events(true), (std::vector<std::string>{"open", "c:one", "finish:stop"}));
}

TEST(SpaceLabel, DropsCredentialsAndQuery) {
  EXPECT_EQ(SpaceLabel("https://u:p@x.hf.space/a?token=1"), "https://x.hf.space/a");
  EXPECT_EQ(SpaceLabel("http://127.0.0.1:7860"), "http://127.0.0.1:7860");
  EXPECT_EQ(SpaceLabel("https://x.hf.space#frag"), "https://x.hf.space");
}

}  // namespace
}  // namespace tavrin::upstream
