#include "http_server/server.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>

#include "base/fd.hpp"
#include "base/log.hpp"
#include "http_server/connection.hpp"
#include "http_server/connection_stream.hpp"
#include "http_server/server_metrics.hpp"
#include "runtime/cancel.hpp"
#include "runtime/fiber.hpp"

namespace tavrin::http_server {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Accept errors such as running out of memory pass once connections close:
// wait 5 ms, doubling up to 1 s, and try again.
constexpr auto kAcceptRetryMin = 5ms;
constexpr auto kAcceptRetryMax = 1000ms;
// Descriptors kept for the process itself (log, listener, eventfds, the
// upstream client's own) before the rest is shared out among connections.
constexpr uint64_t kReservedDescriptors = 64;
// How long the accept loop, out of descriptors, waits for a connection shut
// to make room to give its descriptor back.
constexpr auto kEvictedPatience = 100ms;
// Refusals are logged at most this often, so a flood cannot flood the log.
constexpr auto kRefusalLogInterval = 10s;

constexpr std::string_view kBusyText =
    "503 Service Unavailable: too many connections; try again later\n";

// errno texts with a small first letter, as the listener's errors read.
std::string errorText(const boost::system::error_code& ec) {
  std::string m = ec.message();
  if (!m.empty() && m[0] >= 'A' && m[0] <= 'Z' && !(m.size() > 1 && m[1] >= 'A' && m[1] <= 'Z')) {
    m[0] = static_cast<char>(m[0] + 32);
  }
  return m;
}

std::string errnoText(int e) { return errorText({e, boost::system::system_category()}); }

// host:port, the host in brackets when it is an IPv6 address.
std::string joinHostPort(std::string_view host, int64_t port) {
  std::string h(host);
  if (h.find(':') != std::string::npos) h = "[" + h + "]";
  return h + ":" + std::to_string(port);
}

// Answers a client the server will not serve with a quick 503 and closes,
// all without blocking: the accept loop does this between two accepts.
void refuseAtOnce(int fd) {
  static const std::string answer =
      "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\n"
      "Content-Length: " +
      std::to_string(kBusyText.size()) + "\r\nConnection: close\r\n\r\n" + std::string(kBusyText);
  [[maybe_unused]] ssize_t n =
      ::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  ::shutdown(fd, SHUT_WR);
  // What the client sent already is read away, so the close is no reset that
  // could destroy the answer on its way.
  char scratch[4096];
  for (int i = 0; i < 16 && ::recv(fd, scratch, sizeof scratch, MSG_DONTWAIT) > 0; ++i) {
  }
  ::close(fd);
}

// One open connection, as the server's registry sees it.
struct Connection {
  uint64_t id = 0;
  int fd = -1;
  std::atomic<ReadPhase> phase{ReadPhase::kIdle};
  std::atomic<Clock::rep> phaseSince{Clock::now().time_since_epoch().count()};
  bool evicted = false;  // under ServerState::mu

  // The client closed or reset its side: the request being served (if any,
  // and every later one) is cancelled.
  void ClientGone() {
    std::lock_guard lock(requestMu_);
    gone_ = true;
    if (request_ != nullptr) request_->Cancel();
  }
  // The request whose handler runs now (nullptr once it is done).
  void Serving(runtime::CancelSource* source) {
    std::lock_guard lock(requestMu_);
    request_ = source;
    if (request_ != nullptr && gone_) request_->Cancel();
  }

 private:
  std::mutex requestMu_;
  runtime::CancelSource* request_ = nullptr;
  bool gone_ = false;
};

struct Job {
  tcp::socket socket;
  std::shared_ptr<Connection> conn;
  std::shared_ptr<const Router> router;
};

// What the server, its connection fibers and its accept loop share. Each
// fiber holds it until its end, so it outlives the server object if it must.
struct ServerState {
  explicit ServerState(const ServerOptions& o) : options(o), budget(o.bodyBudget, o.bodyCost) {}

  const ServerOptions options;
  size_t cap = 0;
  asio::io_context ioc;
  BodyBudget budget;
  std::atomic<bool> draining{false};
  base::UniqueFd drainWake;  // an eventfd, readable (never read) once draining
  // Every connection's fiber waits on drainWake between requests: it stays
  // armed in each loop until the drain.
  runtime::PollRegistration drainWatch{runtime::PollRegistration::Kind::kShared};
  // The watch on every connection for its client going away (see
  // watchClients), and the eventfd that ends it.
  base::UniqueFd clientWatch;
  base::UniqueFd stopWatch;

