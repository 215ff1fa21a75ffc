/*
 * Captures what the logger writes and compares it byte for byte. The clock, level, prefix and
 * output are global settings of the logger, so the fixture fixes the time before each test and
 * resets the shared state afterwards. Tests change the settings either directly or through
 * environment variables, which take effect only when initLoggingFromEnvironment is called. They
 * then log inside capture, which sends the output into a pipe and returns it as a string.
 */
#include "foundation/logger.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <optional>

namespace {

// Counts how often it is formatted. It holds a pointer so that copies made on the way to the
// formatter share one counter.
struct Counted {
  int* calls;
};

}  // namespace

// A specialization of an fmt template can't be declared inside vantle::foundation, which is why
// this and Counted stand before that namespace opens.
template <>
struct fmt::formatter<Counted> : fmt::formatter<int> {
  // Raises the counter and prints the new value, so the first time it is formatted gives "1".
  auto format(const Counted& c, format_context& ctx) const {
    return fmt::formatter<int>::format(++*c.calls, ctx);
  }
};

namespace vantle::foundation {
namespace {

// 19000 whole days plus 14 hours, 3 minutes and 7 seconds, which is 14:03:07 UTC, the time in the
// expected lines.
std::chrono::system_clock::time_point fixedTime() {
  return std::chrono::system_clock::time_point(
      std::chrono::seconds(19000 * 86400 + 14 * 3600 + 3 * 60 + 7));
}

class LoggerTest : public ::testing::Test {
 protected:
  // setClock returns the clock it replaces, which TearDown needs to put back.
  void SetUp() override { previousClock_ = setClock(&fixedTime); }
  void TearDown() override {
    setClock(previousClock_);
    setLevel(LevelInfo);
    setPrefix("");
    unsetenv("VANTLE_LOG");
    unsetenv("VANTLE_LOG_PREFIX");
  }

  // Everything the logger writes while `body` runs.
  static std::string capture(const std::function<void()>& body) {
    // Nobody reads the pipe while body runs, so its output has to fit into the pipe's buffer; more
    // than that would block the writer for good.
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return "pipe failed";
    int previous = setOutput(fds[1]);
    body();
    setOutput(previous);
    // The write end must be closed before reading. While it is open, read would wait for more data
    // instead of returning 0, and the loop would not end.
    close(fds[1]);
    std::string out;
    char buf[4096];
    for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, n);
    close(fds[0]);
    return out;
  }

