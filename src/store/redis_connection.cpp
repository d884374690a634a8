#include "store/redis_connection.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "platform/poll_wait.hpp"
#include "socks/host_port.hpp"
#include "socks/tcp_conn.hpp"

namespace tavrin::store {
namespace {

struct CommandFree {
  void operator()(char* c) const { redisFreeCommand(c); }
};

}  // namespace

RedisConnection::RedisConnection(platform::UniqueFd fd, std::string name)
    : fd_(std::move(fd)), reader_(redisReaderCreate()), name_(std::move(name)) {}

Error RedisConnection::fail(std::string_view what, ErrorKind kind) const {
  return Error(name_ + ": " + std::string(what), kind);
}

Result<std::unique_ptr<RedisConnection>> RedisConnection::Open(const RedisAddress& a,
                                                               Clock::time_point deadline) {
  std::string name = "redis " + a.Text();
  auto fd = socks::DialTCP(socks::JoinHostPort(a.host, a.port), deadline);
  if (!fd) {
    ErrorKind kind = Clock::now() >= deadline ? ErrorKind::kTimeout : ErrorKind::kConnect;
    return Error::Wrap(name, std::move(fd).error(), kind);
  }
  std::unique_ptr<RedisConnection> c(new RedisConnection(std::move(fd).value(), std::move(name)));
  if (c->reader_ == nullptr) return c->fail("no memory for a reply reader", ErrorKind::kOther);
  if (a.db != 0) {
    std::string db = std::to_string(a.db);
    std::string_view argv[] = {"SELECT", db};
    auto reply = c->Command(argv, deadline);
    if (!reply) return std::move(reply).error();
    if ((*reply)->type == REDIS_REPLY_ERROR) {
      return c->fail("SELECT " + db + ": " + std::string((*reply)->str, (*reply)->len),
                     ErrorKind::kRemote);
    }
  }
  return c;
}

Result<RedisReply> RedisConnection::Command(std::span<const std::string_view> argv,
                                            Clock::time_point deadline) {
  std::vector<const char*> args;
  std::vector<size_t> lens;
  args.reserve(argv.size());
  lens.reserve(argv.size());
  for (std::string_view a : argv) {
    args.push_back(a.data());
    lens.push_back(a.size());
  }
  char* raw = nullptr;
  int n = redisFormatCommandArgv(&raw, static_cast<int>(args.size()), args.data(), lens.data());
  std::unique_ptr<char, CommandFree> cmd(raw);
  if (n < 0 || cmd == nullptr) return fail("no memory for the command", ErrorKind::kOther);

  if (Status st =
          socks::WriteAll(fd_.get(), std::string_view(cmd.get(), static_cast<size_t>(n)), deadline);
      !st) {
    ErrorKind kind = Clock::now() >= deadline ? ErrorKind::kTimeout : ErrorKind::kClosed;
    return Error::Wrap(name_, st.error(), kind);
  }

  size_t received = 0;
  char buf[8 * 1024];  // on the fiber's stack: small, and replies come in pieces anyway
  for (;;) {
    void* reply = nullptr;
    if (redisReaderGetReply(reader_.get(), &reply) != REDIS_OK) {
      return fail(std::string("unreadable reply: ") + reader_->errstr, ErrorKind::kProtocol);
    }
    if (reply != nullptr) return RedisReply(static_cast<redisReply*>(reply));

    pollfd p{fd_.get(), POLLIN, 0};
    int ready = platform::PollUntil(&p, 1, deadline);
    if (ready == 0) return fail("i/o timeout", ErrorKind::kTimeout);
    if (ready < 0) return fail(std::string("poll: ") + std::strerror(errno), ErrorKind::kOther);
    ssize_t got = ::recv(fd_.get(), buf, sizeof buf, 0);
    if (got == 0) return fail("connection closed", ErrorKind::kClosed);
    if (got < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return fail(std::string("read: ") + std::strerror(errno), ErrorKind::kClosed);
    }
    received += static_cast<size_t>(got);
    if (received > kMaxReplyBytes) return fail("reply too large", ErrorKind::kTooLarge);
    if (redisReaderFeed(reader_.get(), buf, static_cast<size_t>(got)) != REDIS_OK) {
      return fail("no memory for the reply", ErrorKind::kOther);
    }
  }
}

}  // namespace tavrin::store