  std::mutex mu;
  std::condition_variable ended;  // a connection ended
  std::unordered_map<uint64_t, std::shared_ptr<Connection>> open;
  uint64_t nextId = 0;
  size_t evicting = 0;  // open connections told to go, not yet gone
  size_t workers = 0;   // connection fibers alive
  bool stopping = false;
};

// The id of the stop event in the client watch; connection ids count from 0.
constexpr uint64_t kStopWatchId = ~uint64_t{0};

// Watches every open connection for its client closing or resetting its
// side (EPOLLRDHUP, EPOLLHUP, EPOLLERR: the kernel reports them without a
// read, so bytes of a next request never trigger it) and cancels the request
// being served on it. One thread per server; a connection costs one
// epoll_ctl when it opens and one when it ends.
void watchClients(ServerState& st) {
  epoll_event events[64];
  for (;;) {
    int n = ::epoll_wait(st.clientWatch.get(), events, 64, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      base::Log("http: the client watch failed: " + errnoText(errno));
      return;
    }
    for (int i = 0; i < n; ++i) {
      const uint64_t id = events[i].data.u64;
      if (id == kStopWatchId) return;
      std::shared_ptr<Connection> conn;
      {
        std::lock_guard lock(st.mu);
        if (auto it = st.open.find(id); it != st.open.end()) conn = it->second;
      }
      if (conn) conn->ClientGone();
    }
  }
}

void serveJob(ServerState& st, Job& j) {
  const auto conn = j.conn;
  ConnectionStream stream(std::move(j.socket));
  epoll_event watch{};
  watch.events = EPOLLRDHUP | EPOLLET;
  watch.data.u64 = conn->id;
  const bool watched = ::epoll_ctl(st.clientWatch.get(), EPOLL_CTL_ADD, conn->fd, &watch) == 0;
  ConnectionPolicy policy;
  policy.reader.limits = st.options.limits;
  policy.reader.timeouts = st.options.timeouts;
  policy.reader.budget = &st.budget;
  policy.reader.drainWake = st.drainWake.get();
  policy.reader.drainWatch = &st.drainWatch;
  policy.reader.onPhase = [&conn](ReadPhase p) {
    conn->phaseSince = Clock::now().time_since_epoch().count();
    conn->phase = p;
  };
  policy.reader.metrics = st.options.metrics.get();
  policy.sendTimeout = st.options.sendTimeout;
  policy.draining = &st.draining;
  policy.onRequest = [&conn](runtime::CancelSource* source) { conn->Serving(source); };
  try {
    ServeConnection(stream, *j.router, policy);
  } catch (const std::exception& e) {
    base::Log(std::string("http: connection failed: ") + e.what());
  } catch (...) {
    base::Log("http: connection failed");
  }
  j.router.reset();
  if (watched) ::epoll_ctl(st.clientWatch.get(), EPOLL_CTL_DEL, conn->fd, nullptr);
  if (auto* m = st.options.metrics.get()) {
    if (stream.SendTimedOut()) m->TimeLimitHit(TimeLimit::kSend);
    m->ConnectionClosed();
  }
  {
    // Forget the descriptor before closing it, so a shutdown by the server
    // can never hit a descriptor number that was reused meanwhile.
    std::lock_guard lock(st.mu);
    st.open.erase(conn->id);
    if (conn->evicted) --st.evicting;
  }
  st.ended.notify_all();
  stream.Close();
}

// A connection's fiber: serves it, then lets the server know it has ended.
void serveOnFiber(ServerState& st, Job& j) {
  serveJob(st, j);
  std::lock_guard lock(st.mu);
  --st.workers;
  st.ended.notify_all();
}

// Logs refusals at most once per kRefusalLogInterval, with how many there
// were since the last line. Used by the accept loop only.
class RefusalLog {
 public:
  void Note(std::string_view why) {
    ++count_;
    auto now = Clock::now();
    if (logged_ && now - last_ < kRefusalLogInterval) return;
    base::Log("http: refused " + std::to_string(count_) +
              " connection(s) with 503: " + std::string(why));
    logged_ = true;
    last_ = now;
    count_ = 0;
  }

 private:
  bool logged_ = false;
  Clock::time_point last_;
  uint64_t count_ = 0;
};

}  // namespace

size_t ConnectionCapFor(uint64_t descriptorLimit) {
  // RLIM_INFINITY and other huge values: far beyond what one process serves.
  descriptorLimit = std::min<uint64_t>(descriptorLimit, 1u << 24);
  if (descriptorLimit <= 2 * kReservedDescriptors)
    return std::max<uint64_t>(descriptorLimit / 4, 1);
  return static_cast<size_t>((descriptorLimit - kReservedDescriptors) / 2);
}

