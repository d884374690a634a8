// The exchange over a stream that fails at a chosen step, for the write
// failures a real proxy cannot easily cause.
#include "socks/socks5_handshake.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace tavrin::socks {
namespace {

// Serves incoming bytes and records outgoing ones; operation number failAt
// (counting writes and reads from 0) fails with "injected".
class FailingStream final : public HandshakeStream {
 public:
  FailingStream(std::string incoming, int failAt) : in_(std::move(incoming)), failAt_(failAt) {}
  Status Write(std::string_view bytes) override {
    if (op_++ == failAt_) return Error("injected");
    out += bytes;
    return Status::Ok();
  }
  Status ReadFull(char* buf, size_t n) override {
    if (op_++ == failAt_) return Error("injected");
    if (in_.size() < n) return Error("unexpected EOF");
    std::memcpy(buf, in_.data(), n);
    in_.erase(0, n);
    return Status::Ok();
  }
  std::string out;

 private:
  std::string in_;
  int failAt_;
  int op_ = 0;
};

TEST(Handshake, EveryStepFailsWithItsOwnMessage) {
  const SOCKS5Config cfg{"proxy:1080", "user", "pass"};
  // Method 02, auth status 00, CONNECT reply with an IPv4 bound address.
  const std::string replies{
      "\x05\x02"
      "\x01\x00"
      "\x05\x00\x00\x01\x7f\x00\x00\x01\x04\x38",
      14};
  const char* want[] = {
      "failed to write socks5 greeting: injected",
      "failed to read socks5 greeting response: injected",
      "failed to send socks5 authentication: injected",
      "failed to read socks5 auth response: injected",
      "failed to send socks5 connect request: injected",
      "failed to read socks5 connect response: injected",
      nullptr,  // reading the bound address: its failure is not reported
      nullptr,  // no seventh operation: success
  };
  for (int failAt = 0; failAt < static_cast<int>(std::size(want)); ++failAt) {
    SCOPED_TRACE(failAt);
    FailingStream s(replies, failAt);
    Status st = Handshake(s, cfg, "example.com:443");
    if (want[failAt] == nullptr) {
      EXPECT_TRUE(st.ok()) << st.error().Message();
      continue;
    }
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().Message(), want[failAt]);
    ASSERT_NE(st.error().Cause(), nullptr);  // the cause stays attached
    EXPECT_EQ(st.error().Cause()->Message(), "injected");
  }
}

}  // namespace
}  // namespace tavrin::socks
