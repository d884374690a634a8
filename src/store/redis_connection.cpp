#include "store/redis_connection.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "runtime/poll_wait.hpp"
#include "runtime/tcp_dial.hpp"

namespace tavrin::store {
namespace {

struct CommandFree {
  void operator()(char* c) const { redisFreeCommand(c); }
};

// Why a dial failed, in a few words.
std::string dialText(const runtime::DialFailure& f) {
  using Step = runtime::DialFailure::Step;
  switch (f.step) {
    case Step::kLookup:
      return "lookup failed";
    case Step::kTimedOut:
      return "i/o timeout";
    case Step::kCancelled:
      return "cancelled";
    case Step::kSocket:
      return std::string("socket: ") + std::strerror(f.code);
    case Step::kConnect:
      return std::string("connect: ") + std::strerror(f.code);
    case Step::kPoll:
      return std::string("poll: ") + std::strerror(f.code);
  }
  return "dial failed";
}

}  // namespace

RedisConnection::RedisConnection(base::UniqueFd fd, std::string name)
    : fd_(std::move(fd)), reader_(redisReaderCreate()), name_(std::move(name)) {}

Error RedisConnection::fail(std::string_view what, ErrorKind kind) const {
  return Error(name_ + ": " + std::string(what), kind);
}

Result<std::unique_ptr<RedisConnection>> RedisConnection::Open(const RedisAddress& a,
                                                               Clock::time_point deadline) {
  std::string name = "redis " + a.Text();
  auto dialed = runtime::DialTcp(a.host, std::to_string(a.port), deadline);
  if (!dialed.fd.valid()) {
    const runtime::DialFailure& f = *dialed.first;
    ErrorKind kind =
        f.step == runtime::DialFailure::Step::kTimedOut ? ErrorKind::kTimeout : ErrorKind::kConnect;
    return Error(name + ": dial: " + dialText(f), kind);
  }
  std::unique_ptr<RedisConnection> c(new RedisConnection(std::move(dialed.fd), std::move(name)));
  if (c->reader_ == nullptr) return c->fail("no memory for a reply reader", ErrorKind::kOther);
  if (!a.password.empty()) {
    std::vector<std::string_view> argv = {"AUTH"};
    if (!a.user.empty()) argv.emplace_back(a.user);
    argv.emplace_back(a.password);
    auto reply = c->Command(argv, deadline);
    if (!reply) return std::move(reply).error();
    // Redis's refusal ("WRONGPASS ...") names neither the user's password
    // nor, here, the command's arguments.
    if ((*reply)->type == REDIS_REPLY_ERROR) {
      return c->fail("AUTH: " + std::string((*reply)->str, (*reply)->len), ErrorKind::kRemote);
    }
  }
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

Status RedisConnection::writeAll(std::string_view data, Clock::time_point deadline) {
  while (!data.empty()) {
    ssize_t n = ::send(fd_.get(), data.data(), data.size(), MSG_NOSIGNAL);
    if (n >= 0) {
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      return fail(std::string("write: ") + std::strerror(errno), ErrorKind::kClosed);
    }
    pollfd p{fd_.get(), POLLOUT, 0};
    int ready = runtime::PollUntil(&p, 1, deadline);
    if (ready == 0) return fail("i/o timeout", ErrorKind::kTimeout);
    if (ready < 0) return fail(std::string("poll: ") + std::strerror(errno), ErrorKind::kOther);
  }
  return Status::Ok();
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

  if (Status st = writeAll(std::string_view(cmd.get(), static_cast<size_t>(n)), deadline); !st) {
    return st.error();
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
    int ready = runtime::PollUntil(&p, 1, deadline);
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
