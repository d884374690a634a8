/*
 * Checks that an address string is split into host and port, and joined back, in the form Go's net
 * package uses. The split cases run through one table that holds successes and failures alike, and
 * the join cases pin down when brackets are added.
 */
#include "socks/host_port.hpp"

#include <gtest/gtest.h>

namespace tavrin::socks {
namespace {

TEST(SplitHostPort, TakesGoNetRules) {
  struct Case {
    const char* in;
    // A null host also changes the meaning of the next column, which then holds the complete error
    // message.
    const char* host;  // nullptr: an error is wanted
    const char* portOrError;
  } cases[] = {
      {"example.com:443", "example.com", "443"},
      {"10.0.0.5:80", "10.0.0.5", "80"},
      {"[2001:db8::1]:80", "2001:db8::1", "80"},
      {"[fe80::1%eth0]:80", "fe80::1%eth0", "80"},
      {":80", "", "80"},
      {"example.com:", "example.com", ""},
      {"example.com:https", "example.com", "https"},
      {"example.com", nullptr, "address example.com: missing port in address"},
      {"", nullptr, "address : missing port in address"},
      {"2001:db8::1:80", nullptr, "address 2001:db8::1:80: too many colons in address"},
      {"[::1]", nullptr, "address [::1]: missing port in address"},
      {"[::1:80", nullptr, "address [::1:80: missing ']' in address"},
      {"[::1]x:80", nullptr, "address [::1]x:80: missing port in address"},
      {"[::1]:80:81", nullptr, "address [::1]:80:81: too many colons in address"},
      {"a[b:80", nullptr, "address a[b:80: unexpected '[' in address"},
      {"a]b:80", nullptr, "address a]b:80: unexpected ']' in address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = SplitHostPort(c.in);
    if (c.host == nullptr) {
      // A failed ASSERT leaves the whole test, so later rows are not run.
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().Message(), c.portOrError);
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.error().Message();
    EXPECT_EQ(got->host, c.host);
    EXPECT_EQ(got->port, c.portOrError);
  }
}

TEST(JoinHostPort, BracketsIPv6) {
  EXPECT_EQ(JoinHostPort("example.com", 443), "example.com:443");
  // Without the brackets the result would be 2001:db8::1:80, which the table above expects
  // SplitHostPort to reject for too many colons.
  EXPECT_EQ(JoinHostPort("2001:db8::1", 80), "[2001:db8::1]:80");
  EXPECT_EQ(JoinHostPort("fe80::1%eth0", 80), "[fe80::1%eth0]:80");
}

}  // namespace
}  // namespace tavrin::socks
