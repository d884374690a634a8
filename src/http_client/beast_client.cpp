#include "http_client/beast_client.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <exception>
#include <utility>

#include "base/http_fields.hpp"
#include "base/text.hpp"
#include "http_client/gzip_reader.hpp"
#include "http_client/tls.hpp"
#include "http_client/url.hpp"
#include "runtime/fiber.hpp"

namespace tavrin::http_client {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using Clock = ClientClock;
using boost::system::error_code;

namespace {

// The room the reads of a reply body are given: at first enough for a
// stream's small events, doubled each time a read fills it, up to the most
// Beast's parser asks of one read (64 KiB: receiving 100 KiB events in
// 16 KiB reads costs 1.8 times the CPU of 64 KiB reads, bench/stream_drain).
// A stream that waits for its next event gives the room back and takes the
// room it had again when bytes come: a held stream holds no read buffer, a
// long reply takes few reads.
constexpr size_t kFirstReadRoom = 2 * 1024;
constexpr size_t kMostReadRoom = 64 * 1024;
// The reply's status line and headers together; the Space's are far smaller,
// and a peer that sends more is not one we talk to.
constexpr uint32_t kHeaderLimit = 64 * 1024;
// Bodies up to this size go out in the same write as the request head.
constexpr size_t kJoinedBody = 64 * 1024;

// A header name must be an HTTP token and a value must not hold CR, LF or NUL:
// anything else would let a header value smuggle extra header lines upstream.
bool validHeaderValue(std::string_view value) {
  return std::none_of(value.begin(), value.end(),
                      [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
}

bool isRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

bool closedError(const error_code& ec) {
  return ec == asio::error::eof || ec == asio::error::connection_reset ||
         ec == asio::error::broken_pipe || ec == asio::error::connection_aborted ||
         ec == asio::error::not_connected || ec == asio::error::shut_down ||
         ec == http::error::end_of_stream || ec == http::error::partial_message ||
         ec == asio::ssl::error::stream_truncated;
}

// The error of a read or write that failed in phase ("waiting for the reply",
// "reading the body", ...). Out of line: its text takes no room in the
// frames that wait while a body is read.
[[gnu::noinline]] Error ioError(const error_code& ec, bool cancelled, std::string_view phase) {
  std::string p(phase);
  if (cancelled) return Error(p + ": cancelled", ErrorKind::kCancelled);
  if (ec == asio::error::timed_out) return Error(p + ": timed out", ErrorKind::kTimeout);
  if (closedError(ec)) {
    return Error(p + ": connection closed by the server (" + ec.message() + ")",
                 ErrorKind::kClosed);
  }
  if (ec.category() == error_code(http::error::end_of_stream).category()) {
    return Error(p + ": malformed reply: " + ec.message(), ErrorKind::kProtocol);
  }
  if (ec.category() == asio::error::get_ssl_category() ||
      ec.category() == asio::ssl::error::get_stream_category()) {
    return Error(p + ": TLS: " + ec.message(), ErrorKind::kTls);
  }
  return Error(p + ": " + ec.message(), ErrorKind::kClosed);
}

// A reply body that the parser hands on as it reads it, straight out of the
// connection's buffer and without a copy, to a callback that gives false to
// stop reading.
struct HandedOnBody {
  // value_type and reader are the names Beast's Body concept asks for.
  struct value_type {  // NOLINT(readability-identifier-naming)
    bool (*call)(void*, std::string_view) = nullptr;
    void* target = nullptr;
    bool stopped = false;  // the callback asked to stop

    template <class F>
    void To(F& f) {
      target = &f;
      call = [](void* t, std::string_view piece) { return (*static_cast<F*>(t))(piece); };
    }
  };

  class reader {  // NOLINT(readability-identifier-naming)
   public:
    template <bool isRequest, class Fields>
    reader(http::header<isRequest, Fields>&, value_type& body) : body_(body) {}

    void init(const boost::optional<std::uint64_t>&, error_code& ec) { ec = {}; }

    template <class ConstBuffers>
    size_t put(const ConstBuffers& buffers, error_code& ec) {
      ec = {};
      size_t used = 0;
      for (auto b : boost::beast::buffers_range_ref(buffers)) {
        used += b.size();
        std::string_view piece(static_cast<const char*>(b.data()), b.size());
        if (!piece.empty() && body_.call != nullptr && !body_.call(body_.target, piece)) {
          body_.stopped = true;
          ec = asio::error::operation_aborted;  // ends the read at once
          break;
        }
      }
      return used;
    }

    void finish(error_code& ec) { ec = {}; }

   private:
    value_type& body_;
  };
};

using Parser = http::response_parser<HandedOnBody>;

// Reads the body behind p's headers, handing each piece to deliver, which
// gives false to stop reading. The error (or none) that ended it.
template <class Deliver>
error_code readBody(ClientConn& conn, Parser& p, Deliver& deliver) {
  // The parser reads as much as its buffer has room for; without room made
  // here a buffer that the body pieces keep emptying stays at 512 bytes.
  auto& buffer = conn.Buffer();
  size_t room = std::max(buffer.capacity(), kFirstReadRoom);
  buffer.reserve(room);
  auto& body = p.get().body();
  body.To(deliver);
  conn.SetReadsWait(false);
  error_code ec;
  while (!p.is_done()) {
    // A server that keeps sending (a burst of events, a long reply) is read
    // in turns with the other connections of the loop.
    runtime::GiveTurn();
    http::read_some(conn, buffer, p, ec);
    if (body.stopped) {
      ec = {};
      break;
    }
    if (ec == asio::error::would_block) {
      // Nothing more has come: while the stream waits, its buffer holds only
      // what the parser has not taken (part of a chunk's size line, at most).
      buffer.shrink_to_fit();
      if (!conn.WaitReadable(ec)) break;
      buffer.reserve(room);
      continue;
    }
    if (ec) break;
    if (conn.LastReadFilled() && room < kMostReadRoom) {
      room = std::min(2 * room, kMostReadRoom);
      buffer.reserve(room);
    }
  }
  conn.SetReadsWait(true);
  // A connection kept for the next exchange holds no read room either.
  buffer.shrink_to_fit();
  return ec;
}

}  // namespace

// Where one hop of an exchange goes and what it sends.
struct BeastClient::Target {
  ClientUrl url;
  std::string key;  // the pool's key: origin, and the dial hook
  std::string method;
  const ClientRequest* req = nullptr;  // headers and body
  bool sendBody = true;                // false once a redirect turned it into a GET
  bool sendCredentials = true;         // false once a redirect left the first origin
};

// The end of one hop: a final reply, or a redirect to follow.
struct BeastClient::Hop {
  std::optional<ClientResponse> response;
  int redirectStatus = 0;
  std::string location;
};

// The connection of one attempt, and whether the pool gave it.
struct BeastClient::Lease {
  std::unique_ptr<ClientConn> conn;
  bool reused = false;
};

// The reply of one attempt as it is read: its final headers, then its body.
struct BeastClient::Reply : Parser {};

BeastClient::BeastClient(BeastClientOptions options)
    : options_(std::move(options)),
      ioc_(std::make_unique<asio::io_context>()),
      pool_(ConnectionPool::Options{options_.maxIdle, options_.idleTimeout, options_.now}) {}

Result<asio::ssl::context*> BeastClient::tlsContext() {
  std::call_once(tlsOnce_, [this] {
    auto ctx = NewClientTlsContext(options_.caInfo);
    if (ctx) {
      tls_ = std::move(*ctx);
    } else {
      tlsError_ = ctx.error();
    }
  });
  if (!tls_) return *tlsError_;
  return tls_.get();
}

// The pool's connections hold sockets of ioc_, so they go first.
BeastClient::~BeastClient() = default;

Result<std::unique_ptr<ClientConn>> BeastClient::connect(const Target& t,
                                                         Clock::time_point deadline,
                                                         const runtime::CancelToken& cancel) {
  Clock::time_point connectBy = std::min(deadline, Clock::now() + options_.connectTimeout);
  std::optional<tcp::socket> sock;
  if (options_.dial) {
    Result<base::UniqueFd> fd = Error("dial: not run");
    try {
      fd = options_.dial(t.url.host, t.url.port, connectBy);
    } catch (const std::exception& e) {
      fd = Error(std::string("dial: ") + e.what(), ErrorKind::kConnect);
    } catch (...) {
      fd = Error("dial: unknown exception", ErrorKind::kConnect);
    }
    if (!fd) {
      // The hook's text stays as it is; a dial failure is a connect failure.
      const Error& e = fd.error();
      return e.Kind() == ErrorKind::kOther ? e.WithKind(ErrorKind::kConnect) : e;
    }
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    if (::getsockname(fd->get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      return Error("dial: the hook gave no socket", ErrorKind::kConnect);
    }
    error_code ec;
    sock.emplace(*ioc_);
    sock->assign(addr.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), fd->get(), ec);
    if (ec) return Error("dial: " + ec.message(), ErrorKind::kConnect);
    fd->release();
    sock->non_blocking(true, ec);
    sock->set_option(tcp::no_delay(true), ec);
  } else {
    auto s = ConnectTcp(*ioc_, t.url.host, t.url.port, connectBy, cancel);
    if (!s) return std::move(s).error();
    sock.emplace(std::move(*s));
  }
  auto conn = std::make_unique<ClientConn>(std::move(*sock));
  if (t.url.Tls()) {
    auto tls = tlsContext();
    if (!tls) return std::move(tls).error();
    runtime::CancelCallback onCancel(cancel, [c = conn.get()] { c->Abort(); });
    Clock::time_point tlsBy = std::min(deadline, Clock::now() + options_.tlsTimeout);
    Status st =
        conn->StartTls(**tls, &tlsSessions_, t.key, t.url.host, t.url.ipLiteral, tlsBy, cancel);
    if (!st) return st.error();
  }
  return conn;
}

// The request head, and the body with it when it is small; body is left
// with what goes in a write of its own.
std::string BeastClient::requestHead(const Target& t, std::string_view& body) const {
  const ClientRequest& req = *t.req;
  std::string head;
  head.reserve(256 + (req.Body().size() <= kJoinedBody ? req.Body().size() : 0));
  head.append(t.method).append(" ").append(t.url.target).append(" HTTP/1.1\r\n");
  bool hasHost = false, hasEncoding = false;
  for (const auto& [name, value] : req.headers) {
    if (base::EqualFold(name, "Content-Length") || base::EqualFold(name, "Transfer-Encoding"))
      continue;
    if (!t.sendBody && base::EqualFold(name, "Content-Type")) continue;
    if (!t.sendCredentials &&
        (base::EqualFold(name, "Authorization") || base::EqualFold(name, "Cookie"))) {
      continue;
    }
    hasHost |= base::EqualFold(name, "Host");
    hasEncoding |= base::EqualFold(name, "Accept-Encoding");
    head.append(name).append(value.empty() ? ":" : ": ").append(value).append("\r\n");
  }
  if (!hasHost) head.append("Host: ").append(t.url.hostHeader).append("\r\n");
  if (options_.acceptGzip && !hasEncoding) head.append("Accept-Encoding: gzip\r\n");
  body = t.sendBody ? req.Body() : std::string_view();
  bool bodyless = t.method == "GET" || t.method == "HEAD";
  if (!bodyless || !body.empty()) {
    head.append("Content-Length: ").append(std::to_string(body.size())).append("\r\n");
  }
  head.append("\r\n");
  if (body.size() <= kJoinedBody) {
    head.append(body);
    body = {};
  }
  return head;
}

// Takes an idle connection of t's origin when reuse is allowed and the pool
// has one that still looks sound, or makes a new one.
Result<BeastClient::Lease> BeastClient::takeOrConnect(const Target& t, bool mayReuse,
                                                      Clock::time_point deadline,
                                                      const runtime::CancelToken& cancel) {
  Lease lease;
  if (mayReuse) {
    while ((lease.conn = pool_.Take(t.key)) && !lease.conn->LooksReusable()) lease.conn.reset();
    lease.reused = lease.conn != nullptr;
  }
  if (!lease.conn) {
    auto c = connect(t, deadline, cancel);
    if (!c) return std::move(c).error();
    lease.conn = std::move(*c);
  }
  return lease;
}

namespace {

// Writes the request head and the body that did not go with it, in one write.
// Out of line: the write's state takes no room in the exchange's frame.
[[gnu::noinline]] error_code sendRequest(ClientConn& conn, std::string_view head,
                                         std::string_view body) {
  error_code ec;
  std::array<asio::const_buffer, 2> out{asio::buffer(head), asio::buffer(body)};
  asio::write(conn, out, ec);
  return ec;
}

bool gzipped(const Parser::value_type& msg) {
  const std::string field(msg[http::field::content_encoding]);
  std::string_view encoding = base::TrimSpace(field);
  return base::EqualFold(encoding, "gzip") || base::EqualFold(encoding, "x-gzip");
}

}  // namespace

// Reads the final reply's headers into reply; 1xx replies before it are
// passed over. A reply to HEAD has no body to read.
error_code BeastClient::readFinalHeaders(ClientConn& conn, std::optional<Reply>& reply,
                                         bool headRequest) {
  error_code ec;
  for (;;) {
    reply.emplace();
    reply->header_limit(kHeaderLimit);
    reply->body_limit(boost::none);  // the attempt's time limit bounds a 200 body
    if (headRequest) reply->skip(true);
    http::read_header(conn, conn.Buffer(), *reply, ec);
    if (ec) return ec;
    int code = reply->get().result_int();
    if (code >= 200 || code == 101) return ec;
  }
}

// What the final headers make of the hop: a redirect to follow, or a response
// with its status (told to onHeaders) and, when not 200, its Retry-After.
BeastClient::Hop BeastClient::hopOf(const Reply& reply, const ClientHooks& hooks) {
  const auto& msg = reply.get();
  Hop hop;
  int status = msg.result_int();
  auto location = msg.find(http::field::location);
  if (isRedirect(status) && location != msg.end()) {
    hop.redirectStatus = status;
    hop.location = std::string(location->value());
    return hop;
  }
  if (hooks.onHeaders) hooks.onHeaders(status);
  ClientResponse& resp = hop.response.emplace();
  resp.status = status;
  if (status != 200) {
    // A header this long is no time: keeping it whole would let a peer fill memory.
    constexpr size_t kMaxRetryAfter = 64;
    std::string_view retryAfter = msg[http::field::retry_after];
    if (retryAfter.size() <= kMaxRetryAfter) resp.retryAfter = std::string(retryAfter);
  }
  return hop;
}

// Reads the body behind the reply's headers: a 200 body goes to onBody as it comes, an
// error body is kept in the response up to its cap, a redirect's is drained.
// True when the body was read to its end, so that the connection can go on.
bool BeastClient::deliverBody(ClientConn& conn, Reply& reply, const Target& t,
                              const ClientHooks& hooks, Hop& hop) {
  const ClientRequest& req = *t.req;
  const bool redirect = !hop.response;
  const int status = redirect ? hop.redirectStatus : hop.response->status;
  auto cancelled = [&] { return hooks.cancel.Cancelled(); };
  std::optional<GzipReader> gzip;
  if (gzipped(reply.get())) gzip.emplace();
  // The headers have told all they tell (the status, a redirect's
  // Location, Retry-After, the encoding): a stream does not keep them for
  // as long as its body lasts. The parser's own state (chunking, the
  // connection's keep-alive) is not kept in them.
  reply.get().clear();
  std::optional<Error> stop;  // what ended reading early, from our side
  bool capped = false;
  size_t drained = 0;
  size_t taken = 0;  // of a 200 body, unpacked
  // Every cap counts the bytes as unpacked; false once reading should end.
  auto keep = [&](std::string_view piece) {
    if (redirect) {
      // A redirect's own body is not handed on; it is read (to keep the
      // connection) only up to the error body's cap.
      drained += piece.size();
      if (drained > options_.maxErrorBody) capped = true;
      return !capped;
    }
    if (status == 200) {
      taken += piece.size();
      if (req.maxBody != 0 && taken > req.maxBody) {
        stop = Error("the reply's body is larger than " + std::to_string(req.maxBody) + " bytes" +
                         (gzip ? " unpacked" : ""),
                     ErrorKind::kTooLarge);
        return false;
      }
      if (hooks.onBody) hooks.onBody(piece);
      // A reader that has heard enough (a cap of its own) cancels: what
      // is still packed is left alone.
      if (hooks.cancel.Cancelled()) {
        stop = ioError({}, true, "reading the body");
        return false;
      }
      return true;
    }
    std::string& kept = hop.response->body;
    size_t room = options_.maxErrorBody - kept.size();
    if (piece.size() > room) capped = true;
    kept.append(piece.substr(0, room));
    return !capped;
  };
  auto deliver = [&](std::string_view piece) {
    try {
      if (gzip) {
        Status st = gzip->Feed(piece, keep);
        if (!st) stop = st.error();
      } else {
        keep(piece);
      }
    } catch (const std::exception& e) {
      stop = Error(std::string("reading the reply body: ") + e.what());
    } catch (...) {
      stop = Error("reading the reply body: unknown exception");
    }
    // Enough for the error text: stop rather than drain the rest.
    if (capped) return false;
    return !stop.has_value();
  };
  // A 200 body's reader hears when it has all that has come (the pieces
  // of one read, the events of one burst) before the next wait.
  bool tellCaughtUp = status == 200 && !redirect && hooks.onCaughtUp;
  if (tellCaughtUp) conn.SetBeforeReadWait(&hooks.onCaughtUp);
  error_code ec = readBody(conn, reply, deliver);
  if (tellCaughtUp) conn.SetBeforeReadWait(nullptr);

  if (status == 200 && !redirect) {
    if (stop) {
      hop.response->bodyError = *stop;
    } else if (ec) {
      hop.response->bodyError = ioError(ec, cancelled(), "reading the body");
    }
  }
  // A read error on any other body is ignored: what was read counts.
  return !ec && reply.is_done() && !stop && !capped;
}

Result<BeastClient::Hop> BeastClient::exchange(const Target& t, Clock::time_point deadline,
                                               const ClientHooks& hooks) {
  std::string_view body;
  std::string head = requestHead(t, body);
  auto cancelled = [&] { return hooks.cancel.Cancelled(); };

  // A pooled connection may have been closed by the server just as it was
  // taken: when one fails before any byte of the reply, the request goes
  // once more, over a new connection.
  ConnectionPool::Busy busy(pool_);
  for (int attempt = 0;; ++attempt) {
    auto lease = takeOrConnect(t, attempt == 0, deadline, hooks.cancel);
    if (!lease) return std::move(lease).error();
    ClientConn& conn = *lease->conn;
    // Cancellation shuts the socket down, which wakes every wait on it.
    std::optional<runtime::CancelCallback> onCancel;
    onCancel.emplace(hooks.cancel, [c = &conn] { c->Abort(); });
    conn.SetDeadline(deadline);

    error_code ec = sendRequest(conn, head, body);
    if (ec && lease->reused && !cancelled()) continue;
    if (ec) return ioError(ec, cancelled(), "sending the request");
    conn.AwaitReply();

    std::optional<Reply> reply;
    ec = readFinalHeaders(conn, reply, t.method == "HEAD");
    if (ec) {
      bool nothing = !reply->got_some() && conn.Buffer().size() == 0;
      if (lease->reused && nothing && closedError(ec) && !cancelled()) continue;
      return ioError(ec, cancelled(), "waiting for the reply");
    }

    // The request cannot go again now: a long body keeps none of it.
    std::string().swap(head);
    Hop hop = hopOf(*reply, hooks);
    bool complete = deliverBody(conn, *reply, t, hooks, hop);
    if (complete && !cancelled() && reply->keep_alive() && conn.Buffer().size() == 0) {
      onCancel.reset();  // a late cancellation must not reach a pooled connection
      pool_.Put(t.key, std::move(lease->conn));
    }
    return hop;
  }
}

// Points t at the redirect that ended hop, a reply to the URL from: the
// method and what the next hop may send follow from the redirect's code and
// whether it leaves the first origin. The URL of the next hop.
Result<std::string> BeastClient::followRedirect(Target& t, const Hop& hop, std::string_view from,
                                                const std::string& firstOrigin) {
  const ClientRequest& req = *t.req;
  auto next = ResolveReference(from, hop.location);
  if (!next) return Error(next.error().Message(), ErrorKind::kProtocol);
  auto nextUrl = ParseClientUrl(*next);
  if (!nextUrl) {
    return Error("redirect refused: " + nextUrl.error().Message(), ErrorKind::kProtocol);
  }
  // 303 asks for a GET; a POST answered 301 or 302 becomes a GET too, as
  // browsers do. 307 and 308 repeat the request as it was.
  int code = hop.redirectStatus;
  if ((code == 303 && t.method != "HEAD") || ((code == 301 || code == 302) && t.method == "POST")) {
    t.method = "GET";
    t.sendBody = false;
  }
  // Credentials are for the origin they were given for. A 307 or 308
  // would repeat the request whole at another origin: with a token, or a
  // body (which may carry keys: the Space's input list does), it is not
  // followed, as there is no way to repeat it without what it carries.
  const bool elsewhere = nextUrl->Origin() != firstOrigin;
  // Whether the hop sends what belongs to the first origin: a body, or a
  // token or cookie in its headers.
  const bool credentials =
      (t.sendBody && !req.Body().empty()) ||
      (t.sendCredentials && std::any_of(req.headers.begin(), req.headers.end(), [](const auto& h) {
         return base::EqualFold(h.first, "Authorization") || base::EqualFold(h.first, "Cookie");
       }));
  if (elsewhere && (code == 307 || code == 308) && credentials) {
    return Error("redirect refused: the server answered " + std::to_string(code) +
                     " to another origin (" + nextUrl->Origin() +
                     "), which would resend the request's credentials there",
                 ErrorKind::kInvalid);
  }
  if (elsewhere) t.sendCredentials = false;
  t.url = std::move(*nextUrl);
  return std::move(*next);
}

// A method and header fields that can go on the wire as they are.
Status BeastClient::checkRequest(const ClientRequest& req) {
  if (!base::IsToken(req.method)) {
    return Error("invalid method " + base::Quote(req.method), ErrorKind::kInvalid);
  }
  if (req.sharedBody && !req.body.empty()) {
    return Error("a request has two bodies (body and sharedBody)", ErrorKind::kInvalid);
  }
  for (const auto& [name, value] : req.headers) {
    if (!base::IsToken(name))
      return Error("invalid header field name " + base::Quote(name), ErrorKind::kInvalid);
    if (!validHeaderValue(value)) {
      return Error("invalid header field value for " + base::Quote(name), ErrorKind::kInvalid);
    }
  }
  return Status::Ok();
}

Status BeastClient::aim(const ClientRequest& req, const ClientHooks& hooks, Target& t) {
  if (auto checked = checkRequest(req); !checked) return checked.error();
  auto url = ParseClientUrl(req.url);
  if (!url) return url.error().WithKind(ErrorKind::kInvalid);
  if (hooks.cancel.Cancelled()) return Error("cancelled before the request", ErrorKind::kCancelled);
  t.url = std::move(*url);
  t.method = req.method;
  t.req = &req;
  return Status::Ok();
}

Status BeastClient::redirect(Target& t, const Hop& hop, int redirects, std::string& current,
                             std::string& firstOrigin) const {
  if (redirects >= options_.maxRedirects) {
    return Error("stopped after " + std::to_string(redirects) + " redirects", ErrorKind::kProtocol);
  }
  if (redirects == 0) firstOrigin = t.url.Origin();
  std::string_view from = redirects == 0 ? std::string_view(t.req->url) : current;
  auto next = followRedirect(t, hop, from, firstOrigin);
  if (!next) return std::move(next).error();
  current = std::move(*next);
  return Status::Ok();
}

Result<ClientResponse> BeastClient::Do(const ClientRequest& req, const ClientHooks& hooks) {
  Target t;
  if (auto aimed = aim(req, hooks, t); !aimed) return aimed.error();
  Clock::time_point deadline = Clock::now() + options_.timeout;
  std::string firstOrigin;  // set at the first redirect: a stream keeps no more copies of it
  std::string current;      // the URL of the hop, once a redirect has changed it
  for (int redirects = 0;; ++redirects) {
    t.key = t.url.Origin();
    if (options_.dial) t.key.append(" via ").append(options_.dialKey);
    auto hop = exchange(t, deadline, hooks);
    if (!hop) return std::move(hop).error();
    if (hop->response) return std::move(*hop->response);
    if (auto next = redirect(t, *hop, redirects, current, firstOrigin); !next) {
      return next.error();
    }
  }
}

}  // namespace tavrin::http_client
