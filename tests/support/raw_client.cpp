/*
 * Keeps received bytes in in_ and lets each reading method decide how much of them to consume.
 * Every read goes through readSome, which appends to that buffer, while parseAnswer looks at the
 * buffer from its start and says how many bytes the first answer took. Bytes beyond that answer
 * stay for the next call. Each public read fixes one deadline on entry, so a trickle of small
 * pieces cannot extend its wait.
 */
#include "support/raw_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <optional>

namespace tavrin::testsupport {
namespace {

// The largest size_t, which no count of consumed bytes can reach; 0 would not be as distinct from
// a real count.
constexpr size_t kNeedMore = static_cast<size_t>(-1);

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Adding want.size() to i, rather than subtracting it from s.size(), keeps the unsigned arithmetic
// from wrapping when want is longer than s.
bool containsFold(std::string_view s, std::string_view want) {
  for (size_t i = 0; i + want.size() <= s.size(); ++i) {
    if (equalFold(s.substr(i, want.size()), want)) return true;
  }
  return false;
}

// Parses the head (status line and fields) of raw, which ends at headEnd
// (the position of the blank line's CR LF CR LF).
void parseHead(std::string_view raw, size_t headEnd, Answer& a) {
  a.head = std::string(raw.substr(0, headEnd + 4));
  std::string_view statusLine = raw.substr(0, raw.find("\r\n"));
  size_t sp1 = statusLine.find(' ');
  a.version = std::string(statusLine.substr(0, sp1));
  // In "HTTP/1.1 200 OK" sp1 is 8, so the code is at 9 to 11 and the reason starts at 13. A line
  // that ends after the code leaves the reason empty.
  if (sp1 != std::string_view::npos && statusLine.size() >= sp1 + 4) {
    a.status = std::atoi(std::string(statusLine.substr(sp1 + 1, 3)).c_str());
    if (statusLine.size() > sp1 + 5) a.reason = std::string(statusLine.substr(sp1 + 5));
  }
  // pos stands on the CR LF before the next field. The last field's own CR LF is at headEnd, which
  // ends the loop; with no fields at all the status line ends there and the loop never runs.
  for (size_t pos = raw.find("\r\n"); pos < headEnd;) {
    size_t next = raw.find("\r\n", pos + 2);
    std::string_view line = raw.substr(pos + 2, next - pos - 2);
    size_t colon = line.find(':');
    if (colon != std::string_view::npos) {
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
        value.remove_prefix(1);
      while (!value.empty() && (value.back() == ' ' || value.back() == '\t'))
        value.remove_suffix(1);
      a.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
    }
    pos = next;
  }
}

// Parses the first answer in raw into a and gives the bytes it took, or
// kNeedMore when more must arrive first. atEnd says nothing more will: an
// unfinished answer is then given as it is, with complete false.
size_t parseAnswer(std::string_view raw, bool head, bool atEnd, Answer& a) {
  // Read passes the same Answer on every retry, so what an earlier, unfinished parse left in it
  // must go, or chunks would be appended twice.
  a = Answer();
  size_t headEnd = raw.find("\r\n\r\n");
  if (headEnd == std::string_view::npos) {
    if (!atEnd) return kNeedMore;
    return raw.size();
  }
  parseHead(raw, headEnd, a);
  size_t bodyStart = headEnd + 4;
  std::string_view rest = raw.substr(bodyStart);
  a.chunked = containsFold(a.Header("Transfer-Encoding"), "chunked");
  // Comes before any look at the framing, because these answers have no body even when their
  // fields announce one; waiting for it would last until the deadline.
  if (head || (a.status >= 100 && a.status < 200) || a.status == 204 || a.status == 304) {
    a.complete = true;
    return bodyStart;
  }
  if (a.chunked) {
    // p is the offset in rest of the next size line. For "3;x=1\r\nabc\r\n" eol is 5, the data
    // starts at 7 and p moves to 12.
    for (size_t p = 0;;) {
      size_t eol = rest.find("\r\n", p);
      if (eol == std::string_view::npos) break;
      std::string sizeText(rest.substr(p, eol - p));
      char* end = nullptr;
      size_t size = std::strtoul(sizeText.c_str(), &end, 16);
      // A size may be followed only by an extension. Anything else cannot be resynchronised, so
      // all of raw is taken at once and complete stays false.
      if (end == sizeText.c_str() || (*end != '\0' && *end != ';')) return raw.size();  // broken
      if (size == 0) {
        // Trailer fields up to the blank line.
        for (size_t q = eol + 2;;) {
          size_t next = rest.find("\r\n", q);
          if (next == std::string_view::npos) break;
          // An empty line ends the trailers; without trailers it follows the last chunk's size
          // line directly.
          if (next == q) {
            a.complete = true;
            return bodyStart + next + 2;
          }
          q = next + 2;
        }
        break;
      }
      // A chunk counts only once its closing CR LF is there too. At the end its partial data is
      // kept: "5\r\nab" needs 10 bytes and has 5, so the body gets the 2 that came.
      if (eol + 2 + size + 2 > rest.size()) {
        if (atEnd) a.body += rest.substr(eol + 2, std::min(size, rest.size() - eol - 2));
        break;
      }
      a.body += rest.substr(eol + 2, size);
      p = eol + 2 + size + 2;
    }
    return atEnd ? raw.size() : kNeedMore;
  }
  if (a.HasHeader("Content-Length")) {
    size_t length = std::strtoul(a.Header("Content-Length").c_str(), nullptr, 10);
    // Bytes past length belong to the next answer: "abcdef" with a length of 3 gives "abc" and
    // leaves "def" unconsumed.
    if (rest.size() >= length) {
      a.body = std::string(rest.substr(0, length));
      a.complete = true;
      return bodyStart + length;
    }
    if (!atEnd) return kNeedMore;
    a.body = std::string(rest);
    return raw.size();
  }
  // Neither chunked nor of a stated length: the body ends with the connection.
  if (!atEnd) return kNeedMore;
  a.body = std::string(rest);
  a.complete = true;
  return raw.size();
}

}  // namespace

std::string Answer::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (equalFold(k, name)) return v;
  }
  return "";
}

