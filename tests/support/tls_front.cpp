#include "support/tls_front.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace tavrin::testsupport {
namespace {

// The zeroed address asks for port 0, so the system picks a free one and getsockname reads it back
// into port.
int listenLoopback(uint16_t& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd, 128) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd);
    throw std::runtime_error("TLS front: cannot listen");
  }
  port = ntohs(addr.sin_port);
  return fd;
}

int connectLoopback(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// send may take only part of the data, so the loop goes on from where it stopped.
bool writeAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

}  // namespace

TlsFront::TlsFront(const TestCa::Leaf& leaf, uint16_t backendPort, Options options)
    : backendPort_(backendPort) {
  // OpenSSL writes to the socket with write(): a client that has gone away
  // must end the relay, not the test process.
  ::signal(SIGPIPE, SIG_IGN);
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (ctx == nullptr || SSL_CTX_use_certificate_chain_file(ctx, leaf.certFile.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx, leaf.keyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
    SSL_CTX_free(ctx);
    throw std::runtime_error("TLS front: cannot load the certificate");
  }
  ctx_ = ctx;
  if (options.tls12) SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION);
  if (!options.resumes) {
    SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET);
    SSL_CTX_set_num_tickets(ctx, 0);
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  }
  SSL_CTX_set_client_hello_cb(
      ctx,
      [](SSL* ssl, int*, void* arg) {
        const unsigned char* ext = nullptr;
        size_t len = 0;
        bool psk = SSL_client_hello_get0_ext(ssl, TLSEXT_TYPE_psk, &ext, &len) == 1;
        bool ticket =
            SSL_client_hello_get0_ext(ssl, TLSEXT_TYPE_session_ticket, &ext, &len) == 1 && len > 0;
        if (psk || ticket) ++static_cast<TlsFront*>(arg)->offered_;
        return SSL_CLIENT_HELLO_SUCCESS;
      },
      this);
  listenFd_ = listenLoopback(port_);
  acceptThread_ = std::thread([this] { acceptLoop(); });
}

TlsFront::~TlsFront() {
  Stop();
  SSL_CTX_free(static_cast<SSL_CTX*>(ctx_));
}

void TlsFront::Stop() {
  // Only the first call does the work, so the destructor may follow an explicit Stop.
  if (stopping_.exchange(true)) return;
  ::shutdown(listenFd_, SHUT_RDWR);
  acceptThread_.join();
  ::close(listenFd_);
  // The threads are joined without the lock because relay takes mu_ on its way out. Swapping a
  // list leaves its nodes in place, so the Conn pointers held by the threads stay valid.
  std::list<Conn> conns;
  {
    std::lock_guard lock(mu_);
    for (auto& c : conns_) {
      if (c.fd >= 0) ::shutdown(c.fd, SHUT_RDWR);
    }
    conns.swap(conns_);
  }
  for (auto& c : conns) c.thread.join();
}

void TlsFront::acceptLoop() {
  for (;;) {
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (stopping_) return;
      continue;
    }
    std::lock_guard lock(mu_);
    if (stopping_) {
      ::close(fd);
      return;
    }
    Conn& c = conns_.emplace_back();
    c.fd = fd;
    c.thread = std::thread([this, conn = &c] { relay(conn); });
  }
}

void TlsFront::relay(Conn* conn) {
  int fd = conn->fd;
  SSL* ssl = SSL_new(static_cast<SSL_CTX*>(ctx_));
  SSL_set_fd(ssl, fd);
  int backend = -1;
  if (SSL_accept(ssl) == 1) {
    ++handshakes_;
    if (SSL_session_reused(ssl) == 1) ++resumed_;
    backend = connectLoopback(backendPort_);
  }
  char buf[16384];
  while (backend >= 0) {
    if (SSL_pending(ssl) == 0) {
      pollfd p[2] = {{fd, POLLIN, 0}, {backend, POLLIN, 0}};
      if (::poll(p, 2, -1) <= 0) break;
      if (p[1].revents != 0) {
        ssize_t n = ::read(backend, buf, sizeof buf);
        if (n <= 0 || SSL_write(ssl, buf, static_cast<int>(n)) <= 0) break;
        continue;
      }
    }
    int n = SSL_read(ssl, buf, sizeof buf);
    if (n <= 0 || !writeAll(backend, buf, static_cast<size_t>(n))) break;
  }
  if (backend >= 0) ::close(backend);
  SSL_free(ssl);
  ERR_clear_error();
  std::lock_guard lock(mu_);
  ::close(fd);
  conn->fd = -1;
}

}  // namespace tavrin::testsupport
