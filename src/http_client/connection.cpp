#include "http_client/connection.hpp"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/ssl/error.hpp>
#include <cerrno>
#include <cstring>

#include "http_client/tls_sessions.hpp"
#include "runtime/poll_wait.hpp"
#include "runtime/tcp_dial.hpp"

namespace tavrin::http_client {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

std::string hostPort(const std::string& host, uint16_t port) {
  std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  return h + ":" + std::to_string(port);
}

// A failed lookup as Asio's resolver words it (its translation of
// getaddrinfo's codes), so that the error reads as it always has.
boost::system::error_code lookupError(const runtime::DialFailure& f) {
  namespace error = asio::error;
  switch (f.code) {
    case EAI_AGAIN:
      return error::host_not_found_try_again;
    case EAI_BADFLAGS:
      return error::invalid_argument;
    case EAI_FAIL:
      return error::no_recovery;
    case EAI_FAMILY:
      return error::address_family_not_supported;
    case EAI_MEMORY:
      return error::no_memory;
    case EAI_NONAME:
#if defined(EAI_ADDRFAMILY)
    case EAI_ADDRFAMILY:
#endif
#if defined(EAI_NODATA) && (EAI_NODATA != EAI_NONAME)
    case EAI_NODATA:
#endif
      return error::host_not_found;
    case EAI_SERVICE:
      return error::service_not_found;
    case EAI_SOCKTYPE:
      return error::socket_type_not_supported;
    default:  // EAI_SYSTEM
      return {f.sysErrno, boost::system::system_category()};
  }
}

// The verification failure OpenSSL recorded, in its own words.
std::string verifyDetail(SSL* ssl) {
  long rc = SSL_get_verify_result(ssl);
  if (rc == X509_V_OK) return "";
  return X509_verify_cert_error_string(rc);
}

// OpenSSL's records travel over the socket through this BIO: recv, and
// send with MSG_NOSIGNAL (a peer that has gone makes an error, never
// SIGPIPE), neither ever blocking. A would-block marks the BIO for a retry,
// which OpenSSL reports as WANT_READ or WANT_WRITE; the connection waits.
int socketOf(BIO* b) { return static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(b))); }

int bioWrite(BIO* b, const char* data, size_t size, size_t* written) {
  BIO_clear_retry_flags(b);
  for (;;) {
    ssize_t n = ::send(socketOf(b), data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) {
      *written = static_cast<size_t>(n);
      return 1;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) BIO_set_retry_write(b);
    return 0;
  }
}

int bioRead(BIO* b, char* data, size_t size, size_t* got) {
  BIO_clear_retry_flags(b);
  for (;;) {
    ssize_t n = ::recv(socketOf(b), data, size, MSG_DONTWAIT);
    if (n > 0) {
      *got = static_cast<size_t>(n);
      return 1;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) BIO_set_retry_read(b);
    return 0;  // the end of the stream, or an error errno names
  }
}

long bioCtrl(BIO*, int cmd, long, void*) { return cmd == BIO_CTRL_FLUSH ? 1 : 0; }

const BIO_METHOD* socketBio() {
  static const BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "tavrin socket");
    if (m == nullptr) return static_cast<BIO_METHOD*>(nullptr);
    BIO_meth_set_write_ex(m, bioWrite);
    BIO_meth_set_read_ex(m, bioRead);
    BIO_meth_set_ctrl(m, bioCtrl);
    BIO_meth_set_create(m, [](BIO* b) {
      BIO_set_init(b, 1);
      return 1;
    });
    return m;
  }();
  return method;
}

// The error a failed OpenSSL call (SSL_get_error's err) stands for, in
// Asio's terms so that callers read TLS errors as they always have.
boost::system::error_code tlsError(int err, int savedErrno) {
  namespace ssl = asio::ssl;
  if (err == SSL_ERROR_ZERO_RETURN) return asio::error::eof;
  if (err == SSL_ERROR_SYSCALL) {
    if (savedErrno != 0) return {savedErrno, boost::system::system_category()};
    return ssl::error::stream_truncated;  // the peer closed without TLS's end
  }
  unsigned long e = ERR_peek_last_error();
  if (ERR_GET_LIB(e) == ERR_LIB_SSL && ERR_GET_REASON(e) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
    return ssl::error::stream_truncated;
  }
  return {static_cast<int>(e != 0 ? e : static_cast<unsigned long>(err)),
          asio::error::get_ssl_category()};
}