struct HttpServer::Impl {
  std::unique_ptr<runtime::FiberLoops> loops;  // outlives every connection's fiber
  std::shared_ptr<ServerState> st;
  tcp::acceptor acceptor;
  base::UniqueFd wake;   // an eventfd; readable once Shutdown was called
  base::UniqueFd spare;  // held back for answering clients when descriptors run out
  std::string addr;      // the local address, for accept errors
  uint16_t port = 0;
  RefusalLog refusals;
  std::thread watcher;  // watchClients

  explicit Impl(const ServerOptions& o) : st(std::make_shared<ServerState>(o)), acceptor(st->ioc) {}

  ~Impl() {
    boost::system::error_code ec;
    acceptor.close(ec);
    std::unique_lock lock(st->mu);
    st->stopping = true;
    for (const auto& [id, conn] : st->open) ::shutdown(conn->fd, SHUT_RDWR);
    st->ended.wait(lock, [&] { return st->workers == 0; });
    lock.unlock();
    if (watcher.joinable()) {
      uint64_t one = 1;
      [[maybe_unused]] ssize_t n = ::write(st->stopWatch.get(), &one, sizeof one);
      watcher.join();
    }
  }

  // Registers a new connection and starts a fiber for it; a client past the
  // cap, or one no fiber can be made for, gets a 503.
  void admit(tcp::socket sock, const std::shared_ptr<const Router>& router) {
    std::unique_lock lock(st->mu);
    if (st->open.size() - st->evicting >= st->cap && !evictOne()) {
      lock.unlock();
      refusals.Note("at the limit of " + std::to_string(st->cap) +
                    " open connections, every one busy with a request");
      if (auto* m = st->options.metrics.get()) m->Refused(Refusal::kConnections);
      refuseAtOnce(sock.release());
      return;
    }
    auto conn = std::make_shared<Connection>();
    conn->id = st->nextId++;
    conn->fd = sock.native_handle();
    st->open.emplace(conn->id, conn);
    if (auto* m = st->options.metrics.get()) m->ConnectionOpened();
    ++st->workers;
    lock.unlock();
    auto job = std::make_shared<Job>(Job{std::move(sock), conn, router});
    if (loops->Spawn([st = st, job] { serveOnFiber(*st, *job); })) return;
    lock.lock();
    --st->workers;
    st->open.erase(conn->id);
    lock.unlock();
    refusals.Note("cannot start a connection fiber");
    if (auto* m = st->options.metrics.get()) {
      m->ConnectionClosed();
      m->Refused(Refusal::kThreads);
    }
    refuseAtOnce(job->socket.release());
  }

  // Makes room at the cap: the connection that has waited longest for (or
  // in) its request headers is shut; its fiber then ends. False when every
  // open connection is busy with a request. Called under st->mu.
  bool evictOne() {
    Connection* oldest = nullptr;
    for (const auto& [id, conn] : st->open) {
      ReadPhase p = conn->phase.load();
      if (conn->evicted || (p != ReadPhase::kIdle && p != ReadPhase::kHeader)) continue;
      if (oldest == nullptr || conn->phaseSince.load() < oldest->phaseSince.load()) {
        oldest = conn.get();
      }
    }
    if (oldest == nullptr) return false;
    oldest->evicted = true;
    ++st->evicting;
    ::shutdown(oldest->fd, SHUT_RDWR);
    return true;
  }

  // Out of descriptors while connections shut to make room have yet to
  // close theirs: waits (briefly) for one of them to end. True when one did.
  bool waitForEvicted() {
    std::unique_lock lock(st->mu);
    if (st->evicting == 0) return false;
    const size_t before = st->evicting;
    return st->ended.wait_for(lock, kEvictedPatience, [&] { return st->evicting < before; });
  }

