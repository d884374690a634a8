// A small scriptable HTTP/1.1 server for tests. It listens on 127.0.0.1 with
// a port of the system's choosing, serves every connection on a thread of its
// own with keep-alive, records every request and hands each one to a handler
// that the test writes:
//
//   LocalHttpServer server([](const RecordedRequest& req, Reply& reply) {
//     if (req.target == "/busy") return reply.Send(503, "busy");
//     reply.BeginChunked(200, {{"Content-Type", "text/event-stream"}});
//     reply.Write("data: 1\n\n");   // reaches the client at once
//     reply.Cut();                 // the connection drops mid-body
//   });
//   client.Get(server.Url("/busy"));
//   EXPECT_EQ(server.Connections(), 1u);
//
// The handler runs on the connection's thread and may block (sleep, wait on a
// latch) between writes; handlers of different connections run at the same
// time, so whatever they share must be thread-safe. Stop() (or the
// destructor) closes the listener and every connection and joins all threads;
// a handler still blocked must be released by the test first (a handler that
// waits with Reply::Idle is released by Stop itself).
//
// Each accepted socket is read and written through a Transport: plain TCP
// unless ServerOptions::wrap puts another layer (TLS with a test CA) over it.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace tavrin::testsupport {

// The byte stream of one accepted connection. Read and Write behave like
// recv and send (a count, 0 at the end of the stream, -1 on error); Fd is the
// socket below, which the server polls and shuts down.
class Transport {
 public:
  virtual ~Transport() = default;
  virtual ssize_t Read(char* buf, size_t size) = 0;
  virtual ssize_t Write(const char* data, size_t size) = 0;
  virtual int Fd() const = 0;
};

// Makes the Transport of a freshly accepted socket (which it does not own);
// nullptr drops the connection (a failed TLS handshake, for example).
using TransportFactory = std::function<std::unique_ptr<Transport>(int fd)>;

struct ServerOptions {
  uint16_t port = 0;  // on 127.0.0.1; 0: a port of the system's choosing
  // Plain TCP when empty.
  TransportFactory wrap;
  // A connection idle this long between requests is closed by the server,
  // as uvicorn (5 s) and Node (5 s) do; zero keeps it open until the client
  // closes it.
  std::chrono::milliseconds keepAliveTimeout{0};
};

using Fields = std::vector<std::pair<std::string, std::string>>;

// One request as the server received it.
struct RecordedRequest {
  std::string method;
  std::string target;     // as sent: path and query
  Fields headers;         // in order, names as sent
  std::string body;       // Content-Length or chunked bodies, decoded
  size_t connection = 0;  // which accepted connection carried it, from 1

  // The first value of the header name (ASCII letter case ignored), or "".
  std::string Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
};

// The answer to one request. Use either Send, or Begin*/Write/End; Cut may
// come at any time. A handler that writes nothing gets "500 no reply scripted".
class Reply {
 public:
  // A whole answer with a Content-Length (unless headers bring their own
  // Content-Length or Transfer-Encoding, which are then sent as given).
  void Send(int status, std::string_view body, const Fields& headers = {});
  // Starts a chunked answer; each Write is one chunk, sent at once.
  void BeginChunked(int status, const Fields& headers = {});
  // Starts an answer announcing contentLength; Writes send raw body bytes
  // (a Cut before contentLength bytes leaves the body short).
  void BeginFixed(int status, size_t contentLength, const Fields& headers = {});
  // Sends bytes of a begun answer; false once the client has gone away.
  bool Write(std::string_view piece);
  // Ends a chunked answer (done by itself when the handler returns).
  void End();
  // Drops the connection at once, before or in the middle of an answer.
  void Cut();
  // Closes the connection after this answer instead of keeping it alive.
  void CloseAfter() { closeAfter_ = true; }

  // Waits for d, or less when the client closes its side of the connection
  // (or the server stops) first; false once the client is gone. A handler
  // that holds a connection open waits with this, so it notices a client
  // that left and never outlives Stop.
  bool Idle(std::chrono::milliseconds d);
  // True when the client has closed or reset the connection, or a write to
  // it failed.
  bool ClientGone();

 private:
  friend class LocalHttpServer;
  enum class State { kNone, kChunked, kFixed, kDone, kCut };
  explicit Reply(Transport& conn) : conn_(conn) {}
  bool sendAll(std::string_view data);
  void writeHead(int status, const Fields& headers, const std::string& framing);

  Transport& conn_;
  State state_ = State::kNone;
  bool closeAfter_ = false;
  bool broken_ = false;
};

using Handler = std::function<void(const RecordedRequest&, Reply&)>;

class LocalHttpServer {
 public:
  // Starts listening and accepting at once.
  explicit LocalHttpServer(Handler handler, ServerOptions options = {});
  ~LocalHttpServer();
  LocalHttpServer(const LocalHttpServer&) = delete;
  LocalHttpServer& operator=(const LocalHttpServer&) = delete;

  uint16_t Port() const { return port_; }
  // "http://127.0.0.1:<port>" followed by target.
  std::string Url(std::string_view target = "/") const;
  // "127.0.0.1:<port>".
  std::string HostPort() const;

  // Connections accepted so far.
  size_t Connections() const { return connections_.load(); }
  // Every request received so far, in order of arrival.
  std::vector<RecordedRequest> Requests() const;
  size_t RequestCount() const;

  // Closes the listener and all connections and joins every thread. Idempotent.
  void Stop();

 private:
  struct Conn {
    int fd = -1;  // closed (and set to -1) by its own thread, under mu_
    std::thread thread;
  };
  void acceptLoop();
  void serve(Conn* conn, size_t number);
  void serveConnection(Transport& conn, size_t number);
  void reapFinished();  // under mu_

  Handler handler_;
  ServerOptions options_;
  int listenFd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<size_t> connections_{0};
  std::thread acceptThread_;
  mutable std::mutex mu_;
  std::list<Conn> conns_;
  std::vector<RecordedRequest> requests_;
};

// A port on 127.0.0.1 with nothing listening (bound, then closed at once), for
// tests of refused connections.
uint16_t UnusedPort();

}  // namespace tavrin::testsupport
