/*
 * Runs a scripted HTTP/1.1 server on the loopback address, with one accept thread and one thread
 * per connection. The constructor binds, listens and starts acceptLoop, which hands each accepted
 * socket to serve; that picks the transport and runs serveConnection. There a loop reads a
 * request, records it, lets the handler answer through a Reply and uses the reply's final state to
 * decide whether the connection carries on. mu_ covers the recorded requests and the closing of
 * connection sockets. Stop ends the accept thread first, then shuts the sockets down to wake their
 * threads, and joins them.
 */
#include "support/local_http_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <stdexcept>

namespace tavrin::testsupport {
namespace {

// Request heads larger than this are refused; tests never come near it.
constexpr size_t kMaxHead = 1 << 20;

// Folds ASCII letters only, so the result does not depend on the locale.
bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// The result points into the caller's text and must not outlive it; a text of blanks alone gives
// an empty view.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

const char* reason(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 204:
      return "No Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 307:
      return "Temporary Redirect";
    case 400:
      return "Bad Request";
    case 404:
      return "Not Found";
    case 500:
      return "Internal Server Error";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    default:
      // Clients go by the number, so a status outside the table still makes a well-formed status
      // line.
      return "Status";
  }
}

bool hasField(const Fields& fields, std::string_view name) {
  for (const auto& f : fields) {
    if (equalFold(f.first, name)) return true;
  }
  return false;
}

// Plain TCP: the accepted socket itself.
class TcpTransport : public Transport {
 public:
  // Borrows the descriptor; serve closes it after the transport is gone.
  explicit TcpTransport(int fd) : fd_(fd) {}
  ssize_t Read(char* buf, size_t size) override {
    for (;;) {
      ssize_t n = ::recv(fd_, buf, size, 0);
      // A signal is no reason to drop the connection, so the call is repeated. Zero (the peer's
      // end) and other errors go to the caller.
      if (n < 0 && errno == EINTR) continue;
      return n;
    }
  }
  ssize_t Write(const char* data, size_t size) override {
    for (;;) {
      // MSG_NOSIGNAL turns a write to a closed connection into an error return; otherwise SIGPIPE
      // would by default end the whole test process.
      ssize_t n = ::send(fd_, data, size, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      return n;
    }
  }
  int Fd() const override { return fd_; }

 private:
  int fd_;
};

// Reads from one connection with a buffer that may hold the next request.
class Reader {
 public:
  explicit Reader(Transport& conn) : conn_(conn) {}

  bool empty() const { return buf_.empty(); }

  // Reads until buf_ holds at least n bytes; false at end or error.
  bool fill(size_t n) {
    char tmp[16384];
    // One read may bring more than n bytes. The surplus stays in buf_ for the next call, even if
    // it already belongs to the next request.
    while (buf_.size() < n) {
      ssize_t got = conn_.Read(tmp, sizeof tmp);
      if (got <= 0) return false;
      buf_.append(tmp, static_cast<size_t>(got));
    }
    return true;
  }

  // One line ending in CRLF (or LF), without it.
  std::optional<std::string> line() {
    for (;;) {
      size_t lf = buf_.find('\n');
      if (lf != std::string::npos) {
        std::string l = buf_.substr(0, lf);
        buf_.erase(0, lf + 1);
        if (!l.empty() && l.back() == '\r') l.pop_back();
        return l;
      }
      // Asking for one byte more than is buffered means one successful read of whatever arrives,
      // then a new search. The size check stops a line that never ends.
      if (buf_.size() > kMaxHead || !fill(buf_.size() + 1)) return std::nullopt;
    }
  }

  // All or nothing: if the connection ends before n bytes have come, the caller gets no partial
  // data.
  std::optional<std::string> take(size_t n) {
    if (!fill(n)) return std::nullopt;
    std::string out = buf_.substr(0, n);
    buf_.erase(0, n);
    return out;
  }