  // Out of descriptors: the spare one makes room to tell the next client so
  // with a 503 instead of leaving it to hang in the listen queue. False when
  // there is no spare to give.
  bool refuseWithSpare() {
    if (!spare.valid()) spare.reset(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (!spare.valid()) return false;
    spare.reset();
    int fd = ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) {
      refusals.Note("out of descriptors");
      if (auto* m = st->options.metrics.get()) m->Refused(Refusal::kDescriptors);
      refuseAtOnce(fd);
    }
    spare.reset(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    return fd >= 0;
  }
};

HttpServer::HttpServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
HttpServer::HttpServer(HttpServer&&) noexcept = default;
HttpServer& HttpServer::operator=(HttpServer&&) noexcept = default;
HttpServer::~HttpServer() = default;

uint16_t HttpServer::Port() const { return impl_->port; }
size_t HttpServer::MaxConnections() const { return impl_->st->cap; }

namespace {

// Opens, binds and listens on ep; the error reads "bind: ..." and the like.
Status listenOn(tcp::acceptor& a, const tcp::endpoint& ep, bool dualStack, int& failedErrno) {
  boost::system::error_code ec;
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
  // SO_REUSEADDR, so a restart can bind at once while old connections sit
  // in TIME_WAIT.
  if (a.set_option(tcp::acceptor::reuse_address(true), ec); ec) return fail("setsockopt");
  if (a.bind(ep, ec); ec) return fail("bind");
  if (a.listen(asio::socket_base::max_listen_connections, ec); ec) return fail("listen");
  if (a.non_blocking(true, ec); ec) return fail("fcntl");
  return Status::Ok();
}

// Listens on every address: IPv6 dual-stack, else (no IPv6 in the kernel,
// or switched off) all IPv4 addresses, the next best thing.
Status listenEverywhere(tcp::acceptor& a, uint16_t port) {
  int failedErrno = 0;
  Status st = listenOn(a, tcp::endpoint(tcp::v6(), port), true, failedErrno);
  if (!st && failedErrno != EADDRINUSE && failedErrno != EACCES) {
    st = listenOn(a, tcp::endpoint(tcp::v4(), port), false, failedErrno);
  }
  return st;
}

// Where host listens: the address itself, or a name's first IPv4 address
// (else its first).
Result<tcp::endpoint> listenEndpoint(asio::io_context& ioc, std::string_view host, uint16_t port) {
  boost::system::error_code ec;
  auto address = asio::ip::make_address(std::string(host), ec);
  if (!ec) return tcp::endpoint(address, port);
  tcp::resolver resolver(ioc);
  auto results = resolver.resolve(std::string(host), "", ec);
  if (ec || results.empty()) {
    return Error::Wrap("listen tcp", Error("lookup " + std::string(host) + ": no such host"));
  }
  tcp::endpoint chosen = results.begin()->endpoint();
  for (const auto& r : results) {
    if (r.endpoint().address().is_v4()) {
      chosen = r.endpoint();
      break;
    }
  }
  chosen.port(port);
  return chosen;
}

// The descriptors that wake the accept loop and the draining readers, and
// the thread that watches idle clients (watchClients) with its epoll set.
Status startWatches(ServerState& st, base::UniqueFd& wake, std::thread& watcher) {
  wake.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  st.drainWake.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake.valid() || !st.drainWake.valid()) return Error("eventfd: " + errnoText(errno));
  st.clientWatch.reset(::epoll_create1(EPOLL_CLOEXEC));
  st.stopWatch.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!st.clientWatch.valid() || !st.stopWatch.valid()) return Error("epoll: " + errnoText(errno));
  epoll_event stop{};
  stop.events = EPOLLIN;
  stop.data.u64 = kStopWatchId;
  ::epoll_ctl(st.clientWatch.get(), EPOLL_CTL_ADD, st.stopWatch.get(), &stop);
  try {
    watcher = std::thread(watchClients, std::ref(st));
  } catch (const std::exception& e) {
    return Error(std::string("cannot start the client watch: ") + e.what());
  }
  return Status::Ok();
}

// The cap on open connections: the configured one, or one that fits the
// descriptor limit.
size_t connectionCap(const ServerOptions& options) {
  if (options.maxConnections != 0) return options.maxConnections;
  rlimit nofile{};
  ::getrlimit(RLIMIT_NOFILE, &nofile);
  return ConnectionCapFor(nofile.rlim_cur);
}

}  // namespace

