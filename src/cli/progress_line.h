// The progress of long work on standard error. On a terminal: one line that each report rewrites,
// cut to the terminal's width. Elsewhere, only when a -progress interval is given: one plain line
// per interval, fit for a log file or the system journal. Otherwise nothing, so that scripts see
// only the documented output.
#pragma once

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include "base/duration.h"
#include "base/progress.h"

namespace vantle::cli {

// Rate over the last few seconds of samples of a growing byte count.
class ProgressRate {
 public:
  using Clock = std::chrono::steady_clock;
  // A count that went back (a new attempt) starts the measurement again.
  void add(Clock::time_point at, std::int64_t bytes);
  void reset() { samples_.clear(); }
  // Bytes per second, or 0 while too little is known (under half a second of samples).
  double perSecond() const;

 private:
  std::deque<std::pair<Clock::time_point, std::int64_t>> samples_;
};

// What a line shows besides the report itself.
struct ProgressFigures {
  double rate = 0;     // bytes per second; 0 while not known
  Duration inPhase{};  // how long the phase has run
  Duration elapsed{};  // since the first report
};

// "zarar-put: transferring 64.0 MiB of 1.0 GiB, 12.5 MiB/s, 1m18s left"; for a phase that moves no
// bytes "zarar-put: committing 1.0 GiB of 1.0 GiB, for 12s". Within `columns` less one (the last
// column would wrap on some terminals) figures are left out from the end, the command's word
// before each of them, and the phase is cut when even it does not fit; no bound when `columns` is
// 0 or less (the width is not known).
std::string terminalProgressText(std::string_view word, const Progress& p, const ProgressFigures& f,
                                 int columns);

// One line for a log, ended by a line feed, with raw numbers: bytes, bytes per second, whole
// seconds, and "-" for what is not known:
// "zarar-put: progress phase=transferring done=67108864 total=1073741824 rate=13107200 left=78
// elapsed=5".
std::string plainProgressText(std::string_view word, const Progress& p, const ProgressFigures& f);

class ProgressLine {
 public:
  using Clock = std::chrono::steady_clock;
  // `interval` is the -progress flag; zero leaves a standard error that is no terminal without
  // progress. `fd` is standard error but in tests.
  explicit ProgressLine(std::string word, Duration interval = {}, int fd = STDERR_FILENO);
  ~ProgressLine();
  ProgressLine(const ProgressLine&) = delete;
  ProgressLine& operator=(const ProgressLine&) = delete;

  bool active() const { return mode_ != Mode::Off; }
  // May be called from any thread. A terminal's line is redrawn at once; plain lines take the
  // latest report at each interval.
  void report(const Progress& p);
  // Takes the line off a terminal and holds the plain lines, so that what follows (a result, a
  // failure) stands alone; the next report shows again.
  void clear();

 private:
  enum class Mode { Off, Terminal, Plain };
  void tick(std::stop_token stop, Duration period);
  ProgressFigures figuresLocked(Clock::time_point now) const;
  void drawLocked(Clock::time_point now);
  void clearLocked();

  const std::string word_;
  const int fd_;
  Mode mode_ = Mode::Off;
  std::mutex mu_;
  std::condition_variable_any wake_;
  std::optional<Progress> last_;
  bool held_ = false;
  bool shown_ = false;
  ProgressRate rate_;
  Clock::time_point start_{};
  Clock::time_point phaseStart_{};
  std::jthread ticker_;  // last: it uses everything above
};

}  // namespace vantle::cli
