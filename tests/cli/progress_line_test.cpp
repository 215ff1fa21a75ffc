// The progress line: its texts for a terminal (fitted to the width) and for a log, the rate, and
// the line itself on a pipe and on a terminal that is resized.
#include "cli/progress_line.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <regex>
#include <thread>

#include "support/cli_runner.h"
#include "support/eventually.h"

namespace vantle::testing {
namespace {

using namespace std::chrono_literals;
using cli::ProgressFigures;

// There are 872415232 bytes left here, so at 8388608 bytes a second the time left is 104 seconds,
// shown as 1m44s.
const Progress kMoving{.phase = "transferring", .done = 201326592, .total = 1073741824};
// With moving false the terminal text gives the time spent in the phase instead of a rate and a
// time left, and the plain line puts a dash for both.
const Progress kCommitting{
    .phase = "committing", .done = 1073741824, .total = 1073741824, .moving = false};

// Figures are cut, not rounded, to whole units in the plain line: a rate of 26214.4 prints as
// 26214, and 2500ms as elapsed=2. The 33280 seconds left at that rate are 9h14m40s, of which a
// terminal shows the two largest units.
TEST(ProgressTextTest, TerminalAndPlainLines) {
  const Progress unknownTotal{.phase = "preparing", .done = 5000};
  const Progress load{.phase = "load", .moving = false};
  // A count that was not set is a dash in the plain line, not a zero, and the terminal then names
  // the total alone.
  const Progress import{.phase = "import", .total = 3145728, .moving = false};
  struct Case {
    Progress p;
    ProgressFigures f;
    std::string terminal;
    std::string plain;
  } cases[] = {
      {kMoving,
       {.rate = 8388608, .elapsed = 5s},
       "zarar-put: transferring 192.0 MiB of 1.0 GiB, 8.0 MiB/s, 1m44s left",
       "phase=transferring done=201326592 total=1073741824 rate=8388608 left=104 elapsed=5"},
      {kMoving,
       {.rate = 104857.6 / 4, .elapsed = 2500ms},
       "zarar-put: transferring 192.0 MiB of 1.0 GiB, 25.6 KiB/s, 9h14m left",
       "phase=transferring done=201326592 total=1073741824 rate=26214 left=33280 elapsed=2"},
      {kMoving,
       {},
       "zarar-put: transferring 192.0 MiB of 1.0 GiB",
       "phase=transferring done=201326592 total=1073741824 rate=- left=- elapsed=0"},
      {unknownTotal,
       {.rate = 1000, .elapsed = 2s},
       "zarar-put: preparing 4.9 KiB, 1000 B/s",
       "phase=preparing done=5000 total=- rate=1000 left=- elapsed=2"},
      // A rate left over from the windows must not show while the server commits.
      {kCommitting,
       {.rate = 512, .inPhase = 12700ms, .elapsed = 30s},
       "zarar-put: committing 1.0 GiB of 1.0 GiB, for 12s",
       "phase=committing done=1073741824 total=1073741824 rate=- left=- elapsed=30"},
      {load,
       {.inPhase = 125s, .elapsed = 3725s},
       "zarar-put: load, for 2m05s",
       "phase=load done=- total=- rate=- left=- elapsed=3725"},
      {import,
       {.rate = 99},
       "zarar-put: import 3.0 MiB, for 0s",
       "phase=import done=- total=3145728 rate=- left=- elapsed=0"},
  };
  for (const auto& c : cases) {
    // Zero columns means that the width is unknown, so nothing is dropped.
    EXPECT_EQ(cli::terminalProgressText("zarar-put", c.p, c.f, 0), c.terminal);
    EXPECT_EQ(cli::plainProgressText("zarar-put", c.p, c.f),
              "zarar-put: progress " + c.plain + "\n");
  }
}

// A line as wide as the terminal wraps, and every redraw then adds a row: the text keeps to one
// column less, dropping the time left, the rate and the command's word before the bytes.
TEST(ProgressTextTest, TerminalLineFitsTheWidth) {
  const ProgressFigures rated{.rate = 8388608};
  const ProgressFigures committing{.inPhase = 12s};
  struct Case {
    Progress p;
    ProgressFigures f;
    int columns;
    std::string text;
  } cases[] = {
      {kMoving, rated, 0, "zarar-put: transferring 192.0 MiB of 1.0 GiB, 8.0 MiB/s, 1m44s left"},
      {kMoving, rated, 68, "zarar-put: transferring 192.0 MiB of 1.0 GiB, 8.0 MiB/s, 1m44s left"},
      {kMoving, rated, 67, "transferring 192.0 MiB of 1.0 GiB, 8.0 MiB/s, 1m44s left"},
      {kMoving, rated, 56, "zarar-put: transferring 192.0 MiB of 1.0 GiB, 8.0 MiB/s"},
      {kMoving, rated, 44, "transferring 192.0 MiB of 1.0 GiB"},
      {kMoving, rated, 24, "zarar-put: transferring"},
      {kMoving, rated, 23, "transferring"},
      {kMoving, rated, 14, "transferring"},
      {kMoving, rated, 8, "transfe"},
      {kMoving, rated, 1, "t"},
      {kCommitting, committing, 44, "committing 1.0 GiB of 1.0 GiB, for 12s"},
      {kCommitting, committing, 30, "committing 1.0 GiB of 1.0 GiB"},
  };
  // At each level of detail the command's word goes first, and it comes back once a figure is
  // dropped. The full text has 67 characters and needs 68 columns; at 67 it loses "zarar-put: "
  // and has 56. At 56 columns that no longer fits, so the time left goes and the command returns,
  // which makes 55.
  for (const auto& c : cases) {
    std::string text = cli::terminalProgressText("zarar-put", c.p, c.f, c.columns);
    EXPECT_EQ(text, c.text) << c.columns << " columns";
    // One column is the exception: a column less would leave no text at all, so one character
    // stays.
    if (c.columns > 1) {
      EXPECT_LT(text.size(), static_cast<size_t>(c.columns));
    }
  }
}

// The time points are made up and passed in, so the test neither sleeps nor depends on the
// machine's speed.
TEST(ProgressRateTest, MeasuresTheLastSecondsAndStartsOverWhenTheCountGoesBack) {
  cli::ProgressRate rate;
  auto t0 = cli::ProgressRate::Clock::now();
  rate.add(t0, 0);
  EXPECT_EQ(rate.perSecond(), 0);
  rate.add(t0 + 300ms, 3000);
  EXPECT_EQ(rate.perSecond(), 0) << "too early to tell";
  rate.add(t0 + 1s, 10000);
  EXPECT_DOUBLE_EQ(rate.perSecond(), 10000);
  rate.add(t0 + 1300ms, 500);  // a new attempt starts over
  EXPECT_EQ(rate.perSecond(), 0);
  // The last sample is 80500 bytes at 41.3 seconds after t0. An average reaching back to t0 would
  // give about 1949, so exactly 2000 shows that nothing from before the restart counts.
  for (int i = 1; i <= 40; i++) rate.add(t0 + 1300ms + i * 1s, 500 + i * 2000);
  EXPECT_DOUBLE_EQ(rate.perSecond(), 2000);
}

// What has arrived at a non-blocking descriptor so far.
std::string drain(int fd) {
  std::string got;
  char buf[4096];
  // An empty pipe ends the loop with a failed read, the end of the stream with zero. On a blocking
  // descriptor the last read would hang. What was read is gone from the descriptor, so callers
  // append it to what they hold.
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
  return got;
}

TEST(ProgressLineTest, PlainLinesAtTheIntervalOnlyWhenAsked) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_NONBLOCK | O_CLOEXEC), 0);
  {
    // The inner scope ends the line before the pipe is read, so output from its destructor would
    // be caught too.
    cli::ProgressLine off("zarar-put", {}, fds[1]);
    EXPECT_FALSE(off.active());
    off.report(kMoving);
  }
  EXPECT_EQ(drain(fds[0]), "") << "no interval, no terminal: nothing";

  std::string got;
  {
    cli::ProgressLine line("zarar-put", 20ms, fds[1]);
    ASSERT_TRUE(line.active());
    EXPECT_EQ(drain(fds[0]), "") << "nothing before the first report";
    line.report(kMoving);
    // A single report has to yield three lines: the line repeats the latest figures by itself at
    // each interval.
    ASSERT_TRUE(eventually([&] {
      got += drain(fds[0]);
      return linesOf(got).size() >= 3;
    }));
    line.report(kCommitting);
    ASSERT_TRUE(eventually([&] {
      got += drain(fds[0]);
      return got.find("phase=committing") != std::string::npos;
    }));
    line.clear();
    // Lines written before clear() returned may still be in the pipe; they are taken out first so
    // that the next read sees only later ones.
    got += drain(fds[0]);
    const size_t held = got.size();
    // Five intervals of 20ms, enough for a line that still ran to show itself.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(drain(fds[0]), "") << "lines go on after clear()";
    got.resize(held);
  }
  EXPECT_EQ(drain(fds[0]), "") << "the end writes nothing";
  // Carriage returns and escapes belong to the terminal form and would spoil a log.
  EXPECT_EQ(got.find_first_of("\r\033"), std::string::npos) << got;
  // No rate is expected: the count of the moving phase never grows, and the committing phase does
  // not show one.
  const std::regex shape(
      "zarar-put: progress phase=(transferring|committing) done=[0-9]+ total=1073741824 "
      "rate=- left=- elapsed=[0-9]+");
  for (const auto& l : linesOf(got)) EXPECT_TRUE(std::regex_match(l, shape)) << l;
  EXPECT_EQ(got.back(), '\n');
  ::close(fds[0]);
  ::close(fds[1]);
}