bool Answer::HasHeader(std::string_view name) const {
  return std::any_of(headers.begin(), headers.end(),
                     [&](const auto& f) { return equalFold(f.first, name); });
}

Answer ParseAnswer(std::string_view raw, bool head) {
  Answer a;
  parseAnswer(raw, head, /*atEnd=*/true, a);
  return a;
}

std::string RawRequest(std::string_view method, std::string_view target, std::string_view body,
                       std::string_view extraHeaders, bool keepAlive) {
  std::string req = std::string(method) + " " + std::string(target) +
                    " HTTP/1.1\r\nHost: localhost\r\n" +
                    (keepAlive ? "" : "Connection: close\r\n") + std::string(extraHeaders);
  // An empty POST still states a length of 0.
  if (!body.empty() || method == "POST") {
    req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  }
  req += "\r\n";
  req += body;
  return req;
}

RawClient::RawClient(uint16_t port, RawClientOptions options)
    : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)), patience_(options.patience) {
  if (!fd_.valid()) return;
  // Set before connect, since the window scale offered in the TCP handshake depends on the buffer
  // size.
  if (options.receiveBuffer > 0) {
    ::setsockopt(fd_.get(), SOL_SOCKET, SO_RCVBUF, &options.receiveBuffer,
                 sizeof options.receiveBuffer);
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  connected_ = ::connect(fd_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
}

std::chrono::steady_clock::time_point RawClient::deadline() const {
  return std::chrono::steady_clock::now() + patience_;
}

bool RawClient::Send(std::string_view bytes) {
  // Close and Abort leave connected_ true, so the descriptor is tested as well.
  while (connected_ && fd_.valid() && !bytes.empty()) {
    // send may take only part of bytes, hence the loop. MSG_NOSIGNAL turns a write to a closed
    // connection into an error instead of a SIGPIPE that would end the test process.
    ssize_t n = ::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return connected_ && fd_.valid();
}

bool RawClient::readSome(std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    // Worked out again after each interrupted call, so signals do not lengthen the wait. Less than
    // a whole millisecond left counts as none.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (!fd_.valid() || left.count() <= 0) return false;
    pollfd p{fd_.get(), POLLIN, 0};
    int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    char buf[65536];
    ssize_t n = ::recv(fd_.get(), buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    in_.append(buf, static_cast<size_t>(n));
    return true;
  }
}

bool RawClient::WaitFor(std::string_view want) {
  const auto until = deadline();
  while (in_.find(want) == std::string::npos) {
    if (!readSome(until)) return false;
  }
  return true;
}

std::string RawClient::ReadUntil(std::string_view marker) {
  const auto until = deadline();
  size_t at;
  while ((at = in_.find(marker)) == std::string::npos) {
    if (!readSome(until)) return std::exchange(in_, std::string());
  }
  std::string out = in_.substr(0, at + marker.size());
  in_.erase(0, out.size());
  return out;
}

Answer RawClient::Read(bool head) {
  const auto until = deadline();
  Answer a;
  bool atEnd = false;
  for (;;) {
    // Parsing comes before reading, so an answer already buffered is returned without touching the
    // socket.
    size_t used = parseAnswer(in_, head, atEnd, a);
    if (used != kNeedMore) {
      in_.erase(0, used);
      return a;
    }
    // The end, an error and the deadline all land here; with atEnd set the next parse never asks
    // for more, which ends the loop.
    if (!readSome(until)) atEnd = true;
  }
}

Answer RawClient::RoundTrip(std::string_view request, bool head) {
  if (!Send(request)) return Answer();
  return Read(head);
}

std::string RawClient::ReadAll() {
  const auto until = deadline();
  while (readSome(until)) {
  }
  return std::exchange(in_, std::string());
}

bool RawClient::AtEof() {
  if (!in_.empty()) return false;
  const auto until = deadline();
  if (readSome(until)) return false;
  // readSome fails alike for a closed connection and for a passed deadline; only time left on the
  // clock tells them apart.
  return std::chrono::steady_clock::now() < until;
}

void RawClient::Abort() {
  if (!fd_.valid()) return;
  // Lingering on with a time of zero makes close send a reset and discard unsent data, so it must
  // be set before the descriptor is closed.
  linger l{1, 0};
  ::setsockopt(fd_.get(), SOL_SOCKET, SO_LINGER, &l, sizeof l);
  fd_.reset();
}

Answer Exchange(uint16_t port, std::string_view request, bool head) {
  RawClient c(port);
  // The result is ignored because a server may answer and close before it has taken the whole
  // request; what it sent is still read.
  c.Send(request);
  return ParseAnswer(c.ReadAll(), head);
}

}  // namespace tavrin::testsupport
