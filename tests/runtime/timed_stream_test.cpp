#include "runtime/timed_stream.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/fd.hpp"

namespace tavrin::runtime {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

// A connected pair of local stream sockets: one end as the timed stream
// under test, the other driven by the test.
struct Pair {
  asio::io_context ioc;
  base::UniqueFd peer;
  std::unique_ptr<TimedStream> stream;

  Pair() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
    peer.reset(fds[0]);
    asio::ip::tcp::socket s(ioc);
    boost::system::error_code ec;
    s.assign(asio::ip::tcp::v4(), fds[1], ec);
    s.non_blocking(true, ec);
    stream = std::make_unique<TimedStream>(std::move(s));
  }
};

TEST(TimedStreamTest, ReadsWhatIsThereAndTheEnd) {
  Pair p;
  ASSERT_EQ(::send(p.peer.get(), "hello", 5, 0), 5);
  char buf[16];
  boost::system::error_code ec;
  EXPECT_EQ(p.stream->read_some(asio::buffer(buf), ec), 5u);
  EXPECT_FALSE(ec);
  EXPECT_EQ(std::string(buf, 5), "hello");
  ::shutdown(p.peer.get(), SHUT_WR);
  EXPECT_EQ(p.stream->read_some(asio::buffer(buf), ec), 0u);
  EXPECT_EQ(ec, asio::error::eof);
  EXPECT_THROW(p.stream->read_some(asio::buffer(buf)), boost::system::system_error);
}

TEST(TimedStreamTest, AReadThatWaitsEndsAtTheDeadlineAfterItsHook) {
  Pair p;
  int waits = 0;
  const std::function<void()> hook = [&] { ++waits; };
  p.stream->SetBeforeReadWait(&hook);
  p.stream->SetDeadline(std::chrono::steady_clock::now() + 50ms);
  char buf[16];
  boost::system::error_code ec;
  EXPECT_EQ(p.stream->read_some(asio::buffer(buf), ec), 0u);
  EXPECT_EQ(ec, asio::error::timed_out);
  EXPECT_EQ(waits, 1);
}

TEST(TimedStreamTest, AWriteToAFullWindowEndsAtTheDeadline) {
  Pair p;
  p.stream->SetDeadline(std::chrono::steady_clock::now() + 50ms);
  const std::vector<char> block(1 << 16, 'x');
  boost::system::error_code ec;
  size_t total = 0;
  for (int i = 0; i < 1000 && !ec; ++i) total += p.stream->write_some(asio::buffer(block), ec);
  EXPECT_GT(total, 0u);
  EXPECT_EQ(ec, asio::error::timed_out);
}

}  // namespace
}  // namespace tavrin::runtime
