#include "base/error.h"

#include <atomic>
#include <cerrno>
#include <thread>

#include <gtest/gtest.h>

#include "base/context.h"
#include "base/quote.h"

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
  EXPECT_FALSE(is(outer, Error::New("sentinel")));
  ASSERT_NE(as<Payload>(outer), nullptr);
  EXPECT_EQ(as<Payload>(outer)->code, 7);
  EXPECT_FALSE(Error());
  EXPECT_EQ(errnoOf(wrap("open", pathError("open", "/x", ENOENT))), ENOENT);
  EXPECT_EQ(pathError("open", "/x", ENOENT).message(), "open /x: no such file or directory");
}

TEST(Quote, EscapesLikeAGoStringLiteral) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"Sync", "\"Sync\""},
      {"", "\"\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"tab\there\n", "\"tab\\there\\n\""},
      {std::string("\x01\x7f", 2), "\"\\x01\\x7f\""},
      {"\xff", "\"\\xff\""},
      {"żółw", "\"żółw\""},
      {"\u200b", "\"\\u200b\""},
  };
  for (const auto& c : cases) EXPECT_EQ(quote(c.in), c.want) << c.in;
  EXPECT_EQ(octalMode(0644), "0644");
  EXPECT_EQ(octalMode(0), "0");
}

TEST(Context, DeadlineCancelAndParentPropagation) {
  Context bg = Context::Background();
  Context timed = bg.withTimeout(std::chrono::milliseconds(20));
  int fired = 0;
  auto reg = timed.onDone([&] { fired++; });
  timed.wait();
  EXPECT_TRUE(is(timed.err(), ErrDeadlineExceeded));
  EXPECT_EQ(fired, 1);

  Context parent = bg.withCancel();
  Context child = parent.withTimeout(std::chrono::hours(1));
  EXPECT_FALSE(child.done());
  parent.cancel();
  EXPECT_TRUE(child.done());
  EXPECT_TRUE(is(child.err(), ErrCanceled));

  Context late = timed.withCancel();  // a child of an ended context is born ended
  EXPECT_TRUE(is(late.err(), ErrDeadlineExceeded));

  Context forever = bg.withTimeout(Duration::max());
  EXPECT_FALSE(forever.done());
  EXPECT_FALSE(forever.deadline());
  EXPECT_TRUE(is(bg.withTimeout(Duration::min()).err(), ErrDeadlineExceeded));

  Context quiet = bg.withCancel();
  {
    auto gone = quiet.onDone([&] { fired += 100; });
  }
  quiet.cancel();
  EXPECT_EQ(fired, 1);
}

TEST(Context, ReleasingARegistrationWaitsForItsRunningCallback) {
  // Network code closes its socket right after releasing the hook that shuts it down; the hook
  // must not still be running then.
  Context ctx = Context::Background().withCancel();
  std::atomic<bool> started{false}, finished{false};
  auto reg = ctx.onDone([&] {
    started = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    finished = true;
  });
  std::jthread canceller([&] { ctx.cancel(); });
  while (!started) std::this_thread::yield();
  reg.release();
  EXPECT_TRUE(finished);
}

}  // namespace
}  // namespace vantle
