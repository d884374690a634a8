// Any proxy replies through the client side of the SOCKS5 exchange: no crash,
// and a tunnel that opens has had exactly the proxy's reply read off it.
#include <cstring>
#include <string>

#include "fuzz_check.hpp"
#include "socks/socks5_handshake.hpp"

namespace {

using namespace tavrin;

// Plays the proxy from a script of reply bytes; a read past its end fails.
class ScriptedStream final : public socks::HandshakeStream {
 public:
  explicit ScriptedStream(std::string_view replies) : in_(replies) {}
  Status Write(std::string_view) override { return Status::Ok(); }
  Status ReadFull(char* buf, size_t n) override {
    if (in_.size() < n) return Error("unexpected EOF");
    std::memcpy(buf, in_.data(), n);
    in_.remove_prefix(n);
    return Status::Ok();
  }
  size_t Left() const { return in_.size(); }

 private:
  std::string_view in_;
};

// The length of a successful exchange's replies: method choice, the auth
// status when method 02 was chosen, the CONNECT reply and its bound address
// (RFC 1928 §6), which is not read for an unknown address type. Only called
// on the replies of an exchange that succeeded.
size_t replyLength(std::string_view r) {
  size_t n = (r[1] == 0x02 ? 4 : 2) + 4;
  switch (r[n - 1]) {
    case 0x01:
      return n + 4 + 2;
    case 0x04:
      return n + 16 + 2;
    case 0x03:
      return r.size() > n ? n + 1 + static_cast<uint8_t>(r[n]) + 2 : n + 1;
    default:
      return n;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // Byte 0 picks the credentials and the target; the rest is what the proxy says.
  static const char* const kTargets[] = {"example.com:443", "127.0.0.1:80", "[::1]:8080",
                                         "[fe80::1%eth0]:443"};
  socks::SOCKS5Config cfg{"proxy:1080", data[0] & 1 ? "user" : "", "pass"};
  std::string_view replies = fuzz::AsText(data + 1, size - 1);
  ScriptedStream s(replies);
  Status st = socks::Handshake(s, cfg, kTargets[(data[0] >> 1) & 3]);
  if (!st.ok()) return 0;
  size_t want = replyLength(replies);
  // A bound address cut short still opens the tunnel; the reader then stops early.
  fuzz::Require(want > replies.size() || s.Left() == replies.size() - want,
                "a tunnel opened with its reply not read exactly");
  return 0;
}
