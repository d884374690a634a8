// The HTTP/1.1 server's listener and acceptor: Boost.Beast's parser over
// blocking sockets, one thread per connection, keep-alive. Its pieces:
// client_stream.hpp (the connection's socket), http_request_reader.hpp
// (parsing a request), http_response_writer.hpp (framing the answer) and
// http_connection.hpp (the keep-alive loop and its policy).
//
// Every request of a connection runs on that connection's thread; any number
// of connections are served at once. The server sets no read, write or idle
// time limit, so a long streamed answer is never cut off.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "platform/error.hpp"
#include "platform/router.hpp"

namespace tavrin::platform {

class HttpServer {
 public:
  // Binds and listens on host and port. The empty host means all local
  // addresses (dual-stack "[::]", or "0.0.0.0" where IPv6 is unavailable);
  // port 0 lets the system choose. Errors read like Go's: "listen tcp:
  // address -1: invalid port", "listen tcp :8080: bind: address already in use".
  static Result<HttpServer> Listen(std::string_view host, int64_t port);

  HttpServer(HttpServer&&) noexcept;
  HttpServer& operator=(HttpServer&&) noexcept;
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;
  // Closes the listener, shuts down every open connection and waits until
  // each connection's thread has finished its handler.
  ~HttpServer();

  // The port listened on (the chosen one when Listen was given 0).
  uint16_t Port() const;

  // Accepts connections and serves them with a copy of router until the
  // listener fails or Shutdown is called ("http: Server closed"); returns the
  // error. Connections accepted so far run on after Serve returns.
  Status Serve(const Router& router);

  // Makes a running or later Serve return; safe from any thread.
  void Shutdown();

 private:
  struct Impl;
  explicit HttpServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Serves a router on a thread of its own from Start until destruction; for
// tests and tools that need a live server in-process.
class BackgroundServer {
 public:
  static Result<BackgroundServer> Start(std::string_view host, int64_t port, Router router);

  BackgroundServer(BackgroundServer&&) noexcept;
  BackgroundServer& operator=(BackgroundServer&&) noexcept;
  // Stops accepting, then destroys the server (see ~HttpServer).
  ~BackgroundServer();

  uint16_t Port() const;

 private:
  struct State;
  explicit BackgroundServer(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace tavrin::platform