// Before 3.0.14, 3.1.6, 3.2.2 and 3.3.1, SSL_free_buffers could free a
// buffer that still held part of a record (CVE-2024-4741); the library
// loaded is asked, not the headers. Its number reads 0xMNN00PP0.
bool freeBuffersIsSafe() {
  static const bool safe = [] {
    const unsigned long v = OpenSSL_version_num();
    const unsigned long major = v >> 28, minor = (v >> 20) & 0xff, patch = (v >> 4) & 0xff;
    constexpr unsigned long kFirstFixed[] = {14, 6, 2, 1};  // by 3.x minor
    if (major != 3) return major > 3;
    return minor >= 4 || patch >= kFirstFixed[minor];
  }();
  return safe;
}

}  // namespace

void ClientConn::SslFree::operator()(ssl_st* ssl) const { SSL_free(ssl); }

template <class Step>
bool ClientConn::tlsRun(Step&& step, bool beforeReadWait, boost::system::error_code& ec) {
  ec = {};
  for (;;) {
    ERR_clear_error();
    errno = 0;
    int rc = step();
    if (rc == 1) return true;
    int savedErrno = errno;
    int err = SSL_get_error(tls_.get(), rc);
    if (err == SSL_ERROR_WANT_READ) {
      // OpenSSL keeps the read buffer it set up (some 18 KiB) while the
      // record it waits for has not begun: freed here, a stream parked
      // between two events holds none (OpenSSL keeps a buffer that holds
      // part of a record).
      if (freeBuffersIsSafe()) SSL_free_buffers(tls_.get());
      if (beforeReadWait && !readsWait_) {
        ec = asio::error::would_block;  // the caller waits (WaitReadable)
        return false;
      }
      if (beforeReadWait) sock_.BeforeReadWait();
      if (!sock_.Wait(POLLIN, ec)) return false;
    } else if (err == SSL_ERROR_WANT_WRITE) {
      if (!sock_.Wait(POLLOUT, ec)) return false;
    } else {
      ec = tlsError(err, savedErrno);
      return false;
    }
  }
}

// Nothing to move is done at once: OpenSSL would call it an error.
size_t ClientConn::tlsRead(void* data, size_t size, boost::system::error_code& ec) {
  size_t got = 0;
  if (size == 0) return ec = {}, 0;
  tlsRun([&] { return SSL_read_ex(tls_.get(), data, size, &got); }, true, ec);
  return got;
}

size_t ClientConn::tlsWrite(const void* data, size_t size, boost::system::error_code& ec) {
  size_t put = 0;
  if (size == 0) return ec = {}, 0;
  // A write that has to wait is repeated with the same bytes, as OpenSSL asks.
  tlsRun([&] { return SSL_write_ex(tls_.get(), data, size, &put); }, false, ec);
  return put;
}