 private:
  Transport& conn_;
  std::string buf_;
};

bool sendRaw(Transport& conn, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = conn.Write(data.data(), data.size());
    // Write may take only part of the data, hence the loop. A result of zero counts as failure
    // too, since retrying it could spin forever.
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Waits until the client closes its side (or resets, or the server shuts the
// socket down) or timeoutMs passes; true when it has gone. Bytes the client
// sends meanwhile (a pipelined request) stay unread.
bool waitGone(int fd, int timeoutMs) {
  // POLLIN is not requested, so arriving data does not end the wait. POLLHUP, POLLERR and POLLNVAL
  // are reported without being asked for.
  pollfd p{fd, POLLRDHUP, 0};
  for (;;) {
    int n = ::poll(&p, 1, timeoutMs);
    if (n < 0 && errno == EINTR) continue;
    return n > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0;
  }
}

// Reads one request head and body; nullopt when the connection ends first.
std::optional<RecordedRequest> readRequest(Reader& in, Transport& conn) {
  std::optional<std::string> first;
  do {
    first = in.line();
    if (!first) return std::nullopt;
  } while (first->empty());  // tolerate blank lines between requests
  RecordedRequest req;
  size_t sp1 = first->find(' ');
  size_t sp2 = first->rfind(' ');
  // The line is split at its first and last space: "GET /a HTTP/1.1" gives "GET" and "/a". A line
  // with fewer than two spaces is refused, and the version is not looked at.
  if (sp1 == std::string::npos || sp2 == sp1) return std::nullopt;
  req.method = first->substr(0, sp1);
  req.target = first->substr(sp1 + 1, sp2 - sp1 - 1);
  // line() bounds a single line only; this sum bounds the head as a whole.
  size_t headBytes = first->size();
  for (;;) {
    auto l = in.line();
    if (!l) return std::nullopt;
    if (l->empty()) break;
    headBytes += l->size();
    if (headBytes > kMaxHead) return std::nullopt;
    size_t colon = l->find(':');
    // A header line without a colon is skipped and the request goes on.
    if (colon == std::string::npos) continue;
    req.headers.emplace_back(l->substr(0, colon),
                             std::string(trim(std::string_view(*l).substr(colon + 1))));
  }
  if (equalFold(req.Header("Expect"), "100-continue")) {
    // This must go out before the body is read: the client may hold the body back until it
    // arrives, and both sides would wait.
    if (!sendRaw(conn, "HTTP/1.1 100 Continue\r\n\r\n")) return std::nullopt;
  }
  // Chunked framing wins over a Content-Length in the same request. With neither, the body stays
  // empty and no more is read.
  if (equalFold(req.Header("Transfer-Encoding"), "chunked")) {
    for (;;) {
      auto sizeLine = in.line();
      if (!sizeLine) return std::nullopt;
      // The number ends at the first character that is not a hex digit, so "1a;x=y" gives 26 and
      // the chunk extension is ignored.
      size_t size = std::strtoul(sizeLine->c_str(), nullptr, 16);
      if (size == 0) {
        // Trailers up to the blank line.
        for (;;) {
          auto t = in.line();
          if (!t) return std::nullopt;
          if (t->empty()) break;
        }
        break;
      }
      auto data = in.take(size);
      // The extra line() consumes the line end after the chunk data, which is not part of the
      // body.
      if (!data || !in.line()) return std::nullopt;
      req.body += *data;
    }
  } else if (req.HasHeader("Content-Length")) {
    size_t len = std::strtoul(req.Header("Content-Length").c_str(), nullptr, 10);
    auto body = in.take(len);
    if (!body) return std::nullopt;
    req.body = std::move(*body);
  }
  return req;
}

}  // namespace

// Returns the first match, ignoring case. A missing header and an empty one both give "", so
// HasHeader is needed to tell them apart.
std::string RecordedRequest::Header(std::string_view name) const {
  for (const auto& f : headers) {
    if (equalFold(f.first, name)) return f.second;
  }
  return "";
}

bool RecordedRequest::HasHeader(std::string_view name) const { return hasField(headers, name); }

// A failed write sets broken_ for good: later calls send nothing, and serveConnection ends the
// connection once the handler returns.
bool Reply::sendAll(std::string_view data) {
  if (broken_ || state_ == State::kCut) return false;
  if (!sendRaw(conn_, data)) broken_ = true;
  return !broken_;
}

bool Reply::Idle(std::chrono::milliseconds d) {
  if (broken_ || state_ == State::kCut) return false;
  // A negative duration is raised to zero, because poll would take a negative timeout as waiting
  // without end.
  if (waitGone(conn_.Fd(), static_cast<int>(std::max<int64_t>(0, d.count())))) broken_ = true;
  return !broken_;
}

// Polls without waiting. It is also true after Cut, or once an earlier write has failed.
bool Reply::ClientGone() { return !Idle(std::chrono::milliseconds(0)); }

// framing holds complete header lines with their CRLF, or nothing. closeAfter_ is read here, so
// CloseAfter has an effect on the head only when called before the reply begins.
void Reply::writeHead(int status, const Fields& headers, const std::string& framing) {
  std::string head = "HTTP/1.1 " + std::to_string(status) + " " + reason(status) + "\r\n";
  for (const auto& [name, value] : headers) head += name + ": " + value + "\r\n";
  head += framing;
  if (closeAfter_) head += "Connection: close\r\n";
  head += "\r\n";
  sendAll(head);
}

void Reply::Send(int status, std::string_view body, const Fields& headers) {
  // A reply can begin only once; a second Send or Begin call is ignored.
  if (state_ != State::kNone) return;
  std::string framing;
  // Framing headers given by the caller replace the computed length. The body is still sent as it
  // stands, so with a chunked Transfer-Encoding it must already be in chunks.
  if (!hasField(headers, "Content-Length") && !hasField(headers, "Transfer-Encoding")) {
    framing = "Content-Length: " + std::to_string(body.size()) + "\r\n";
  }
  writeHead(status, headers, framing);
  sendAll(body);
  state_ = State::kDone;
}

void Reply::BeginChunked(int status, const Fields& headers) {
  if (state_ != State::kNone) return;
  writeHead(status, headers, "Transfer-Encoding: chunked\r\n");
  state_ = State::kChunked;
}

void Reply::BeginFixed(int status, size_t contentLength, const Fields& headers) {
  if (state_ != State::kNone) return;
  // The length is only announced; nothing compares it with what Write sends later.
  writeHead(status, headers, "Content-Length: " + std::to_string(contentLength) + "\r\n");
  state_ = State::kFixed;
}

bool Reply::Write(std::string_view piece) {
  if (state_ == State::kFixed) return sendAll(piece);
  if (state_ != State::kChunked) return false;
  if (piece.empty()) return !broken_;  // an empty chunk would end the body
  char size[32];
  // The size line is in hex: a piece of 26 bytes starts with "1a". Size, data and line end are
  // joined and sent by one sendAll.
  std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
  std::string chunk = size;
  chunk.append(piece);
  chunk += "\r\n";
  return sendAll(chunk);
}

void Reply::End() {
  // The zero-size chunk ends a chunked body. A fixed body needs no end mark, but the move to kDone
  // tells serveConnection that it may keep the connection.
  if (state_ == State::kChunked) sendAll("0\r\n\r\n");
  if (state_ == State::kChunked || state_ == State::kFixed) state_ = State::kDone;
}

// Shuts the socket down in both directions without closing it. The descriptor stays taken until
// serve closes it, so its number cannot pass to another connection meanwhile.
void Reply::Cut() {
  if (state_ == State::kCut) return;
  ::shutdown(conn_.Fd(), SHUT_RDWR);
  state_ = State::kCut;
}

LocalHttpServer::LocalHttpServer(Handler handler, ServerOptions options)
    : handler_(std::move(handler)), options_(std::move(options)) {
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listenFd_ < 0) throw std::runtime_error("socket: " + std::string(std::strerror(errno)));
  int one = 1;
  ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // With port 0 the kernel picks a free port, and getsockname below reads back which one it was.
  addr.sin_port = htons(options_.port);
  socklen_t len = sizeof addr;
  if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listenFd_, 128) != 0 ||
      ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    // The message is taken before close, which may change errno. The destructor does not run when
    // a constructor throws, so the socket is closed by hand.
    std::string err = std::strerror(errno);
    ::close(listenFd_);
    throw std::runtime_error("listen on 127.0.0.1: " + err);
  }
  port_ = ntohs(addr.sin_port);
  // Started last, since the thread uses listenFd_ at once.
  acceptThread_ = std::thread([this] { acceptLoop(); });
}