TEST(ProgressLineTest, ATerminalLineIsRedrawnToTheWidthOfTheMoment) {
  int master = -1, slave = -1;
  winsize ws{.ws_row = 24, .ws_col = 44, .ws_xpixel = 0, .ws_ypixel = 0};
  ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, &ws), 0);
  ASSERT_EQ(::fcntl(master, F_SETFL, O_NONBLOCK), 0);
  std::string got;
  // The search covers everything received so far, so each awaited text must differ from what was
  // drawn earlier.
  auto arrived = [&](const std::string& text) {
    return eventually([&] {
      got += drain(master);
      return got.find(text) != std::string::npos;
    });
  };
  {
    cli::ProgressLine line("zarar-put", {}, slave);
    ASSERT_TRUE(line.active()) << "a terminal shows progress without an interval";
    line.report(kMoving);
    // The carriage return goes to the start of the row and the escape erases it, so a shorter text
    // leaves no remains of a longer one. At 44 columns the rest of the text is the form without
    // the command.
    EXPECT_TRUE(arrived("\r\033[Ktransferring 192.0 MiB of 1.0 GiB")) << got;
    ws.ws_col = 100;
    // The new text has 48 characters and would not fit in 44 columns, so the command's word in it
    // proves that the width is read again after the line was created.
    ASSERT_EQ(::ioctl(slave, TIOCSWINSZ, &ws), 0);
    line.report(kCommitting);
    EXPECT_TRUE(arrived("\r\033[Kzarar-put: committing 1.0 GiB of 1.0 GiB, for 0s")) << got;
    line.clear();
    EXPECT_TRUE(arrived("for 0s\r\033[K")) << got;
  }
  // The slave is still open here, so this also collects what the destructor wrote. A newline would
  // have left a row behind on the screen.
  got += drain(master);
  EXPECT_EQ(got.find('\n'), std::string::npos) << got;
  ::close(master);
  ::close(slave);
}

}  // namespace
}  // namespace vantle::testing
