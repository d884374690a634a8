#include "socks/socks5_handshake.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "socks/host_port.hpp"

namespace tavrin::socks {
namespace {

// RFC 1928 §3, §4 and §6; RFC 1929 §2.
constexpr char kVersion = 0x05;
constexpr char kAuthVersion = 0x01;
constexpr uint8_t kMethodNone = 0x00;
constexpr uint8_t kMethodUserPass = 0x02;
constexpr char kCmdConnect = 0x01;
constexpr uint8_t kAtypIPv4 = 0x01;
constexpr uint8_t kAtypDomain = 0x03;
constexpr uint8_t kAtypIPv6 = 0x04;

// "0x05": a byte as 0x and two lower-case hex digits.
std::string hexByte(uint8_t b) {
  char buf[5];
  std::snprintf(buf, sizeof buf, "0x%02x", b);
  return buf;
}

Status tooLong(std::string_view what, size_t n) {
  return Error("socks5 " + std::string(what) + " too long (" + std::to_string(n) +
               " bytes, at most " + std::to_string(kMaxFieldLength) + ")");
}

// Appends a one-byte length and the bytes; the caller has checked the length.
void appendCounted(std::string& out, std::string_view field) {
  out += static_cast<char>(field.size());
  out += field;
}

Status authenticate(HandshakeStream& s, const SOCKS5Config& cfg) {
  if (cfg.Username.size() > kMaxFieldLength) return tooLong("username", cfg.Username.size());
  if (cfg.Password.size() > kMaxFieldLength) return tooLong("password", cfg.Password.size());
  std::string req(1, kAuthVersion);
  appendCounted(req, cfg.Username);
  appendCounted(req, cfg.Password);  // an empty password is PLEN 00 and nothing more
  if (Status st = s.Write(req); !st) {
    return Error::Wrap("failed to send socks5 authentication", st.error());
  }
  char reply[2];
  if (Status st = s.ReadFull(reply, 2); !st) {
    return Error::Wrap("failed to read socks5 auth response", st.error());
  }
  // reply[0] is the sub-negotiation version; proxies differ on it, so only
  // the status counts.
  if (reply[1] != 0) {
    return Error("socks5 authentication failed with status " + hexByte(reply[1]));
  }
  return Status::Ok();
}

// Appends ATYP and DST.ADDR for host (RFC 1928 §5).
Status appendAddress(std::string& out, const std::string& host) {
  in_addr v4;
  in6_addr v6;
  if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) {
    out += static_cast<char>(kAtypIPv4);
    out.append(reinterpret_cast<const char*>(&v4), 4);
  } else if (::inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
    if (IN6_IS_ADDR_V4MAPPED(&v6)) {
      out += static_cast<char>(kAtypIPv4);
      out.append(reinterpret_cast<const char*>(&v6) + 12, 4);
    } else {
      out += static_cast<char>(kAtypIPv6);
      out.append(reinterpret_cast<const char*>(&v6), 16);
    }
  } else {
    // A host name, or an IPv6 address with a zone ("fe80::1%eth0"), which
    // means nothing on the proxy's side of the wire but is passed on as written.
    if (host.size() > kMaxFieldLength) return tooLong("target host", host.size());
    out += static_cast<char>(kAtypDomain);
    appendCounted(out, host);
  }
  return Status::Ok();
}

// Parses a decimal port from 1 to 65535; service names are not looked up.
bool parsePort(std::string_view text, uint16_t& port) {
  if (text.empty()) return false;
  uint32_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<uint32_t>(c - '0');
    if (v > 65535) return false;
  }
  if (v == 0) return false;
  port = static_cast<uint16_t>(v);
  return true;
}

// Reads the bound address and port after a CONNECT reply of the given ATYP.
// They mean nothing to a client, and a proxy that closes while sending them
// has still opened the tunnel, so read failures are not reported.
void discardBoundAddress(HandshakeStream& s, uint8_t atyp) {
  char buf[2 + 255];
  size_t n = 0;
  switch (atyp) {
    case kAtypIPv4:
      n = 4 + 2;
      break;
    case kAtypIPv6:
      n = 16 + 2;
      break;
    case kAtypDomain: {
      char len = 0;
      if (!s.ReadFull(&len, 1)) len = 0;
      n = static_cast<uint8_t>(len) + 2;
      break;
    }
    default:
      return;  // unknown: its length cannot be known, so nothing is read
  }
  (void)s.ReadFull(buf, n);
}

}  // namespace

Status Handshake(HandshakeStream& s, const SOCKS5Config& cfg, std::string_view targetAddr) {
  const bool offerAuth = !cfg.Username.empty();
  std::string greeting = offerAuth ? std::string{kVersion, 2, kMethodNone, kMethodUserPass}
                                   : std::string{kVersion, 1, kMethodNone};
  if (Status st = s.Write(greeting); !st) {
    return Error::Wrap("failed to write socks5 greeting", st.error());
  }
  char choice[2];
  if (Status st = s.ReadFull(choice, 2); !st) {
    return Error::Wrap("failed to read socks5 greeting response", st.error());
  }
  if (choice[0] != kVersion) return Error("unsupported socks version: " + hexByte(choice[0]));
  switch (static_cast<uint8_t>(choice[1])) {
    case kMethodUserPass:
      if (!offerAuth) {
        return Error("socks5 proxy requires authentication, but no credentials provided");
      }
      if (Status st = authenticate(s, cfg); !st) return st;
      break;
    case kMethodNone:
      break;
    default:  // 0xff (no acceptable method) included
      return Error("socks5 proxy rejected authentication methods: " + hexByte(choice[1]));
  }

  // The target is checked only after the method negotiation, so a malformed
  // one still costs a connection to the proxy and a greeting.
  auto hp = SplitHostPort(targetAddr);
  if (!hp) {
    return Error::Wrap("invalid target address " + std::string(targetAddr), std::move(hp).error());
  }
  uint16_t port = 0;
  if (!parsePort(hp->port, port)) {
    return Error("invalid port in target address " + std::string(targetAddr));
  }
  std::string req{kVersion, kCmdConnect, 0x00};
  if (Status st = appendAddress(req, hp->host); !st) return st;
  req += static_cast<char>(port >> 8);
  req += static_cast<char>(port & 0xff);
  if (Status st = s.Write(req); !st) {
    return Error::Wrap("failed to send socks5 connect request", st.error());
  }
  // VER, REP, RSV, ATYP; only REP is checked.
  char reply[4];
  if (Status st = s.ReadFull(reply, 4); !st) {
    return Error::Wrap("failed to read socks5 connect response", st.error());
  }
  if (reply[1] != 0) {
    return Error("socks5 connect failed with reply code " + hexByte(reply[1]));
  }
  discardBoundAddress(s, static_cast<uint8_t>(reply[3]));
  return Status::Ok();
}

}  // namespace tavrin::socks
