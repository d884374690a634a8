#include "socks/socks5_dialer.hpp"

#include <utility>

#include "base/log.hpp"
#include "socks/host_port.hpp"
#include "socks/socks5_handshake.hpp"
#include "socks/socks5_url.hpp"
#include "socks/tcp_conn.hpp"

namespace tavrin::socks {
namespace {

// The connection to the proxy, every read and write bounded by one deadline.
class SocketStream final : public HandshakeStream {
 public:
  SocketStream(int fd, std::chrono::steady_clock::time_point deadline)
      : fd_(fd), deadline_(deadline) {}
  Status Write(std::string_view bytes) override { return WriteAll(fd_, bytes, deadline_); }
  Status ReadFull(char* buf, size_t n) override { return socks::ReadFull(fd_, buf, n, deadline_); }

 private:
  int fd_;
  std::chrono::steady_clock::time_point deadline_;
};

}  // namespace

Result<base::UniqueFd> DialSOCKS5(const DialContext& ctx, std::string_view proxyURL,
                                  std::string_view targetAddr) {
  std::optional<SOCKS5Config> cfg = ParseSOCKS5URL(proxyURL);
  if (!cfg) {
    auto direct = DialTCP(targetAddr, ctx.deadline);
    if (direct) SetBlocking(direct->get());
    return direct;
  }

  auto conn = DialTCP(cfg->Address, ctx.deadline);
  if (!conn) {
    return Error::Wrap("failed to connect to socks5 proxy at " + cfg->Address,
                       std::move(conn).error());
  }
  // The deadline lives only in this stream: nothing is set on the socket, so
  // nothing needs clearing on the way out.
  SocketStream stream(conn->get(), ctx.deadline != base::kNoDeadline
                                       ? ctx.deadline
                                       : std::chrono::steady_clock::now() + ctx.handshakeTimeout);
  if (Status st = Handshake(stream, *cfg, targetAddr); !st) return st.error();  // closes conn
  SetBlocking(conn->get());
  return conn;
}

std::string HideProxyAddress(std::string_view message, std::string_view proxyAddress) {
  constexpr std::string_view kHidden = "<proxy>";
  std::string out;
  out.reserve(message.size());
  while (!message.empty()) {
    if (!proxyAddress.empty() && message.substr(0, proxyAddress.size()) == proxyAddress) {
      out += kHidden;
      message.remove_prefix(proxyAddress.size());
      continue;
    }
    // "read tcp 10.0.0.2:40000->10.0.0.9:1080: i/o timeout": the pair runs
    // from the blank before it to the ": " after it.
    if (message.substr(0, 2) == "->") {
      size_t start = out.rfind(' ');
      out.erase(start == std::string::npos ? 0 : start + 1);
      out += kHidden;
      size_t end = message.find(": ");
      message.remove_prefix(end == std::string_view::npos ? message.size() : end);
      continue;
    }
    out += message.front();
    message.remove_prefix(1);
  }
  return out;
}

DialHook MakeSOCKS5DialHook(std::string proxyURL) {
  return [proxyURL = std::move(proxyURL)](
             std::string_view host, uint16_t port,
             std::chrono::steady_clock::time_point deadline) -> Result<base::UniqueFd> {
    // The same setting fails the same way on every request: not retried.
    if (std::string problem = SOCKS5SchemeProblem(proxyURL); !problem.empty()) {
      return Error(std::move(problem), ErrorKind::kInvalid);
    }
    auto conn = DialSOCKS5(DialContext{deadline}, proxyURL, JoinHostPort(host, port));
    if (conn) return conn;
    std::optional<SOCKS5Config> cfg = ParseSOCKS5URL(proxyURL);
    const Error& e = conn.error();
    std::string hidden = HideProxyAddress(e.Message(), cfg ? cfg->Address : std::string_view());
    if (hidden == e.Message()) return conn;
    base::Log("SOCKS5 dial error: " + e.Message());
    return Error(std::move(hidden), e.Kind(), e.HttpStatus());
  };
}

}  // namespace tavrin::socks
