/*
 * Turns progress reports into text and keeps that text current on one file descriptor. report()
 * stores the newest Progress and feeds byte counts to the rate measurement; a ticker thread draws
 * that stored report again at a fixed period, and drawLocked picks the terminal or the plain form.
 * Both sides meet under one mutex, and the methods ending in Locked expect their caller to hold
 * it. After clear() nothing is drawn until another report arrives. Figures that can't be told
 * travel as a zero rate, a negative count or an empty optional, and the formatters leave them out
 * or print "-".
 */
#include "cli/progress_line.h"

#include <fmt/format.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "base/file.h"

namespace vantle::cli {
namespace {

// A terminal's line without a change of state still counts the time of its phase.
constexpr Duration kTerminalRedraw = std::chrono::seconds(1);
// A shorter interval would fill a log with lines that tell nothing new.
constexpr Duration kShortestInterval = std::chrono::milliseconds(10);

// Divides by 1024 until the number is below 1024 or the last unit is reached: 67108864 becomes
// 65536, then 64, and prints as "64.0 MiB". The bound on the unit keeps the index inside the table
// for huge values.
std::string humanBytes(double n) {
  static constexpr const char* kUnits[] = {"KiB", "MiB", "GiB", "TiB", "PiB"};
  if (n < 1024) return fmt::format("{} B", static_cast<std::int64_t>(n));
  int unit = -1;
  while (n >= 1024 && unit < 4) {
    n /= 1024;
    unit++;
  }
  return fmt::format("{:.1f} {}", n, kUnits[unit]);
}

// Rounds up first, so 59.2 becomes 60 and prints as "1m00s", and a remainder above zero never
// shows as "0s". From an hour on the seconds are dropped: 3725 gives "1h02m".
std::string humanSeconds(double seconds) {
  auto s = static_cast<std::int64_t>(std::ceil(seconds));
  if (s >= 3600) return fmt::format("{}h{:02}m", s / 3600, s % 3600 / 60);
  if (s >= 60) return fmt::format("{}m{:02}s", s / 60, s % 60);
  return fmt::format("{}s", s);
}

double seconds(Duration d) { return std::chrono::duration<double>(d).count(); }

// Seconds until the phase's bytes are all done at the rate, when that can be told.
std::optional<double> secondsLeft(const Progress& p, const ProgressFigures& f) {
  // An unknown total is negative and a known done is not, so the last test also covers a missing
  // total.
  if (!p.moving || f.rate <= 0 || p.done < 0 || p.total <= p.done) return std::nullopt;
  return static_cast<double>(p.total - p.done) / f.rate;
}

int terminalColumns(int fd) {
  winsize ws{};
  if (::ioctl(fd, TIOCGWINSZ, &ws) != 0) return 0;
  return ws.ws_col;
}

}  // namespace

// After the loop the front is the newest sample that is at least ten seconds old, if there is one.
// With samples at 0, 4, 11 and 15 seconds, the one at 0 goes when 15 arrives, as the one at 4 is
// already 11 seconds old; the rate then spans 4 to 15. Two samples are kept however far apart they
// are, so slow reports still give a rate.
void ProgressRate::add(Clock::time_point at, std::int64_t bytes) {
  if (!samples_.empty() && bytes < samples_.back().second) samples_.clear();
  samples_.emplace_back(at, bytes);
  while (samples_.size() > 2 && at - samples_[1].first >= std::chrono::seconds(10)) {
    samples_.pop_front();
  }
}

double ProgressRate::perSecond() const {
  if (samples_.size() < 2) return 0;
  auto [t0, b0] = samples_.front();
  auto [t1, b1] = samples_.back();
  double s = seconds(t1 - t0);
  if (s < 0.5) return 0;
  return static_cast<double>(b1 - b0) / s;
}

// The parts are ordered by importance, since shortening drops them from the end. For the word
// "sync", "transferring 64.0 MiB of 1.0 GiB" takes 32 characters and the prefix 6: at 40 columns
// (39 usable) both fit but a rate does not, and at 36 columns the prefix goes and the size stays.
std::string terminalProgressText(std::string_view word, const Progress& p, const ProgressFigures& f,
                                 int columns) {
  std::vector<std::string> parts{p.phase};
  if (p.done >= 0) {
    parts.push_back(" " + humanBytes(static_cast<double>(p.done)) +
                    (p.total >= 0 ? " of " + humanBytes(static_cast<double>(p.total)) : ""));
  } else if (p.total >= 0) {
    parts.push_back(" " + humanBytes(static_cast<double>(p.total)));
  }
  if (!p.moving) {
    // Floored here because humanSeconds rounds up: a phase 12.9 seconds old has run "12s", not 13.
    parts.push_back(", for " + humanSeconds(std::floor(seconds(f.inPhase))));
  } else if (f.rate > 0) {
    parts.push_back(fmt::format(", {}/s", humanBytes(f.rate)));
    if (auto left = secondsLeft(p, f)) parts.push_back(", " + humanSeconds(*left) + " left");
  }
  const std::string prefix = fmt::format("{}: ", word);
  auto joined = [&](size_t n) {
    std::string text;
    for (size_t i = 0; i < n; i++) text += parts[i];
    return text;
  };
  if (columns <= 0) return prefix + joined(parts.size());
  // The command's word is what the user typed and tells least: it goes before a figure does.
  const size_t room = columns > 1 ? static_cast<size_t>(columns - 1) : 1;
  for (size_t n = parts.size(); n > 0; n--) {
    std::string body = joined(n);
    if (prefix.size() + body.size() <= room) return prefix + body;
    if (body.size() <= room) return body;
  }
  return parts.front().substr(0, room);
}

// Time left is rounded up while elapsed time is cut down to whole seconds. The fields keep their
// order and number whatever is unknown, so a script can rely on them.
std::string plainProgressText(std::string_view word, const Progress& p, const ProgressFigures& f) {
  auto number = [](std::int64_t n) { return n >= 0 ? std::to_string(n) : std::string("-"); };
  const bool rated = p.moving && f.rate > 0;
  const auto left = secondsLeft(p, f);
  return fmt::format("{}: progress phase={} done={} total={} rate={} left={} elapsed={}\n", word,
                     p.phase, number(p.done), number(p.total),
                     rated ? number(std::llround(f.rate)) : "-",
                     left ? number(static_cast<std::int64_t>(std::ceil(*left))) : "-",
                     static_cast<std::int64_t>(seconds(f.elapsed)));
}

ProgressLine::ProgressLine(std::string word, Duration interval, int fd)
    : word_(std::move(word)), fd_(fd) {
  if (::isatty(fd) == 1) {
    mode_ = Mode::Terminal;
    interval = kTerminalRedraw;
  } else if (interval > Duration::zero()) {
    mode_ = Mode::Plain;
    interval = std::max(interval, kShortestInterval);
  } else {
    // Mode stays Off and no thread starts, which is why the destructor tests joinable().
    return;
  }
  // Started last, after mode_ is settled: mode_ is not written again, so report() and active()
  // read it without the lock.
  ticker_ = std::jthread([this, interval](std::stop_token stop) { tick(stop, interval); });
}

// The thread is joined before the mutex is taken, because tick needs the mutex to wake and leave;
// joining with it held would deadlock. Clearing after the join means no late redraw can put the
// line back.
ProgressLine::~ProgressLine() {
  if (ticker_.joinable()) {
    ticker_.request_stop();
    ticker_.join();
  }
  std::lock_guard lock(mu_);
  clearLocked();
}

void ProgressLine::report(const Progress& p) {
  if (mode_ == Mode::Off) return;
  std::lock_guard lock(mu_);
  const Clock::time_point now = Clock::now();
  if (!last_) start_ = now;
  // Each phase is timed and measured on its own, so bytes counted in the previous phase don't
  // distort the new rate.
  if (!last_ || last_->phase != p.phase) {
    phaseStart_ = now;
    rate_.reset();
  }
  if (p.moving && p.done >= 0) rate_.add(now, p.done);
  last_ = p;
  held_ = false;
  if (mode_ == Mode::Terminal) drawLocked(now);
}

void ProgressLine::clear() {
  std::lock_guard lock(mu_);
  clearLocked();
}

void ProgressLine::clearLocked() {
  held_ = true;
  // Back to the first column, then erase to the end of the line. Only a terminal's draw sets
  // shown_, so these control characters don't reach a log.
  if (shown_) (void)writeAll(fd_, "\r\033[K");
  shown_ = false;
}

ProgressFigures ProgressLine::figuresLocked(Clock::time_point now) const {
  return {.rate = rate_.perSecond(), .inPhase = now - phaseStart_, .elapsed = now - start_};
}

void ProgressLine::drawLocked(Clock::time_point now) {
  if (!last_ || held_) return;
  const ProgressFigures figures = figuresLocked(now);
  if (mode_ == Mode::Plain) {
    (void)writeAll(fd_, plainProgressText(word_, *last_, figures));
    return;
  }
  // The width is read again at each redraw, so that a resized terminal keeps one line.
  (void)writeAll(fd_,
                 "\r\033[K" + terminalProgressText(word_, *last_, figures, terminalColumns(fd_)));
  shown_ = true;
}

// The mutex is held except during the wait, so drawing is covered by it. Adding the period to the
// previous deadline, not to the current time, keeps the time spent drawing from shifting later
// lines.
void ProgressLine::tick(std::stop_token stop, Duration period) {
  std::unique_lock lock(mu_);
  auto next = Clock::now() + period;
  for (;;) {
    // Woken only by the time or by the stop: reports draw a terminal's line themselves.
    wake_.wait_until(lock, stop, next, [] { return false; });
    // The wait returns false for a timeout and for a stop alike, so the token has to be asked
    // which it was.
    if (stop.stop_requested()) return;
    drawLocked(Clock::now());
    next += period;
    // A clock that fell far behind (a stopped process) starts counting again from now.
    if (next < Clock::now()) next = Clock::now() + period;
  }
}

}  // namespace vantle::cli
