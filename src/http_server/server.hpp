// The HTTP/1.1 server's listener and acceptor: Boost.Beast's parser over
// sockets whose every wait is bounded, connections served on fibers over a
// few event-loop threads (fiber.hpp), keep-alive, a cap on open connections
// and a graceful drain. Its pieces: connection_stream.hpp (the connection's
// socket), request_reader.hpp (parsing a request, its time limits),
// response_writer.hpp (framing the answer) and connection.hpp (the
// keep-alive loop and its policy).
//
// Every request of a connection runs on that connection's fiber, written as
// plain blocking code whose waits park the fiber; connections are served at
// once up to the cap. A handler must wait only as fiber.hpp allows. No limit
// bounds how long an answer may take: a long streamed answer that keeps
// moving is never cut off.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "base/error.hpp"
#include "http_server/request_reader.hpp"
#include "http_server/router.hpp"

namespace tavrin::http_server {

// The stack a connection's fiber reserves (address space; pages are used as
// the code touches them, and given back while it waits): the deepest
// request, nested to the reading limit in content, tools and tool_choice at
// once, needs about 150 KiB in a debug build and 280 KiB with
// AddressSanitizer's larger frames
// (EndpointsTest.TheDeepestRequestFitsAConnectionsStack); 512 KiB leaves room
// beyond both.
inline constexpr size_t kConnectionStack = 512 << 10;
class ServerMetrics;  // http_server/server_metrics.hpp

struct ServerOptions {
  RequestLimits limits;
  ReadTimeouts timeouts;
  // How long a client may accept no byte of an answer before its connection
  // is dropped.
  std::chrono::milliseconds sendTimeout = std::chrono::seconds(60);
  // Open connections at most; 0 derives it from the descriptor limit
  // (ConnectionCapFor). Past it, the connection that has waited longest for
  // its request makes room; when every one is busy with a request, a new
  // client gets a quick 503.
  size_t maxConnections = 0;
  // Bytes of request bodies all connections may hold at once, as bodyCost
  // counts them (none: their bytes); a body that does not fit gets 503.
  uint64_t bodyBudget = 1ull << 30;
  BodyCost bodyCost;
  // The stack each connection's fiber reserves.
  size_t fiberStack = kConnectionStack;
  // The event-loop threads that run the connections' fibers; 0: one per
  // processor.
  size_t loopThreads = 0;
  // Counts connections, refusals and time limits hit; none: nothing counted.
  std::shared_ptr<ServerMetrics> metrics;
};

// The connection cap for a descriptor limit: half of what remains after a
// reserve for the process's own descriptors, since a connection busy with a
// chat holds two (the client's and the Space's).
size_t ConnectionCapFor(uint64_t descriptorLimit);

class HttpServer {
 public:
  // Binds and listens on host and port. The empty host means all local
  // addresses (dual-stack "[::]", or "0.0.0.0" where IPv6 is unavailable);
  // port 0 lets the system choose. Errors read "listen tcp: address -1:
  // invalid port", "listen tcp :8080: bind: address already in use" and so on.
  static Result<HttpServer> Listen(std::string_view host, int64_t port, ServerOptions options = {});

  HttpServer(HttpServer&&) noexcept;
  HttpServer& operator=(HttpServer&&) noexcept;
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;
  // Closes the listener, shuts down every open connection and waits until
  // each connection's fiber has finished its handler.
  ~HttpServer();

  // The port listened on (the chosen one when Listen was given 0).
  uint16_t Port() const;
  // The connection cap in force.
  size_t MaxConnections() const;

  // Accepts connections and serves them with a copy of router until the
  // listener fails, Shutdown is called or a drain begins ("http: Server
  // closed"); returns the error. Connections accepted so far run on after
  // Serve returns.
  Status Serve(const Router& router);

  // Makes a running or later Serve return; safe from any thread.
  void Shutdown();

  // Begins a graceful drain; safe from any thread, a second call does
  // nothing. Serve takes the connections already waiting to be accepted and
  // returns, the listener closes (new clients are refused by the system, so
  // a proxy tries another instance), connections waiting between requests
  // close after a short grace, and every answer from now on ends its
  // connection.
  void Drain();
  // Whether a drain has begun (a readiness check answers "not ready" then).
  bool Draining() const;
  // Waits until every connection has ended or deadline has passed; true when
  // all have ended.
  bool WaitConnections(std::chrono::steady_clock::time_point deadline);
  size_t OpenConnections() const;

 private:
  struct Impl;
  explicit HttpServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Serves a router on a thread of its own from Start until destruction; for
// tests and tools that need a live server in-process.
class BackgroundServer {
 public:
  static Result<BackgroundServer> Start(std::string_view host, int64_t port, Router router,
                                        ServerOptions options = {});

  BackgroundServer(BackgroundServer&&) noexcept;
  BackgroundServer& operator=(BackgroundServer&&) noexcept;
  // Stops accepting, then destroys the server (see ~HttpServer).
  ~BackgroundServer();

  uint16_t Port() const;
  HttpServer& Server();

 private:
  struct State;
  explicit BackgroundServer(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace tavrin::http_server
