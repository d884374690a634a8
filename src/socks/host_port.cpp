#include "socks/host_port.hpp"

namespace tavrin::socks {
namespace {

Error addrError(std::string_view addr, std::string_view why) {
  return Error("address " + std::string(addr) + ": " + std::string(why));
}

}  // namespace

Result<HostPort> SplitHostPort(std::string_view hostport) {
  size_t colon = hostport.rfind(':');
  if (colon == std::string_view::npos) return addrError(hostport, "missing port in address");

  std::string_view host;
  size_t noOpenFrom = 0, noCloseFrom = 0;  // where a stray bracket may no longer appear
  if (hostport.front() == '[') {
    size_t end = hostport.find(']');
    if (end == std::string_view::npos) return addrError(hostport, "missing ']' in address");
    if (end + 1 == hostport.size()) return addrError(hostport, "missing port in address");
    if (end + 1 != colon) {
      // "]" is followed by something other than the last ":".
      return addrError(hostport, hostport[end + 1] == ':' ? "too many colons in address"
                                                          : "missing port in address");
    }
    host = hostport.substr(1, end - 1);
    noOpenFrom = 1;
    noCloseFrom = end + 1;
  } else {
    host = hostport.substr(0, colon);
    if (host.find(':') != std::string_view::npos) {
      return addrError(hostport, "too many colons in address");
    }
  }
  if (hostport.find('[', noOpenFrom) != std::string_view::npos) {
    return addrError(hostport, "unexpected '[' in address");
  }
  if (hostport.find(']', noCloseFrom) != std::string_view::npos) {
    return addrError(hostport, "unexpected ']' in address");
  }
  return HostPort{std::string(host), std::string(hostport.substr(colon + 1))};
}

std::string JoinHostPort(std::string_view host, uint16_t port) {
  std::string out;
  if (host.find(':') != std::string_view::npos) {
    out.append("[").append(host).append("]");
  } else {
    out.append(host);
  }
  return out + ":" + std::to_string(port);
}

}  // namespace tavrin::socks