Result<HttpServer> HttpServer::Listen(std::string_view host, int64_t port, ServerOptions options) {
  if (port < 0 || port > 65535) {
    return Error::Wrap("listen tcp", Error("address " + std::to_string(port) + ": invalid port"));
  }
  auto impl = std::make_unique<Impl>(options);
  impl->addr = joinHostPort(host, port);
  const std::string context = "listen tcp " + impl->addr;
  const auto p = static_cast<uint16_t>(port);

  Status st;
  try {
    if (host.empty()) {
      st = listenEverywhere(impl->acceptor, p);
    } else {
      auto ep = listenEndpoint(impl->st->ioc, host, p);
      if (!ep) return ep.error();
      int failedErrno = 0;
      st = listenOn(impl->acceptor, *ep, false, failedErrno);
    }
  } catch (const std::exception& e) {
    return Error::Wrap(context, Error(e.what()));
  }
  if (!st) return Error::Wrap(context, st.error());

  boost::system::error_code ec;
  impl->port = impl->acceptor.local_endpoint(ec).port();
  if (ec) return Error::Wrap(context, Error(errorText(ec)));
  impl->addr = joinHostPort(host.empty() ? "::" : host, impl->port);
  if (auto started = startWatches(*impl->st, impl->wake, impl->watcher); !started) {
    return Error::Wrap(context, started.error());
  }
  impl->spare.reset(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  impl->st->cap = connectionCap(options);
  size_t loops = options.loopThreads;
  if (loops == 0) loops = std::max(1u, std::thread::hardware_concurrency());
  impl->loops = std::make_unique<runtime::FiberLoops>(loops, options.fiberStack);
  return HttpServer(std::move(impl));
}

void HttpServer::Shutdown() {
  uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(impl_->wake.get(), &one, sizeof one);
}

void HttpServer::Drain() {
  auto& st = *impl_->st;
  // Under the lock, so that whoever waits for the connections afterwards
  // (and then destroys the server) comes after this call has finished.
  std::lock_guard lock(st.mu);
  if (st.draining.exchange(true)) return;
  uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(st.drainWake.get(), &one, sizeof one);
}

bool HttpServer::Draining() const { return impl_->st->draining.load(); }

bool HttpServer::WaitConnections(std::chrono::steady_clock::time_point deadline) {
  auto& st = *impl_->st;
  std::unique_lock lock(st.mu);
  return st.ended.wait_until(lock, deadline, [&] { return st.open.empty(); });
}

size_t HttpServer::OpenConnections() const {
  std::lock_guard lock(impl_->st->mu);
  return impl_->st->open.size();
}

Status HttpServer::Serve(const Router& router) {
  const auto routes = std::make_shared<const Router>(router);
  std::chrono::milliseconds retry{0};
  const Error closed("http: Server closed", ErrorKind::kCancelled);
  const int listener = impl_->acceptor.native_handle();
  for (;;) {
    pollfd fds[3] = {{listener, POLLIN, 0},
                     {impl_->wake.get(), POLLIN, 0},
                     {impl_->st->drainWake.get(), POLLIN, 0}};
    if (::poll(fds, 3, -1) < 0) {
      if (errno == EINTR) continue;
      return Error("poll: " + errnoText(errno));
    }
    if (fds[1].revents != 0) return closed;
    const bool draining = fds[2].revents != 0;
    if (!draining && (fds[0].revents & (POLLERR | POLLNVAL))) {
      return Error("accept tcp " + impl_->addr + ": listener closed");
    }

    boost::system::error_code ec;
    tcp::socket sock = impl_->acceptor.accept(ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
      if (!draining) continue;
      // Draining: every client that was already in the listen queue has been
      // taken, so none is reset by the close.
      impl_->acceptor.close(ec);
      return closed;
    }
    if (ec == asio::error::interrupted || ec == asio::error::connection_aborted) continue;
    if (ec) {
      const int e = ec.value();
      const std::string text = "accept tcp " + impl_->addr + ": accept4: " + errorText(ec);
      if (e != EMFILE && e != ENFILE && e != ENOBUFS && e != ENOMEM) return Error(text);
      if ((e == EMFILE || e == ENFILE) && impl_->waitForEvicted()) continue;
      if ((e == EMFILE || e == ENFILE) && impl_->refuseWithSpare()) continue;
      retry = retry == 0ms ? kAcceptRetryMin : std::min(retry * 2, kAcceptRetryMax);
      base::Log("http: Accept error: " + text + "; retrying in " + std::to_string(retry.count()) +
                "ms");
      pollfd w{impl_->wake.get(), POLLIN, 0};
      if (::poll(&w, 1, static_cast<int>(retry.count())) > 0) return closed;
      continue;
    }
    retry = 0ms;
    impl_->admit(std::move(sock), routes);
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

Result<BackgroundServer> BackgroundServer::Start(std::string_view host, int64_t port, Router router,
                                                 ServerOptions options) {
  auto server = HttpServer::Listen(host, port, options);
  if (!server) return std::move(server).error();
  auto state = std::make_unique<State>(State{std::move(server).value(), {}});
  try {
    state->thread = std::thread([s = state.get(), r = std::move(router)] {
      Status st = s->server.Serve(r);
      if (!st.error().Is(ErrorKind::kCancelled))
        base::Log("http: Serve ended: " + st.error().Message());
    });
  } catch (const std::exception& e) {
    return Error(std::string("http: cannot start the server thread: ") + e.what());
  }
  return BackgroundServer(std::move(state));
}

uint16_t BackgroundServer::Port() const { return state_->server.Port(); }
HttpServer& BackgroundServer::Server() { return state_->server; }

}  // namespace tavrin::http_server
