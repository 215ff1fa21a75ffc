// How large the next window of a transfer is. Every window costs a new SSH connection, a new
// server handler and a durable flush on the server, so a fast link wants few, large windows;
// a lost connection costs the window it cut, so a window must stay short in time. Uploads and
// downloads share the rules below.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "zarar/operation.h"
#include "zarar/protocol.h"

namespace vantle::zarar {

// Hears, on the worker's thread, the offset a window has reached after every piece it moved:
// the record learns it only once the window is acknowledged (uploads) or flushed (downloads).
using WindowProgressFn = std::function<void(const Operation&, std::int64_t reached)>;

// The adaptive schedule. The target time: about 0.45 s of every window go to the connection,
// the server's handler and its flush whatever the window's size (measured against the reference
// realm behind sshd), so a window of 8 s spends about 5 % of its time on them; doubling stops
// there, which keeps what a lost connection throws away to about one or two such windows, and
// windows reach 1 GiB on links from about 64 MiB/s on.
struct WindowPolicy {
  // The first window of every run and the smallest adaptive window: a failure at this size
  // fails the transfer.
  std::int64_t first = DefaultWindowSize;
  std::int64_t max = MaxWindowSize;
  Duration target = std::chrono::seconds(8);
  // Times the windows; tests move it by hand.
  std::function<SteadyClock::time_point()> now = [] { return SteadyClock::now(); };
};

// The size of the adaptive windows of one run. A run starts again at the first size, so nothing
// of this is recorded.
//
// After a window of `bytes` that took `took`:
// - faster than the target: the next window is twice the size; slower than twice the target:
//   half the size; in between: the same size;
// - never above the policy's max, nor above a size that failed in this run (see failed);
// - never above what half the session timeout carries at the rate just seen, so that a window
//   ends within its session even when the link slows down to half its speed;
// - never below the first size.
class WindowSizer {
 public:
  WindowSizer(const WindowPolicy& policy, Duration sessionTimeout);

  // The size of the next window.
  std::int64_t size() const { return size_; }

  // A window of `bytes` was acknowledged `took` after it was asked for.
  void succeeded(std::int64_t bytes, Duration took);
  // The window failed in a way that a smaller one may not (see smallerWindowMayPass). True when
  // it is to be sent again at half the size, which is then the largest of the run; false at the
  // first size, where the failure stands.
  bool failed();

 private:
  std::int64_t first_;
  std::int64_t ceiling_;
  std::int64_t size_;
  Duration target_;
  Duration sessionTimeout_;
};

// The window settings of the upload or the download: the manager's WindowSize, read at every
// window, adapts while it is the default and is a fixed window otherwise (tests that count
// windows set one).
struct Windows {
  const std::int64_t& configured;
  WindowPolicy policy;
  WindowProgressFn progress;

  bool adaptive() const { return configured == DefaultWindowSize; }
  // The size of the next window of a run.
  std::int64_t next(const WindowSizer& sizer) const {
    return adaptive() ? sizer.size() : windowSizeOf(configured);
  }
  // Whether a window that failed with `err` is sent again, smaller, in the same run (the sizer
  // then holds the smaller size): only adaptive windows, while the run goes on, after a failure
  // that a smaller window may pass, and above the first size.
  bool sendAgainSmaller(const Context& ctx, const Error& err, WindowSizer& sizer) const;
};

// Whether a failed window might pass if it were smaller: the connection broke or the session's
// deadline cut it (also when the command then ended without a status or by a signal), or the
// server refused it for room. Refusals that any size meets again (an offset conflict, a denied
// access, an answer that breaks the protocol), local failures and the worker's own stop are
// not; neither are failures to reach the server at all.
bool smallerWindowMayPass(const Error& err);

// The session timeout that bounds one exchange with a server of this profile's timeout.
Duration exchangeTimeout(Duration profileTimeout);

}  // namespace vantle::zarar