LocalHttpServer::~LocalHttpServer() { Stop(); }

std::string LocalHttpServer::Url(std::string_view target) const {
  return "http://" + HostPort() + std::string(target);
}

std::string LocalHttpServer::HostPort() const { return "127.0.0.1:" + std::to_string(port_); }

std::vector<RecordedRequest> LocalHttpServer::Requests() const {
  // The copy is made under the lock, so the caller gets a snapshot that connection threads cannot
  // change.
  std::lock_guard lock(mu_);
  return requests_;
}

size_t LocalHttpServer::RequestCount() const {
  std::lock_guard lock(mu_);
  return requests_.size();
}

void LocalHttpServer::acceptLoop() {
  for (;;) {
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      // stopping_ is checked before errno because the shutdown in Stop is what makes accept4 fail.
      if (stopping_) return;
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::lock_guard lock(mu_);
    // Stop may have begun after accept4 returned; a connection that slipped in is closed here and
    // gets no thread.
    if (stopping_) {
      ::close(fd);
      return;
    }
    reapFinished();
    size_t number = ++connections_;
    // The new thread keeps a reference to this element, so conns_ must be a container whose
    // elements stay in place while others are added or erased.
    Conn& c = conns_.emplace_back();
    // Set before the thread starts, because serve reads it without the lock.
    c.fd = fd;
    c.thread = std::thread([this, &c, number] { serve(&c, number); });
  }
}

