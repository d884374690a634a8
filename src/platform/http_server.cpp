#include "platform/http_server.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
// GCC's -Wmaybe-uninitialized misfires on Beast's parser (an optional
// Content-Length) in sanitizer builds; the warning is GCC's, not Beast's.
#pragma GCC diagnostic push
#ifndef __clang__  // clang has no such warning
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/read.hpp>
#pragma GCC diagnostic pop
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <exception>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>

#include "platform/fd.hpp"
#include "platform/log.hpp"
#include "platform/status_text.hpp"

namespace tavrin::platform {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// Go's net/http default (DefaultMaxHeaderBytes): far above what real clients
// send, small enough that a flood of header bytes cannot exhaust memory.
constexpr uint32_t kMaxHeaderBytes = 1 << 20;
// Chat requests carry images as base64 inside the JSON body; 64 MiB leaves
// room for several large ones while bounding what one request may hold.
constexpr uint64_t kMaxBodyBytes = 64ull << 20;
// An answer up to this size is held back until the handler returns so it goes
// out whole with a Content-Length; a bigger one streams chunked instead of
// piling up in memory.
constexpr size_t kBufferBeforeChunking = 64 << 10;
// After an error answer to a request that was not read to its end, closing at
// once would turn the unread bytes into a TCP reset that can destroy the
// answer before the client reads it; like Go (rstAvoidanceDelay) the server
// drains the client's bytes for up to this long first.
constexpr auto kLingerBeforeClose = 500ms;
// Accept errors such as running out of descriptors pass once connections
// close; like Go's Serve, wait 5 ms, doubling up to 1 s, and try again.
constexpr auto kAcceptRetryMin = 5ms;
constexpr auto kAcceptRetryMax = 1000ms;

// errno texts in Go's form: strerror's wording with a small first letter.
std::string errorText(const beast::error_code& ec) {
  std::string m = ec.message();
  if (!m.empty() && m[0] >= 'A' && m[0] <= 'Z' && !(m.size() > 1 && m[1] >= 'A' && m[1] <= 'Z')) {
    m[0] = static_cast<char>(m[0] + 32);
  }
  return m;
}

// Go's net.JoinHostPort.
std::string joinHostPort(std::string_view host, int64_t port) {
  std::string h(host);
  if (h.find(':') != std::string::npos) h = "[" + h + "]";
  return h + ":" + std::to_string(port);
}

bool isTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool validFieldName(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    if (!isTokenChar(c)) return false;
  }
  return true;
}

// True when the comma-separated header value holds token, letter case aside.
bool hasToken(std::string_view value, std::string_view token) {
  while (!value.empty()) {
    size_t comma = value.find(',');
    std::string_view part = value.substr(0, comma);
    while (!part.empty() && (part.front() == ' ' || part.front() == '\t')) part.remove_prefix(1);
    while (!part.empty() && (part.back() == ' ' || part.back() == '\t')) part.remove_suffix(1);
    if (EqualFold(part, token)) return true;
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return false;
}

// The Date header value (RFC 9110 §5.6.7), independent of the C locale.
std::string httpDate() {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char out[40];
  std::snprintf(out, sizeof out, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday],
                tm.tm_mday, kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
                tm.tm_sec);
  return out;
}

bool bodyAllowedForStatus(int status) {
  return !(status >= 100 && status < 200) && status != 204 && status != 304;
}

// Beast's parser, filling a Request directly: the method as received, the
// fields in order (Beast's own field store caps a value at 64 KiB, below the
// header limit) and the body whole.
class requestParser final : public http::basic_parser<true> {
 public:
  Request& Get() { return req_; }
  int Version() const { return version_; }