  LineClock previousClock_ = nullptr;
};

TEST_F(LoggerTest, LineFormat) {
  Logger svn = Logger::With("svn:vantle-client");
  Logger tagged = Logger::With("wc");
  // The stray spaces are deliberate: key and value are trimmed, so the line shows [copy=wc-01].
  tagged.tags = {{" copy", "wc-01 "}};
  struct Case {
    std::string prefix;
    Logger logger;
    bool trace;
    std::string want;
  } cases[] = {
      {"", svn, true,
       "14:03:07 🔬 svn:vantle-client:  exec: /usr/local/bin/svn --non-interactive "
       "--no-auth-cache update . (dir=/srv/wc-01)\n"},
      {"job7", svn, false,
       "14:03:07 job7 🐞 svn:vantle-client:  exec: /usr/local/bin/svn "
       "--non-interactive --no-auth-cache update . (dir=/srv/wc-01)\n"},
      {"", Logger::With(""), false,
       "14:03:07 🐞:  exec: /usr/local/bin/svn --non-interactive "
       "--no-auth-cache update . (dir=/srv/wc-01)\n"},
      {"", tagged, true,
       "14:03:07 🔬 wc:  [copy=wc-01] exec: /usr/local/bin/svn "
       "--non-interactive --no-auth-cache update . (dir=/srv/wc-01)\n"},
  };
  // The highest level, so that both the debug and the trace lines get through.
  setLevel(LevelTrace);
  for (const auto& c : cases) {
    setPrefix(c.prefix);
    std::string got = capture([&] {
      std::string args = "--non-interactive --no-auth-cache update .";
      if (c.trace) {
        c.logger.Tracef("exec: {} {} (dir={})", "/usr/local/bin/svn", args, "/srv/wc-01");
      } else {
        c.logger.Debugf("exec: {} {} (dir={})", "/usr/local/bin/svn", args, "/srv/wc-01");
      }
    });
    EXPECT_EQ(got, c.want);
  }
}

TEST_F(LoggerTest, EnvironmentSetsLevelAndPrefix) {
  struct Case {
    // An unset variable and an empty one are separate cases; for the level both lead to the same
    // result, with only the error line written.
    std::optional<std::string> log, prefix;
    std::string want;  // which of debug (d), trace (t) and error (e) lines were written
  } cases[] = {
      {"TRACE", std::nullopt, "dte"},    {"debug", std::nullopt, "de"},
      {"info", std::nullopt, "e"},       {"verbose", std::nullopt, "e"},
      {std::nullopt, std::nullopt, "e"}, {"", std::nullopt, "e"},
      {"0", std::nullopt, ""},           {"5", "job7", "dte"},
  };
  Logger log = Logger::With("s");
  for (const auto& c : cases) {
    c.log ? setenv("VANTLE_LOG", c.log->c_str(), 1) : unsetenv("VANTLE_LOG");
    c.prefix ? setenv("VANTLE_LOG_PREFIX", c.prefix->c_str(), 1) : unsetenv("VANTLE_LOG_PREFIX");
    // Starts from a level that writes nothing. If initialization left the level alone for unset or
    // unknown values, the expected error line would be missing.
    setLevel(LevelOff);
    initLoggingFromEnvironment();
    std::string lead = c.prefix ? "14:03:07 " + *c.prefix + " " : "14:03:07 ";
    std::string want;
    for (char m : c.want) {
      // Builds lines such as "14:03:07 job7 🐞 s:  d". The letters in want must stand in the order
      // of the calls below: d, t, e.
      want += lead + (m == 'd' ? "🐞" : m == 't' ? "🔬" : "!") + " s:  " + m + "\n";
    }
    std::string got = capture([&] {
      log.Debugf("d");
      log.Tracef("t");
      log.logf(LevelError, "!", "e");
    });
    EXPECT_EQ(got, want) << "VANTLE_LOG=" << c.log.value_or("(unset)");
  }
}

TEST_F(LoggerTest, JournalLinesStartWithTheirPriority) {
  struct stat st {};
  ASSERT_EQ(fstat(STDERR_FILENO, &st), 0);
  // Under systemd, JOURNAL_STREAM holds the device and inode number of the journal's stream.
  // Building it from the real stderr makes the logger believe that stderr goes to the journal.
  const std::string journal = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
  Logger log = Logger::With("s");
  auto lines = [&] {
    return capture([&] {
      log.logf(LevelError, "!", "e");
      log.Warnf("w");
      log.logf(LevelInfo, "i", "i");
      log.Debugf("d");
      log.Tracef("t");
    });
  };
  setenv("VANTLE_LOG", "trace", 1);
  setenv("JOURNAL_STREAM", journal.c_str(), 1);
  // The decision is made here and compares with stderr, so the priorities appear even though
  // capture sends the lines to a pipe.
  initLoggingFromEnvironment();
  // The numbers are syslog priorities: 3 error, 4 warning, 6 info, 7 debug. Trace shares 7, as
  // syslog has nothing below debug.
  EXPECT_EQ(lines(),
            "<3>14:03:07 ! s:  e\n<4>14:03:07 ⚠️ s:  w\n<6>14:03:07 i s:  i\n"
            "<7>14:03:07 🐞 s:  d\n<7>14:03:07 🔬 s:  t\n");
  unsetenv("JOURNAL_STREAM");
  // Unsetting the variable alone changes nothing; initialization has to run again to drop the
  // priorities.
  initLoggingFromEnvironment();
  EXPECT_EQ(lines(),
            "14:03:07 ! s:  e\n14:03:07 ⚠️ s:  w\n14:03:07 i s:  i\n14:03:07 🐞 s:  d\n"
            "14:03:07 🔬 s:  t\n");
}

TEST_F(LoggerTest, SetLevelString) {
  // Names match in any letter case. Whatever isn't recognized gives 3, which includes the empty
  // text, " debug" with its untrimmed space and the out-of-range "6".
  struct Case {
    std::string text;
    int level;
  } cases[] = {
      {"0", 0},     {"OFF", 0},     {"silent", 0}, {"1", 1},       {"Err", 1},
      {"error", 1}, {"2", 2},       {"warn", 2},   {"WARNING", 2}, {"4", 4},
      {"debug", 4}, {"5", 5},       {"Trace", 5},  {"info", 3},    {"3", 3},
      {"", 3},      {"verbose", 3}, {" debug", 3}, {"6", 3},
  };
  for (const auto& c : cases) {
    // No case expects -1, so a call that left the level unchanged would be noticed.
    setLevel(-1);
    SetLevelString(c.text);
    EXPECT_EQ(currentLevel(), c.level) << '"' << c.text << '"';
  }
}

TEST_F(LoggerTest, FilteredLinesAreNotFormatted) {
  int calls = 0;
  Logger log = Logger::With("s");
  EXPECT_EQ(capture([&] { log.Tracef("{}", Counted{&calls}); }), "");
  EXPECT_EQ(calls, 0);
  setLevel(LevelTrace);
  // The same call with trace enabled prints 1, which proves that the counter works and that the
  // zero above came from filtering.
  EXPECT_EQ(capture([&] { log.Tracef("{}", Counted{&calls}); }), "14:03:07 🔬 s:  1\n");
}

}  // namespace
}  // namespace vantle::foundation
