// A small process-wide diagnostic logger. Lines go to standard error, one write each, filtered by
// one global level (0 off, 1 error, 2 warn, 3 info, 4 debug, 5 trace; default 3) and shaped as
//   HH:MM:SS [prefix ]marker[ scope]: [ [k=v ...]] message
// with the time of day in UTC. Any thread may log; lines never interleave.
#pragma once

#include <fmt/format.h>

#include <chrono>
#include <map>
#include <string>
#include <string_view>
#include <utility>

namespace vantle::foundation {

inline constexpr int LevelOff = 0;
inline constexpr int LevelError = 1;
inline constexpr int LevelWarn = 2;
inline constexpr int LevelInfo = 3;
inline constexpr int LevelDebug = 4;
inline constexpr int LevelTrace = 5;

void setLevel(int level);
int currentLevel();

// Case-insensitive: "0"/"off"/"silent", "1"/"err"/"error", "2"/"warn"/"warning", "4"/"debug",
// "5"/"trace"; any other text means level 3.
void SetLevelString(std::string_view text);

// Meant to be set once at start-up, before other threads exist.
void setPrefix(std::string prefix);

// Start-up: level 3, then VANTLE_LOG (through SetLevelString) and VANTLE_LOG_PREFIX when they are
// set and non-empty, and whether standard error is the system journal (journalStreamMatches).
void initLoggingFromEnvironment();

// Whether JOURNAL_STREAM ("<device>:<inode>", as the service manager sets it) names the file that
// `fd` is open on. A child that inherited the variable but had its standard error sent elsewhere
// (a pipe, a file) sees no match.
bool journalStreamMatches(const char* journalStream, int fd);

// What starts each line of this level on standard error: its syslog priority ("<3>" error,
// "<4>" warn, "<6>" info, "<7>" debug and trace) when standard error is the journal, so that the
// journal files the line under it; elsewhere nothing.
std::string_view priorityPrefix(int level);

// Seams for tests: the descriptor lines are written to (standard error by default) and the clock
// that stamps them. Each returns the previous setting.
using LineClock = std::chrono::system_clock::time_point (*)();
int setOutput(int fd);
LineClock setClock(LineClock clock);

// A scoped logger value. Messages use fmt's "{}" formatting, done only when the line is written.
struct Logger {
  std::string scope;
  std::map<std::string, std::string> tags;

  // A logger with this scope and no tags.
  static Logger With(std::string scope) { return Logger{std::move(scope), {}}; }

  template <typename... Args>
  void Warnf(fmt::format_string<Args...> format, Args&&... args) const {
    logf(LevelWarn, "⚠️", format, std::forward<Args>(args)...);
  }

  template <typename... Args>
  void Debugf(fmt::format_string<Args...> format, Args&&... args) const {
    logf(LevelDebug, "🐞", format, std::forward<Args>(args)...);
  }

  template <typename... Args>
  void Tracef(fmt::format_string<Args...> format, Args&&... args) const {
    logf(LevelTrace, "🔬", format, std::forward<Args>(args)...);
  }

  template <typename... Args>
  void logf(int level, std::string_view marker, fmt::format_string<Args...> format,
            Args&&... args) const {
    if (currentLevel() < level) return;
    writeLine(level, marker, fmt::format(format, std::forward<Args>(args)...));
  }

 private:
  void writeLine(int level, std::string_view marker, std::string_view message) const;
};

}  // namespace vantle::foundation
