#include "runtime/timed_stream.hpp"

#include <cerrno>

#include "runtime/poll_wait.hpp"

namespace tavrin::runtime {

bool TimedStream::Wait(short events, boost::system::error_code& ec) {
  pollfd p{sock_.native_handle(), events, 0};
  PollRegistration* reg = &reg_;
  int rc = PollUntil(&p, 1, deadline_, &reg);
  if (rc > 0) return true;  // ready, or an error the next call reports
  if (rc == 0) {
    ec = boost::asio::error::timed_out;
  } else {
    ec = boost::system::error_code(errno, boost::system::system_category());
  }
  return false;
}

}  // namespace tavrin::runtime