 private:
  void on_request_impl(http::verb, beast::string_view method, beast::string_view target,
                       int version, beast::error_code&) override {
    req_.method = std::string(method);
    req_.target = std::string(target);
    version_ = version;
  }
  void on_response_impl(int, beast::string_view, int, beast::error_code&) override {}
  void on_field_impl(http::field, beast::string_view name, beast::string_view value,
                     beast::error_code&) override {
    if (!headerDone_) req_.headers.Add(name, value);  // trailer fields are dropped
  }
  void on_header_impl(beast::error_code&) override { headerDone_ = true; }
  void on_body_init_impl(const boost::optional<std::uint64_t>& length,
                         beast::error_code&) override {
    if (length) req_.body.reserve(static_cast<size_t>(*length));  // within the body limit
  }
  size_t on_body_impl(beast::string_view body, beast::error_code&) override {
    req_.body.append(body);
    return body.size();
  }
  void on_chunk_header_impl(std::uint64_t, beast::string_view, beast::error_code&) override {}
  size_t on_chunk_body_impl(std::uint64_t, beast::string_view body, beast::error_code&) override {
    req_.body.append(body);
    return body.size();
  }
  void on_finish_impl(beast::error_code&) override {}

  Request req_;
  int version_ = 11;
  bool headerDone_ = false;
};

// Splits the request target into path and query. An absolute-form target
// ("http://host/p?q", RFC 9112 §3.2.2) loses its scheme and authority.
void splitTarget(std::string_view target, Request& r) {
  size_t q = target.find('?');
  std::string_view path = target.substr(0, q);
  if (q != std::string_view::npos) r.query = std::string(target.substr(q + 1));
  if (!path.empty() && path[0] != '/') {
    size_t scheme = path.find("://");
    if (scheme != std::string_view::npos) {
      size_t slash = path.find('/', scheme + 3);
      path = slash == std::string_view::npos ? std::string_view() : path.substr(slash);
    }
  }
  r.path = std::string(path);
}

// Writes all of buffers; false when the peer is gone. Asio sends with
// MSG_NOSIGNAL, so a closed peer gives EPIPE instead of SIGPIPE.
template <class Buffers>
bool writeAll(tcp::socket& s, const Buffers& buffers) {
  beast::error_code ec;
  asio::write(s, buffers, ec);
  return !ec;
}

// Ends a connection whose request may not have been read to its end: the
// answer is sent, the sending side shut, and the client's remaining bytes
// drained for a while so the close does not reset the answer away.
void lingerClose(tcp::socket& s) {
  beast::error_code ec;
  s.shutdown(tcp::socket::shutdown_send, ec);
  const auto deadline = std::chrono::steady_clock::now() + kLingerBeforeClose;
  char scratch[16 * 1024];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left <= 0ms) break;
    pollfd p{s.native_handle(), POLLIN, 0};
    int n = ::poll(&p, 1, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    ssize_t got = ::recv(s.native_handle(), scratch, sizeof scratch, MSG_DONTWAIT);
    if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR)) break;
  }
  s.close(ec);
}

// Go's answer to a request it cannot take: plain text, and the connection ends.
void failRequest(tcp::socket& s, std::string_view status) {
  std::string text(status);
  std::string out = "HTTP/1.1 " + text +
                    "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " +
                    std::to_string(text.size()) + "\r\nConnection: close\r\n\r\n" + text;
  writeAll(s, asio::buffer(out));
  lingerClose(s);
}

// The ResponseWriter of one exchange on a connection.
class connWriter final : public ResponseWriter, public Flusher {
 public:
  connWriter(tcp::socket& s, bool head, int version, bool clientKeepAlive)
      : sock_(s), head_(head), version_(version), closeAfter_(!clientKeepAlive) {}

  Headers& Header() override { return headers_; }

  void WriteHeader(int status) override {
    if (status_ != 0) {
      Log("http: superfluous response.WriteHeader call");
      return;
    }
    if (status < 100 || status > 999) {
      Log("http: invalid WriteHeader code " + std::to_string(status));
      status = 500;
    }
    status_ = status;
  }

  void Write(std::string_view data) override {
    if (status_ == 0) WriteHeader(200);
    if (!bodyAllowedForStatus(status_) || failed_ || data.empty()) return;
    if (head_) {
      headBytes_ += data.size();
      return;
    }
    buf_.append(data);
    if (buf_.size() >= kBufferBeforeChunking) Flush();
  }

