// One connection to a Redis server, driven from the calling fiber: hiredis
// formats the commands and parses the replies (RESP); the socket is
// non-blocking and every wait on it goes through PollUntil, so a slow or
// silent server parks only the fiber that asked, and only until its deadline.
//
// Why not hiredis's own I/O: its blocking calls would stall a loop thread
// (and every connection on it) for as long as Redis takes, and its async
// API wants an event library to drive it. Using its reader and formatter
// over the loops' own fiber wait keeps one way of waiting in the process,
// with no thread per request and no pool of worker threads to size.
#pragma once

#include <hiredis/hiredis.h>

#include <chrono>
#include <memory>
#include <span>
#include <string_view>

#include "base/error.hpp"
#include "base/fd.hpp"
#include "store/redis_url.hpp"

namespace tavrin::store {

struct ReplyFree {
  void operator()(redisReply* r) const { freeReplyObject(r); }
};
using RedisReply = std::unique_ptr<redisReply, ReplyFree>;

class RedisConnection {
 public:
  using Clock = std::chrono::steady_clock;

  // Connects to a (and SELECTs its database) by deadline. Errors: kTimeout
  // when the deadline passed, kConnect when no connection could be made,
  // else as Command's.
  static Result<std::unique_ptr<RedisConnection>> Open(const RedisAddress& a,
                                                       Clock::time_point deadline);

  // Sends one command and reads its reply by deadline. A reply of Redis's
  // error type is a reply, not an Error. Errors: kTimeout, kClosed (the
  // server closed or reset the connection), kProtocol (an unreadable reply),
  // kTooLarge (a reply above kMaxReplyBytes). After an error the connection
  // is in an unknown state and must be dropped.
  Result<RedisReply> Command(std::span<const std::string_view> argv, Clock::time_point deadline);

  // A reply is read into memory whole; records are far smaller.
  static constexpr size_t kMaxReplyBytes = size_t{64} << 20;

 private:
  struct ReaderFree {
    void operator()(redisReader* r) const { redisReaderFree(r); }
  };

  RedisConnection(base::UniqueFd fd, std::string name);
  Error fail(std::string_view what, ErrorKind kind) const;
  Status writeAll(std::string_view data, Clock::time_point deadline);

  base::UniqueFd fd_;
  std::unique_ptr<redisReader, ReaderFree> reader_;
  std::string name_;  // "redis HOST:PORT/DB", for errors
};

}  // namespace tavrin::store
