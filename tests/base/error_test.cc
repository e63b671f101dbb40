/*
 * Checks that Error matches by identity rather than by text. Wrapping adds a prefix to the
 * message, while Is, Cause and Errno still reach the wrapped error. Result holds either a value or
 * an error.
 */
#include "base/error.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace velto {
namespace {

const Error kUnauthorized = Error::New("unauthorized");

TEST(ErrorTest, IdentityAndWrapping) {
  Error other = Error::New("unauthorized");
  EXPECT_TRUE(kUnauthorized.Is(kUnauthorized));
  EXPECT_FALSE(other.Is(kUnauthorized));  // same text, different identity

  Error wrapped = Error::Wrap("websocket error", kUnauthorized);
  EXPECT_EQ(wrapped.Message(), "websocket error: unauthorized");
  EXPECT_TRUE(wrapped.Is(kUnauthorized));
  // == compares the wrapper itself, so it differs from its cause, which Is looks through.
  EXPECT_FALSE(wrapped == kUnauthorized);
  EXPECT_TRUE(wrapped.Cause() == kUnauthorized);

  // A default Error is ok, matches nothing and has an empty message.
  Error none;
  EXPECT_TRUE(none.ok());
  EXPECT_FALSE(none.Is(kUnauthorized));
  EXPECT_EQ(none.Message(), "");
}

TEST(ErrorTest, ErrnoSurvivesWrapping) {
  Error e = Error::Wrap("listen udp :41000", Error::FromErrno("bind", EADDRINUSE));
  EXPECT_EQ(e.Errno(), EADDRINUSE);
  EXPECT_EQ(e.Message(), "listen udp :41000: bind: Address already in use");
  EXPECT_EQ(Error::New("x").Errno(), 0);
}

TEST(ResultTest, ValueOrError) {
  Result<int> ok = 7;
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(*ok, 7);
  EXPECT_TRUE(ok.error().ok());

  Result<int> bad = kUnauthorized;
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(bad.error().Is(kUnauthorized));
}

}  // namespace
}  // namespace velto