  Flusher* GetFlusher() override { return this; }

  void Flush() override {
    if (status_ == 0) WriteHeader(200);
    if (failed_) return;
    std::string head;
    if (!headerSent_) head = header(false);
    send(head, false);
  }

  // Ends the response: a whole answer goes out now with its Content-Length,
  // a streamed one gets its last chunk. True when the connection may serve
  // another request.
  bool Finish() {
    if (status_ == 0) WriteHeader(200);
    if (!failed_) {
      std::string head;
      if (!headerSent_) head = header(true);
      send(head, true);
    }
    return !failed_ && !closeAfter_;
  }

 private:
  // The status line and header block; whole tells whether the body is known
  // in full (Content-Length) or will stream (chunked on HTTP/1.1, else until
  // the connection closes).
  std::string header(bool whole) {
    headerSent_ = true;
    Headers h = headers_;
    h.Del("Transfer-Encoding");
    if (!bodyAllowedForStatus(status_)) {
      h.Del("Content-Length");
    } else if (head_) {
      // A HEAD answer may state the length its GET would have; without one
      // from the handler it is the length the handler wrote.
      if (whole && !h.Has("Content-Length") && headBytes_ > 0) {
        h.Set("Content-Length", std::to_string(headBytes_));
      }
    } else if (whole) {
      h.Set("Content-Length", std::to_string(buf_.size()));
    } else {
      // The server frames a streamed body itself; a length the handler
      // guessed in advance could only disagree with what it writes.
      h.Del("Content-Length");
      if (version_ >= 11) {
        chunked_ = true;
        h.Set("Transfer-Encoding", "chunked");
      } else {
        closeAfter_ = true;
      }
    }
    if (hasToken(h.Get("Connection"), "close")) closeAfter_ = true;
    if (closeAfter_) {
      h.Set("Connection", "close");
    } else if (version_ < 11) {
      h.Set("Connection", "keep-alive");
    }
    if (!h.Has("Date")) h.Set("Date", httpDate());

    std::string_view reason = StatusText(status_);
    std::string out = version_ >= 11 ? "HTTP/1.1 " : "HTTP/1.0 ";
    out += std::to_string(status_);
    out += ' ';
    out += reason.empty() ? "status code " + std::to_string(status_) : std::string(reason);
    out += "\r\n";
    for (const auto& [name, value] : h.Fields()) {
      if (!validFieldName(name)) continue;
      out += name;
      out += ": ";
      // As Go does, a line break inside a value becomes a blank, so no
      // handler can smuggle in a header of its own.
      for (char c : value) out.push_back(c == '\r' || c == '\n' ? ' ' : c);
      out += "\r\n";
    }
    out += "\r\n";
    return out;
  }

  // Puts head and the buffered body on the wire in one write; last ends a
  // chunked body.
  void send(const std::string& head, bool last) {
    std::string frame, trailer;
    if (chunked_ && !buf_.empty()) {
      char size[32];
      std::snprintf(size, sizeof size, "%zx\r\n", buf_.size());
      frame = size;
      trailer = "\r\n";
    }
    if (chunked_ && last) trailer += "0\r\n\r\n";
    if (head.empty() && buf_.empty() && trailer.empty()) return;
    std::array<asio::const_buffer, 4> buffers{asio::buffer(head), asio::buffer(frame),
                                              asio::buffer(buf_), asio::buffer(trailer)};
    if (!writeAll(sock_, buffers)) {
      failed_ = true;
      closeAfter_ = true;
    }
    buf_.clear();
  }

  tcp::socket& sock_;
  const bool head_;
  const int version_;
  Headers headers_;
  int status_ = 0;
  bool headerSent_ = false;
  bool chunked_ = false;
  bool closeAfter_;
  bool failed_ = false;
  std::string buf_;
  size_t headBytes_ = 0;
};

