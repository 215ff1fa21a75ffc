/*
 * Checks that wrapping an error prefixes its text, outermost first, while the sentinel, the typed
 * payload and the errno beneath stay reachable.
 */
#include "base/error.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "support/ok.h"

namespace vantle {
namespace {

const Error ErrSentinel = Error::New("sentinel");
struct Payload {
  int code;
};

TEST(Error, WrapKeepsIdentityAndPayloadThroughTheChain) {
  Error inner = Error::WithPayload("typed", Payload{7}, ErrSentinel);
  Error outer = wrap("update", wrap("step", inner));
  EXPECT_EQ(outer.message(), "update: step: typed");
  EXPECT_TRUE(is(outer, ErrSentinel));
  // Identity decides the match, not text: a second error with the same message is a different one.
  EXPECT_FALSE(is(outer, Error::New("sentinel")));
  ASSERT_NE(as<Payload>(outer), nullptr);
  EXPECT_EQ(as<Payload>(outer)->code, 7);
  EXPECT_OK(Error());
  EXPECT_EQ(errnoOf(wrap("open", pathError("open", "/x", ENOENT))), ENOENT);
  EXPECT_EQ(pathError("open", "/x", ENOENT).message(), "open /x: no such file or directory");
}

}  // namespace
}  // namespace vantle
