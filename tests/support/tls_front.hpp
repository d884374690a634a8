// A TLS front for a plain test server: listens on 127.0.0.1 (port of the
// system's choosing), answers the TLS handshake with a given certificate and
// relays the decrypted bytes to 127.0.0.1:backendPort and back, one thread
// per connection. With a LocalHttpServer or FakeSpace behind it, a test gets
// the same scripted server over HTTPS:
//
//   TestCa ca;
//   LocalHttpServer backend(handler);
//   TlsFront front(ca.Issue({"localhost"}), backend.Port());
//   client.Do(get("https://localhost:" + std::to_string(front.Port()) + "/"));
//
// A client that refuses the certificate ends the handshake; the backend then
// never sees a connection. Stop() (or the destructor) closes everything and
// joins every thread. The front resumes sessions (TLS 1.3 tickets) unless
// told not to, and counts the handshakes that offered and resumed one.
#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <mutex>
#include <string>
#include <thread>

#include "support/test_ca.hpp"

namespace tavrin::testsupport {

class TlsFront {
 public:
  struct Options {
    bool resumes = true;  // false: no tickets, no session cache
    bool tls12 = false;   // at most TLS 1.2
  };
  TlsFront(const TestCa::Leaf& leaf, uint16_t backendPort) : TlsFront(leaf, backendPort, {}) {}
  TlsFront(const TestCa::Leaf& leaf, uint16_t backendPort, Options options);
  ~TlsFront();
  TlsFront(const TlsFront&) = delete;
  TlsFront& operator=(const TlsFront&) = delete;

  uint16_t Port() const { return port_; }
  // Handshakes that completed (clients that accepted the certificate).
  size_t Handshakes() const { return handshakes_.load(); }
  // Client hellos that offered a session (a TLS 1.3 pre-shared key or a
  // TLS 1.2 ticket), and completed handshakes that resumed one.
  size_t Offered() const { return offered_.load(); }
  size_t Resumed() const { return resumed_.load(); }
  void Stop();

 private:
  struct Conn {
    int fd = -1;
    std::thread thread;
  };
  void acceptLoop();
  void relay(Conn* conn);

  void* ctx_ = nullptr;  // SSL_CTX*
  uint16_t backendPort_;
  int listenFd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<size_t> handshakes_{0};
  std::atomic<size_t> offered_{0};
  std::atomic<size_t> resumed_{0};
  std::thread acceptThread_;
  std::mutex mu_;
  std::list<Conn> conns_;
};

}  // namespace tavrin::testsupport