// Serves the requests of one connection until it closes or fails.
void serveConnection(tcp::socket& sock, const Router& router) {
  beast::error_code ec;
  sock.set_option(tcp::no_delay(true), ec);  // every flushed chunk leaves at once
  std::string remote;
  if (auto ep = sock.remote_endpoint(ec); !ec) {
    remote = joinHostPort(ep.address().to_string(), ep.port());
  }
  beast::flat_buffer buffer;
  for (;;) {
    requestParser parser;
    parser.header_limit(kMaxHeaderBytes);
    parser.body_limit(kMaxBodyBytes);

    http::read_header(sock, buffer, parser, ec);
    if (!ec && !parser.is_done()) {
      auto expect = parser.Get().headers.Get("Expect");
      if (!expect.empty()) {
        if (!EqualFold(expect, "100-continue") || parser.Version() < 11) {
          writeAll(sock, asio::buffer(std::string_view(
                             "HTTP/1.1 417 Expectation Failed\r\nContent-Length: 0\r\n"
                             "Connection: close\r\n\r\n")));
          lingerClose(sock);
          return;
        }
        // The client holds the body back until it hears this (curl waits a
        // second otherwise); the body is read at once, so say it now.
        if (!writeAll(sock, asio::buffer(std::string_view("HTTP/1.1 100 Continue\r\n\r\n")))) {
          return;
        }
      }
      http::read(sock, buffer, parser, ec);
    }
    if (ec) {
      if (ec == http::error::header_limit) {
        failRequest(sock, "431 Request Header Fields Too Large");
      } else if (ec == http::error::body_limit) {
        failRequest(sock, "413 Request Entity Too Large");
      } else if (ec.category() == http::make_error_code(http::error::bad_target).category() &&
                 ec != http::error::end_of_stream && ec != http::error::partial_message) {
        failRequest(sock, "400 Bad Request");
      }
      return;  // otherwise the client closed or the connection broke
    }
    if (parser.Version() < 10 || parser.Version() >= 20) {
      failRequest(sock, "505 HTTP Version Not Supported");
      return;
    }
    Request& req = parser.Get();
    splitTarget(req.target, req);

    connWriter w(sock, req.method == "HEAD", parser.Version(), parser.keep_alive());
    try {
      router.ServeHTTP(w, req);
    } catch (const std::exception& e) {
      Log("http: panic serving " + remote + ": " + e.what());
      return;
    } catch (...) {
      Log("http: panic serving " + remote + ": unknown exception");
      return;
    }
    if (!w.Finish()) {
      sock.shutdown(tcp::socket::shutdown_send, ec);
      return;
    }
  }
}

// What the server and its connection threads share. Each thread holds it
// until its end, so it outlives the server object if it must.
struct connectionSet {
  asio::io_context ioc;
  std::mutex mu;
  std::condition_variable finished;
  std::unordered_map<uint64_t, int> open;  // connection id -> socket, to shut on close
  uint64_t nextId = 0;
  size_t running = 0;  // connection threads not yet finished
};

void connectionThread(std::shared_ptr<connectionSet> set, std::shared_ptr<const Router> router,
                      tcp::socket sock, uint64_t id) {
  try {
    serveConnection(sock, *router);
  } catch (const std::exception& e) {
    Log(std::string("http: connection failed: ") + e.what());
  } catch (...) {
    Log("http: connection failed");
  }
  {
    // Forget the descriptor before closing it, so a shutdown by the server
    // can never hit a descriptor number that was reused meanwhile.
    std::lock_guard lock(set->mu);
    set->open.erase(id);
  }
  beast::error_code ec;
  sock.close(ec);
  std::lock_guard lock(set->mu);
  --set->running;
  set->finished.notify_all();
}

}  // namespace

struct HttpServer::Impl {
  std::shared_ptr<connectionSet> conns = std::make_shared<connectionSet>();
  tcp::acceptor acceptor{conns->ioc};
  UniqueFd wake;     // an eventfd; readable once Shutdown was called
  std::string addr;  // the local address in Go's form, for accept errors
  uint16_t port = 0;