Status ClientConn::StartTls(asio::ssl::context& ctx, TlsSessionCache* sessions,
                            const std::string& sessionKey, const std::string& host, bool ipLiteral,
                            ClientClock::time_point deadline, const runtime::CancelToken& cancel) {
  const BIO_METHOD* method = socketBio();
  SSL* ssl = method != nullptr ? SSL_new(ctx.native_handle()) : nullptr;
  if (ssl == nullptr) return Error("TLS setup for " + host + ": out of memory", ErrorKind::kTls);
  tls_.reset(ssl);
  BIO* bio = BIO_new(method);
  if (bio == nullptr) return Error("TLS setup for " + host + ": out of memory", ErrorKind::kTls);
  BIO_set_data(bio, reinterpret_cast<void*>(static_cast<intptr_t>(NativeHandle())));
  SSL_set_bio(ssl, bio, bio);  // the SSL owns it from here
  SSL_set_connect_state(ssl);
  // SNI names the host; RFC 6066 §3 leaves addresses out of it.
  if (!ipLiteral && SSL_set_tlsext_host_name(ssl, host.c_str()) != 1) {
    return Error("TLS setup for " + host + ": cannot set the server name", ErrorKind::kTls);
  }
  // The certificate must name the host (a DNS name, or an IP address for an
  // address, RFC 6125); OpenSSL checks it with the chain, against the
  // context's CAs, and a mismatch fails the handshake.
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  int set = ipLiteral ? X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str())
                      : X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size());
  if (set != 1) return Error("TLS setup for " + host + ": bad host name", ErrorKind::kTls);
  SSL_set_verify(ssl, SSL_VERIFY_PEER, nullptr);
  if (sessions != nullptr) sessions->Attach(ssl, sessionKey);
  boost::system::error_code ec;

  sock_.SetDeadline(deadline);
  if (tlsRun([ssl] { return SSL_do_handshake(ssl); }, false, ec)) return Status::Ok();
  std::string what = "TLS handshake with " + host;
  if (cancel.Cancelled()) return Error(what + ": cancelled", ErrorKind::kCancelled);
  // A handshake this side gave up (cancelled, or out of time) says nothing
  // of the session; any other failure takes it away.
  if (ec == asio::error::timed_out) return Error(what + ": timed out", ErrorKind::kTimeout);
  TlsSessionCache::HandshakeFailed(ssl);
  std::string detail = verifyDetail(ssl);
  std::string msg = detail.empty() ? ec.message() : "certificate verify failed: " + detail;
  return Error(what + " failed: " + msg, ErrorKind::kTls);
}

bool ClientConn::LooksReusable() {
  // Its loop heard nothing of it since the last read of its last reply, and
  // that read did not stop for want of room: nothing is waiting. Not over
  // TLS, where a read takes one record and more may wait behind it in the
  // socket, with no new event to say so.
  if (!tls_ && !lastReadFilled_ &&
      runtime::QuietSinceLastWait(sock_.Registration(), NativeHandle())) {
    return true;
  }
  pollfd p{NativeHandle(), POLLIN, 0};
  // Readable means closed, reset or sent something nobody asked for.
  return ::poll(&p, 1, 0) == 0;
}

void ClientConn::Abort() { ::shutdown(NativeHandle(), SHUT_RDWR); }

Result<tcp::socket> ConnectTcp(asio::io_context& ioc, const std::string& host, uint16_t port,
                               ClientClock::time_point deadline,
                               const runtime::CancelToken& cancel) {
  using Step = runtime::DialFailure::Step;
  std::string where = hostPort(host, port);
  auto dialed = runtime::DialTcp(host, std::to_string(port), deadline, cancel);
  if (!dialed.fd.valid()) {
    const runtime::DialFailure& f = *dialed.last;
    switch (f.step) {
      case Step::kLookup:
        return Error("resolve " + host + ": " + lookupError(f).message(), ErrorKind::kConnect);
      case Step::kCancelled:
        return Error("connect to " + where + ": cancelled", ErrorKind::kCancelled);
      case Step::kTimedOut:
        return Error("connect to " + where + ": timed out", ErrorKind::kTimeout);
      case Step::kSocket:
      case Step::kConnect:
      case Step::kPoll:
        break;
    }
    return Error("connect to " + where + ": " + std::strerror(f.code), ErrorKind::kConnect);
  }
  sockaddr_storage local{};
  socklen_t len = sizeof local;
  ::getsockname(dialed.fd.get(), reinterpret_cast<sockaddr*>(&local), &len);
  boost::system::error_code ec;
  tcp::socket sock(ioc);
  sock.assign(local.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), dialed.fd.get(), ec);
  if (ec) return Error("connect to " + where + ": " + ec.message(), ErrorKind::kConnect);
  (void)dialed.fd.release();  // the socket owns it now
  sock.non_blocking(true, ec);
  int one = 1;
  ::setsockopt(sock.native_handle(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return sock;
}

}  // namespace tavrin::http_client
