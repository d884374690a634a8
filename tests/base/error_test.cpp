#include "base/error.hpp"

#include <gtest/gtest.h>

namespace tavrin {
namespace {

TEST(Error, WrappingKeepsTheCauseAndItsKind) {
  Error cause = Error::HttpStatus(503, "HTTP status 503: busy");
  Error wrapped = Error::Wrap("upstream join error", cause);
  EXPECT_EQ(wrapped.Message(), "upstream join error: HTTP status 503: busy");
  EXPECT_EQ(wrapped.Kind(), ErrorKind::kHttpStatus);
  EXPECT_EQ(wrapped.HttpStatus(), 503);
  ASSERT_NE(wrapped.Cause(), nullptr);
  EXPECT_EQ(wrapped.Cause()->Message(), "HTTP status 503: busy");

  // A kind of the wrapper's own wins; Is looks along the whole chain.
  Error own = Error::Wrap("giving up", Error::Wrap("x", Error("t", ErrorKind::kTimeout)),
                          ErrorKind::kCancelled);
  EXPECT_EQ(own.Kind(), ErrorKind::kCancelled);
  EXPECT_EQ(own.HttpStatus(), 0);
  EXPECT_TRUE(own.Is(ErrorKind::kTimeout));
  EXPECT_TRUE(own.Is(ErrorKind::kCancelled));
  EXPECT_FALSE(own.Is(ErrorKind::kTls));
  EXPECT_TRUE(own.Is("t"));

  EXPECT_EQ(Error("plain").Kind(), ErrorKind::kOther);
  Error reclassed = wrapped.WithKind(ErrorKind::kConnect);
  EXPECT_EQ(reclassed.Message(), wrapped.Message());
  EXPECT_EQ(reclassed.Kind(), ErrorKind::kConnect);
  EXPECT_EQ(reclassed.HttpStatus(), 0);
  EXPECT_NE(reclassed.Cause(), nullptr);
}

}  // namespace
}  // namespace tavrin