  ~Impl() {
    beast::error_code ec;
    acceptor.close(ec);
    std::unique_lock lock(conns->mu);
    for (const auto& [id, fd] : conns->open) ::shutdown(fd, SHUT_RDWR);
    conns->finished.wait(lock, [&] { return conns->running == 0; });
  }
};

HttpServer::HttpServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
HttpServer::HttpServer(HttpServer&&) noexcept = default;
HttpServer& HttpServer::operator=(HttpServer&&) noexcept = default;
HttpServer::~HttpServer() = default;

uint16_t HttpServer::Port() const { return impl_->port; }

namespace {

// Opens, binds and listens on ep; the error reads "bind: ..." and the like.
Status listenOn(tcp::acceptor& a, const tcp::endpoint& ep, bool dualStack, int& failedErrno) {
  beast::error_code ec;
  failedErrno = 0;
  auto fail = [&](std::string_view step) {
    failedErrno = ec.value();
    Error e = Error::Wrap(step, Error(errorText(ec)));
    a.close(ec);
    return e;
  };
  a.close(ec);
  if (a.open(ep.protocol(), ec); ec) return fail("socket");
  if (dualStack && (a.set_option(asio::ip::v6_only(false), ec), ec)) return fail("setsockopt");
  // Go sets SO_REUSEADDR on listeners so a restart can bind at once while
  // old connections sit in TIME_WAIT.
  if (a.set_option(tcp::acceptor::reuse_address(true), ec); ec) return fail("setsockopt");
  if (a.bind(ep, ec); ec) return fail("bind");
  if (a.listen(asio::socket_base::max_listen_connections, ec); ec) return fail("listen");
  if (a.non_blocking(true, ec); ec) return fail("fcntl");
  return Status::Ok();
}

}  // namespace

Result<HttpServer> HttpServer::Listen(std::string_view host, int64_t port) {
  if (port < 0 || port > 65535) {
    return Error::Wrap("listen tcp", Error("address " + std::to_string(port) + ": invalid port"));
  }
  auto impl = std::make_unique<Impl>();
  impl->addr = joinHostPort(host, port);
  const std::string context = "listen tcp " + impl->addr;
  const auto p = static_cast<uint16_t>(port);

  int failedErrno = 0;
  Status st;
  try {
    if (host.empty()) {
      st = listenOn(impl->acceptor, tcp::endpoint(tcp::v6(), p), true, failedErrno);
      // Without IPv6 (no kernel support, or disabled) the dual-stack socket
      // cannot exist; all IPv4 addresses are the next best thing.
      if (!st && failedErrno != EADDRINUSE && failedErrno != EACCES) {
        st = listenOn(impl->acceptor, tcp::endpoint(tcp::v4(), p), false, failedErrno);
      }
    } else {
      beast::error_code ec;
      auto address = asio::ip::make_address(std::string(host), ec);
      if (!ec) {
        st = listenOn(impl->acceptor, tcp::endpoint(address, p), false, failedErrno);
      } else {
        tcp::resolver resolver(impl->conns->ioc);
        auto results = resolver.resolve(std::string(host), "", ec);
        if (ec || results.empty()) {
          return Error::Wrap("listen tcp", Error("lookup " + std::string(host) + ": no such host"));
        }
        // Go listens on the first IPv4 address of a name, else the first.
        tcp::endpoint chosen = results.begin()->endpoint();
        for (const auto& r : results) {
          if (r.endpoint().address().is_v4()) {
            chosen = r.endpoint();
            break;
          }
        }
        chosen.port(p);
        st = listenOn(impl->acceptor, chosen, false, failedErrno);
      }
    }
  } catch (const std::exception& e) {
    return Error::Wrap(context, Error(e.what()));
  }
  if (!st) return Error::Wrap(context, st.error());

  beast::error_code ec;
  impl->port = impl->acceptor.local_endpoint(ec).port();
  if (ec) return Error::Wrap(context, Error(errorText(ec)));
  impl->addr = joinHostPort(host.empty() ? "::" : host, impl->port);
  impl->wake.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!impl->wake.valid()) {
    return Error::Wrap(context, Error("eventfd: " + errorText({errno, beast::system_category()})));
  }
  return HttpServer(std::move(impl));
}

