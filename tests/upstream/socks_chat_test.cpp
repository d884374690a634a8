// A chat through a real SOCKS5 server (microsocks) to the fake Space.
#include <gtest/gtest.h>

#include "support/fake_space.hpp"
#include "support/microsocks.hpp"
#include "support/recording_sink.hpp"
#include "upstream/qwen_service.hpp"

namespace tavrin::upstream {
namespace {

using testsupport::FakeSpace;
using testsupport::Microsocks;
using testsupport::RecordingSink;

class SocksChatTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!Microsocks::Installed()) GTEST_SKIP() << Microsocks::kPath << " is not installed";
    auto s = FakeSpace::Start();
    ASSERT_TRUE(s.ok()) << s.error().Message();
    space_.emplace(std::move(s).value());
    // A host name, so the proxy (not tavrin) must resolve it.
    endpoint_ = "http://localhost:" + std::to_string(space_->Port());
  }

  Status chat(const std::string& proxyURL, RecordingSink& sink) {
    auto svc = NewQwenService(endpoint_, "", proxyURL, true);
    svc->sleep = [](std::chrono::milliseconds, const runtime::CancelToken&) {};
    auto req = api::DecodeChatCompletionRequest(
        R"({"stream":true,"messages":[{"role":"user","content":"through the proxy"}]})");
    return svc->Chat(api::RequestSettings{}, std::move(*req), sink);
  }

  // Optional because the server comes from Start() in SetUp; it stays empty when the test is
  // skipped.
  std::optional<FakeSpace> space_;
  std::string endpoint_;
};

TEST_F(SocksChatTest, AnswersArriveWithAndWithoutCredentials) {
  Microsocks open;
  Microsocks locked({"-u", "user", "-P", "secret"});
  ASSERT_TRUE(open.Ready() && locked.Ready());
  for (const std::string& proxy :
       {"socks5://" + open.Address(), "socks5h://user:secret@" + locked.Address()}) {
    // A fresh sink each round, since the exact comparison below would also see the first proxy's
    // events.
    RecordingSink sink;
    Status st = chat(proxy, sink);
    ASSERT_TRUE(st.ok()) << proxy << ": " << st.error().Message();
    EXPECT_EQ(sink.events,
              (std::vector<std::string>{"open", "c:Echo:", "c: through the proxy", "finish:stop"}));
  }
}

TEST_F(SocksChatTest, ProxyErrorsReachTheCaller) {
  Microsocks locked({"-u", "user", "-P", "secret"});
  ASSERT_TRUE(locked.Ready());
  RecordingSink sink;
  Status st = chat("socks5://user:wrong@" + locked.Address(), sink);
  ASSERT_FALSE(st.ok());
  // The match stops at "0x", so the test does not depend on which status byte the proxy returns.
  EXPECT_NE(st.error().Message().find(
                "upstream join error: request failed after 5 retries: socks5 authentication "
                "failed with status 0x"),
            std::string::npos)
      << st.error().Message();
  EXPECT_EQ(st.error().Message().find("wrong"), std::string::npos) << "no password in errors";
  EXPECT_EQ(st.error().Kind(), ErrorKind::kConnect);
  // Not even "open" may be recorded: a failed handshake must surface only through the returned
  // Status.
  EXPECT_TRUE(sink.events.empty());
}

}  // namespace
}  // namespace tavrin::upstream