// A long-running server (the fake Space's executable) would otherwise keep a
// finished thread per connection it ever had.
void LocalHttpServer::reapFinished() {
  // Needs mu_ held by the caller, as acceptLoop does. A negative fd marks a connection whose
  // thread is done.
  for (auto it = conns_.begin(); it != conns_.end();) {
    if (it->fd >= 0) {
      ++it;
      continue;
    }
    // Its thread has closed the socket under mu_ and does nothing after that.
    if (it->thread.joinable()) it->thread.join();
    it = conns_.erase(it);
  }
}

void LocalHttpServer::serve(Conn* conn, size_t number) {
  int fd = conn->fd;
  std::unique_ptr<Transport> transport =
      options_.wrap ? options_.wrap(fd) : std::make_unique<TcpTransport>(fd);
  // When wrap returns null the connection is closed without a request being read.
  if (transport != nullptr) serveConnection(*transport, number);
  std::lock_guard lock(mu_);
  // The transport goes first, while its descriptor is still open. Closing and setting fd to -1
  // under one lock keeps Stop from shutting down a number that has been reused.
  transport.reset();
  ::close(fd);
  conn->fd = -1;
}

void LocalHttpServer::serveConnection(Transport& conn, size_t number) {
  Reader in(conn);
  for (;;) {
    // The wait applies only with an empty buffer: a pipelined request already read into it would
    // not make the socket readable again. A timeout of zero means no limit.
    if (options_.keepAliveTimeout.count() > 0 && in.empty()) {
      pollfd p{conn.Fd(), POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(options_.keepAliveTimeout.count())) == 0) break;
    }
    auto req = readRequest(in, conn);
    if (!req) break;
    // Requests on one connection share this number, so a test can tell whether a connection was
    // reused.
    req->connection = number;
    {
      std::lock_guard lock(mu_);
      // Recorded before the handler runs, so a test can see the request while its handler is still
      // waiting.
      requests_.push_back(*req);
    }
    Reply reply(conn);
    if (equalFold(req->Header("Connection"), "close")) reply.CloseAfter();
    handler_(*req, reply);
    // The final state decides what is left to do: an unanswered request gets a 500, and an open
    // chunked body is ended for the handler.
    if (reply.state_ == Reply::State::kNone) {
      reply.Send(500, "no reply scripted\n");
    } else if (reply.state_ == Reply::State::kChunked) {
      reply.End();
    } else if (reply.state_ == Reply::State::kFixed) {
      break;  // the body may be short: the connection cannot carry on
    }
    if (reply.state_ == Reply::State::kCut || reply.broken_ || reply.closeAfter_) break;
  }
}

void LocalHttpServer::Stop() {
  // Only the first call does the work, so the destructor may follow an explicit Stop.
  if (stopping_.exchange(true)) return;
  ::shutdown(listenFd_, SHUT_RDWR);
  // Joined before the listening socket is closed, so accept4 can never run on a number that has
  // been given out again.
  if (acceptThread_.joinable()) acceptThread_.join();
  ::close(listenFd_);
  {
    // The lock is released before the joins below, because each serve needs mu_ to finish and
    // joining under it would deadlock.
    std::lock_guard lock(mu_);
    for (auto& c : conns_) {
      if (c.fd >= 0) ::shutdown(c.fd, SHUT_RDWR);
    }
  }
  // conns_ no longer grows: the accept thread has ended.
  for (auto& c : conns_) {
    // This waits for running handlers too; shutting the socket down does not wake a handler that
    // waits on something else.
    if (c.thread.joinable()) c.thread.join();
  }
}

// Binds to port 0 to have the kernel choose, then releases the port. Nothing holds it afterwards,
// so a caller should use it soon.
uint16_t UnusedPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

}  // namespace tavrin::testsupport
