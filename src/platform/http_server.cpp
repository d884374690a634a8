#include "platform/http_server.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>

#include "platform/client_stream.hpp"
#include "platform/fd.hpp"
#include "platform/http_connection.hpp"
#include "platform/log.hpp"

namespace tavrin::platform {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// Accept errors such as running out of descriptors pass once connections
// close; like Go's Serve, wait 5 ms, doubling up to 1 s, and try again.
constexpr auto kAcceptRetryMin = 5ms;
constexpr auto kAcceptRetryMax = 1000ms;

// errno texts in Go's form: strerror's wording with a small first letter.
std::string errorText(const boost::system::error_code& ec) {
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

// What the server and its connection threads share. Each thread holds it
// until its end, so it outlives the server object if it must.
struct ConnectionSet {
  asio::io_context ioc;
  std::mutex mu;
  std::condition_variable finished;
  std::unordered_map<uint64_t, int> open;  // connection id -> socket, to shut on close
  uint64_t nextId = 0;
  size_t running = 0;  // connection threads not yet finished
};

void connectionThread(std::shared_ptr<ConnectionSet> set, std::shared_ptr<const Router> router,
                      tcp::socket sock, uint64_t id) {
  ClientStream stream(std::move(sock));
  try {
    ServeConnection(stream, *router, ConnectionPolicy{});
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
  stream.Close();
  std::lock_guard lock(set->mu);
  --set->running;
  set->finished.notify_all();
}

}  // namespace

struct HttpServer::Impl {
  std::shared_ptr<ConnectionSet> conns = std::make_shared<ConnectionSet>();
  tcp::acceptor acceptor{conns->ioc};
  UniqueFd wake;     // an eventfd; readable once Shutdown was called
  std::string addr;  // the local address in Go's form, for accept errors
  uint16_t port = 0;

  ~Impl() {
    boost::system::error_code ec;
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
      boost::system::error_code ec;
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

  boost::system::error_code ec;
  impl->port = impl->acceptor.local_endpoint(ec).port();
  if (ec) return Error::Wrap(context, Error(errorText(ec)));
  impl->addr = joinHostPort(host.empty() ? "::" : host, impl->port);
  impl->wake.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!impl->wake.valid()) {
    return Error::Wrap(context,
                       Error("eventfd: " + errorText({errno, boost::system::system_category()})));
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
      return Error("poll: " + errorText({errno, boost::system::system_category()}));
    }
    if (fds[1].revents != 0) return closed;
    if (fds[0].revents & (POLLERR | POLLNVAL))
      return Error("accept tcp " + impl_->addr + ": listener closed");

    boost::system::error_code ec;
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
