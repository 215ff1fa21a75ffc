#include "zarar/window.h"

#include <algorithm>

#include "ssh/session.h"
#include "zarar/transport.h"

namespace vantle::zarar {
namespace {

// A server that stages a window before it keeps it may lack room for a large one only.
constexpr std::string_view kInsufficientSpace = "zarar.insufficient_space";

}  // namespace

WindowSizer::WindowSizer(const WindowPolicy& policy, Duration sessionTimeout)
    : first_(policy.first),
      ceiling_(std::max(policy.first, policy.max)),
      size_(policy.first),
      target_(policy.target),
      sessionTimeout_(sessionTimeout) {}

void WindowSizer::succeeded(std::int64_t bytes, Duration took) {
  std::int64_t next = size_;
  if (took < target_) {
    next = size_ > ceiling_ / 2 ? ceiling_ : size_ * 2;
  } else if (took > 2 * target_) {
    next = size_ / 2;
  }
  next = std::min(next, ceiling_);
  if (took > Duration::zero() && bytes > 0) {
    // Bytes that half the session timeout carries at this window's rate; in long double, since
    // a rate times a day of nanoseconds does not fit 64 bits.
    const long double carried = static_cast<long double>(bytes) *
                                static_cast<long double>((sessionTimeout_ / 2).count()) /
                                static_cast<long double>(took.count());
    if (carried < static_cast<long double>(next)) next = static_cast<std::int64_t>(carried);
  }
  size_ = std::max(next, first_);
}

bool WindowSizer::failed() {
  if (size_ <= first_) return false;
  size_ = std::max(size_ / 2, first_);
  ceiling_ = size_;
  return true;
}

bool smallerWindowMayPass(const Error& err) {
  if (err.is(ErrCanceled)) return false;
  if (const RemoteError* remote = asRemoteError(err)) return remote->Body.Key == kInsufficientSpace;
  if (ssh::isTransportFailure(err) || err.is(ssh::ErrExitMissing)) return true;
  const ssh::ExitStatus* exit = err.as<ssh::ExitStatus>();
  return exit != nullptr && !exit->signal.empty();
}

Duration exchangeTimeout(Duration profileTimeout) {
  return profileTimeout < Duration(1) ? Duration(std::chrono::minutes(30)) : profileTimeout;
}

bool Windows::sendAgainSmaller(const Context& ctx, const Error& err, WindowSizer& sizer) const {
  return adaptive() && !ctx.done() && smallerWindowMayPass(err) && sizer.failed();
}

}  // namespace vantle::zarar