void HttpServer::Shutdown() {
  uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(impl_->wake.get(), &one, sizeof one);
}

Status HttpServer::Serve(const Router& router) {
  const auto routes = std::make_shared<const Router>(router);
  const auto& conns = impl_->conns;
  std::chrono::milliseconds retry{0};
  const Error closed("http: Server closed");
  for (;;) {
    pollfd fds[2] = {{impl_->acceptor.native_handle(), POLLIN, 0}, {impl_->wake.get(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return Error("poll: " + errorText({errno, beast::system_category()}));
    }
    if (fds[1].revents != 0) return closed;
    if (fds[0].revents & (POLLERR | POLLNVAL))
      return Error("accept tcp " + impl_->addr + ": listener closed");

    beast::error_code ec;
    tcp::socket sock = impl_->acceptor.accept(ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again ||
        ec == asio::error::interrupted || ec == asio::error::connection_aborted) {
      continue;
    }
    if (ec) {
      const int e = ec.value();
      const std::string text = "accept tcp " + impl_->addr + ": accept4: " + errorText(ec);
      if (e != EMFILE && e != ENFILE && e != ENOBUFS && e != ENOMEM) return Error(text);
      retry = retry == 0ms ? kAcceptRetryMin : std::min(retry * 2, kAcceptRetryMax);
      Log("http: Accept error: " + text + "; retrying in " + std::to_string(retry.count()) + "ms");
      pollfd w{impl_->wake.get(), POLLIN, 0};
      if (::poll(&w, 1, static_cast<int>(retry.count())) > 0) return closed;
      continue;
    }
    retry = 0ms;

    uint64_t id;
    {
      std::lock_guard lock(conns->mu);
      id = conns->nextId++;
      conns->open.emplace(id, sock.native_handle());
      ++conns->running;
    }
    try {
      std::thread(connectionThread, conns, routes, std::move(sock), id).detach();
    } catch (const std::exception& e) {
      Log(std::string("http: cannot start a connection thread: ") + e.what());
      std::lock_guard lock(conns->mu);
      conns->open.erase(id);
      --conns->running;
    }
  }
}

struct BackgroundServer::State {
  HttpServer server;
  std::thread thread;
};

BackgroundServer::BackgroundServer(std::unique_ptr<State> state) : state_(std::move(state)) {}
BackgroundServer::BackgroundServer(BackgroundServer&&) noexcept = default;
BackgroundServer& BackgroundServer::operator=(BackgroundServer&& o) noexcept {
  if (this != &o) {
    BackgroundServer old(std::move(*this));
    state_ = std::move(o.state_);
  }
  return *this;
}

BackgroundServer::~BackgroundServer() {
  if (!state_) return;
  state_->server.Shutdown();
  if (state_->thread.joinable()) state_->thread.join();
}

Result<BackgroundServer> BackgroundServer::Start(std::string_view host, int64_t port,
                                                 Router router) {
  auto server = HttpServer::Listen(host, port);
  if (!server) return std::move(server).error();
  auto state = std::make_unique<State>(State{std::move(server).value(), {}});
  try {
    state->thread = std::thread([s = state.get(), r = std::move(router)] {
      Status st = s->server.Serve(r);
      if (!st.error().Is("http: Server closed")) Log("http: Serve ended: " + st.error().Message());
    });
  } catch (const std::exception& e) {
    return Error(std::string("http: cannot start the server thread: ") + e.what());
  }
  return BackgroundServer(std::move(state));
}

uint16_t BackgroundServer::Port() const { return state_->server.Port(); }

}  // namespace tavrin::platform
