// The adaptive window's rules, window by window, and which failed windows are worth a smaller
// one.
#include "zarar/window.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/context.h"
#include "ssh/session.h"
#include "zarar/transport.h"

namespace vantle::zarar {
namespace {

using namespace std::chrono_literals;

// In 64 bits, so that sizes such as 1024 * MiB and the products made from them do not depend on
// the width of int.
constexpr std::int64_t MiB = 1 << 20;

// One window of a run: acknowledged after `took`, or failed (took unused); then the size the
// sizer gives the next one and, for a failure, whether the window is sent again.
struct Step {
  bool ok;
  std::int64_t bytes;
  Duration took;
  std::int64_t next;
  bool again = false;
};
Step ok(std::int64_t bytes, Duration took, std::int64_t next) { return {true, bytes, took, next}; }
// Carries no byte count or duration because WindowSizer::failed() takes neither: a failure is
// judged by the current size alone.
Step failed(std::int64_t next, bool again) { return {false, 0, 0s, next, again}; }

// The steps place the target at 8 s: 4 s still doubles, 8 s and 16 s keep the size, 17 s halves
// it. The timeout sets a second limit from the measured rate. With a 10 s timeout, 64 MiB in 9 s
// is about 7 MiB/s, which allows some 36 MiB in half the timeout, and the floor lifts that back to
// 64 MiB.
TEST(WindowSizerTest, GrowsWithFastWindowsWithinTheTimeoutAndBacksOffAfterFailures) {
  struct Case {
    std::string name;
    Duration timeout;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"windows faster than the target double up to 1 GiB",
       30min,
       {ok(64 * MiB, 500ms, 128 * MiB), ok(128 * MiB, 1s, 256 * MiB), ok(256 * MiB, 2s, 512 * MiB),
        ok(512 * MiB, 4s, 1024 * MiB), ok(1024 * MiB, 7s, 1024 * MiB)}},
      {"a window that takes the target or up to twice it keeps the size",
       30min,
       {ok(64 * MiB, 1s, 128 * MiB), ok(128 * MiB, 8s, 128 * MiB), ok(128 * MiB, 16s, 128 * MiB)}},
      {"a window slower than twice the target halves the next, never below 64 MiB",
       30min,
       {ok(64 * MiB, 1s, 128 * MiB), ok(128 * MiB, 1s, 256 * MiB), ok(256 * MiB, 17s, 128 * MiB),
        ok(128 * MiB, 40s, 64 * MiB), ok(64 * MiB, 60s, 64 * MiB)}},
      {"a window the clock saw take no time doubles",
       30min,
       {ok(64 * MiB, 0s, 128 * MiB)}},
      // Half of 10 s at 64 MiB/s is 320 MiB: the doubling to 512 MiB stops there.
      {"no window larger than half the session timeout carries at the rate just seen",
       10s,
       {ok(64 * MiB, 1s, 128 * MiB), ok(128 * MiB, 2s, 256 * MiB), ok(256 * MiB, 4s, 320 * MiB)}},
      {"the timeout never takes a window below 64 MiB",
       10s,
       {ok(64 * MiB, 9s, 64 * MiB)}},
      {"a failure above 64 MiB is sent again at half the size, the largest of the run from then",
       30min,
       {ok(64 * MiB, 1s, 128 * MiB), ok(128 * MiB, 1s, 256 * MiB), ok(256 * MiB, 1s, 512 * MiB),
        failed(256 * MiB, true), ok(256 * MiB, 1s, 256 * MiB), failed(128 * MiB, true),
        failed(64 * MiB, true), ok(64 * MiB, 1s, 64 * MiB), failed(64 * MiB, false)}},
      {"a failure of the first window stands", 30min, {failed(64 * MiB, false)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new sizer for each case, because its size and the lowered ceiling left by a failure carry
    // over from window to window. After a failure at 512 MiB, a fast window of 256 MiB no longer
    // doubles.
    WindowSizer sizer(WindowPolicy{}, c.timeout);
    EXPECT_EQ(sizer.size(), 64 * MiB);
    for (std::size_t i = 0; i < c.steps.size(); i++) {
      SCOPED_TRACE("window " + std::to_string(i + 1));
      const Step& s = c.steps[i];
      if (s.ok) {
        sizer.succeeded(s.bytes, s.took);
      } else {
        // Called once per failed step, since the call itself halves the size as well as telling
        // whether to send again.
        EXPECT_EQ(sizer.failed(), s.again);
      }
      EXPECT_EQ(sizer.size(), s.next);
    }
  }
}

TEST(WindowSizerTest, OnlyTheDefaultWindowAdapts) {
  // `windows` follows later assignments to this variable, which is how the loop below changes the
  // setting without building a new object.
  std::int64_t configured = DefaultWindowSize;
  const Windows windows{configured, WindowPolicy{}, {}};
  WindowSizer sizer(windows.policy, 30min);
  // Moves the sizer to 128 MiB, so the next check shows that the window size really comes from it.
  sizer.succeeded(64 * MiB, 1s);
  EXPECT_EQ(windows.next(sizer), 128 * MiB);
  // A size set to anything but the default is used as it stands, whatever the sizer says. Zero
  // gives the default size but does not turn adapting on.
  for (auto [set, want] : {std::pair<std::int64_t, std::int64_t>{1000, 1000},
                           {0, DefaultWindowSize},
                           {MaxWindowSize, MaxWindowSize}}) {
    configured = set;
    EXPECT_FALSE(windows.adaptive()) << set;
    EXPECT_EQ(windows.next(sizer), want) << set;
  }
}

// Stands for an error answer from the server. The rows built with it expect different verdicts by
// key, so the key has to decide.
Error remote(const std::string& key) {
  return Error::WithPayload("refused " + key,
                            RemoteError{ErrorBody{.Code = "c", .Key = key, .Message = "refused"}});
}

// Marks an error as a lost connection and keeps `why` as its cause. Both are needed: a deadline
// and a cancellation carry the same mark, yet only the deadline makes a smaller window worth
// trying.
Error lostWith(const Error& why) {
  return Error::WithPayload(why.message(), ssh::TransportFailure{}, why);
}

TEST(SmallerWindowMayPassTest, OnlyCutExchangesAndRoomRefusals) {
  struct Case {
    std::string name;
    Error err;
    bool want;
  };
  // The same outer words, "Zarar session failed", appear in rows with both verdicts, so the
  // decision must rest on what the error carries inside. A command ended by a signal counts as cut
  // off; one that exited with status 1 gave its own verdict, and a smaller window would not change
  // it.
  const Case cases[] = {
      {"the session's deadline cut the window",
       Error::Wrap("Zarar session failed", lostWith(ErrDeadlineExceeded)), true},
      {"the connection broke while sending",
       Error::Wrap("send Zarar window after 5 of 10 bytes", lostWith(Error::New("reset"))), true},
      {"the command ended without a status", Error::Wrap("Zarar session failed", ssh::ErrExitMissing),
       true},
      {"the command was killed",
       Error::Wrap("Zarar session failed",
                   Error::WithPayload("killed", ssh::ExitStatus{-1, "KILL"})),
       true},
      {"the server refused the window for room", remote("zarar.insufficient_space"), true},
      {"the command failed with a status",
       Error::Wrap("Zarar session failed", Error::WithPayload("status 1", ssh::ExitStatus{1, ""})),
       false},
      {"an offset conflict", remote("zarar.offset_conflict"), false},
      {"a denied access", remote("zarar.access_denied"), false},
      {"the worker's own stop", Error::Wrap("Zarar session failed", lostWith(ErrCanceled)), false},
      {"an answer that breaks the protocol",
       Error::New("Zarar server did not confirm the requested durable offset"), false},
      {"no connection at all", Error::Wrap("connect Zarar endpoint", Error::New("refused")), false},
      {"a local write", Error::New("receive Zarar window after 5 of 10 bytes: no space"), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(smallerWindowMayPass(c.err), c.want) << c.name;
  }
}

}  // namespace
}  // namespace vantle::zarar
