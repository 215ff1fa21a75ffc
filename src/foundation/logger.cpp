/*
 * Builds each log line in full and hands it to the output descriptor in one call. A message that
 * passes the level test in logf reaches writeLine, which reads the clock and formats the tags
 * first, then takes the mutex to join the pieces and write them. Level, descriptor, journal flag
 * and clock are separate atomics, so they can change while other threads log; the prefix is a
 * string and needs the mutex. Until initLoggingFromEnvironment runs, the initial values below
 * apply.
 */
#include "foundation/logger.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <mutex>

#include "base/file.h"
#include "base/integer.h"
#include "base/text.h"

namespace vantle::foundation {
namespace {

std::atomic<int> levelNow{LevelInfo};
std::atomic<int> outputFd{STDERR_FILENO};
std::atomic<bool> toJournal{false};
// The unary plus turns the captureless lambda into a plain function pointer, the type this atomic
// holds.
std::atomic<LineClock> lineClock{+[] { return std::chrono::system_clock::now(); }};

// Guards the prefix as well as the output, so that a line is built and written as one step.
std::mutex outputMutex;
std::string prefix;

std::string timeOfDay(std::chrono::system_clock::time_point now) {
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm utc{};
  // gmtime_r fills the caller's struct. gmtime would share one static buffer between threads, and
  // writeLine calls this before it holds the mutex.
  gmtime_r(&t, &utc);
  return fmt::format("{:02}:{:02}:{:02}", utc.tm_hour, utc.tm_min, utc.tm_sec);
}

// The map is sorted, so tags come out in key order: {b: 2, a: 1} gives " [a=1 b=2]". No tags give
// an empty piece, without brackets.
std::string tagPiece(const std::map<std::string, std::string>& tags) {
  std::string joined;
  for (const auto& [k, v] : tags) {
    if (!joined.empty()) joined += ' ';
    joined += k;
    joined += '=';
    joined += v;
  }
  std::string_view kept = trimSpace(joined);
  if (kept.empty()) return {};
  return fmt::format(" [{}]", kept);
}

}  // namespace

void setLevel(int l) { levelNow.store(l); }
int currentLevel() { return levelNow.load(); }

void SetLevelString(std::string_view text) {
  std::string t(text);
  for (char& c : t) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  // Stays in force for text that no branch below matches, which includes "3" and "info".
  int l = LevelInfo;
  if (t == "0" || t == "off" || t == "silent") {
    l = LevelOff;
  } else if (t == "1" || t == "err" || t == "error") {
    l = LevelError;
  } else if (t == "2" || t == "warn" || t == "warning") {
    l = LevelWarn;
  } else if (t == "4" || t == "debug") {
    l = LevelDebug;
  } else if (t == "5" || t == "trace") {
    l = LevelTrace;
  }
  setLevel(l);
}

void setPrefix(std::string p) {
  std::lock_guard lock(outputMutex);
  prefix = std::move(p);
}

void initLoggingFromEnvironment() {
  setLevel(LevelInfo);
  const char* value = std::getenv("VANTLE_LOG");
  if (value != nullptr && *value != '\0') SetLevelString(value);
  const char* p = std::getenv("VANTLE_LOG_PREFIX");
  setPrefix(p != nullptr ? p : "");
  // Decided once and kept: a later setOutput does not change whether lines carry a priority.
  toJournal.store(journalStreamMatches(std::getenv("JOURNAL_STREAM"), STDERR_FILENO));
}

bool journalStreamMatches(const char* journalStream, int fd) {
  if (journalStream == nullptr) return false;
  std::string_view text = journalStream;
  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos) return false;
  const IntegerRules digits{.sign = false, .min = 0};
  ParsedInteger device = parseInteger(text.substr(0, colon), digits);
  ParsedInteger inode = parseInteger(text.substr(colon + 1), digits);
  struct stat st {};
  if (!device || !inode || ::fstat(fd, &st) != 0) return false;
  // Both numbers must agree, because an inode number is unique only within its device.
  return static_cast<std::uint64_t>(device.value) == st.st_dev &&
         static_cast<std::uint64_t>(inode.value) == st.st_ino;
}

std::string_view priorityPrefix(int level) {
  if (!toJournal.load()) return {};
  switch (level) {
    case LevelError:
      return "<3>";
    case LevelWarn:
      return "<4>";
    case LevelInfo:
      return "<6>";
    default:
      return "<7>";
  }
}

int setOutput(int fd) { return outputFd.exchange(fd); }
LineClock setClock(LineClock c) { return lineClock.exchange(c); }

void Logger::writeLine(int level, std::string_view marker, std::string_view message) const {
  std::string time = timeOfDay(lineClock.load()());
  std::string tagText = tagPiece(tags);
  std::lock_guard lock(outputMutex);
  std::string line(priorityPrefix(level));
  line += time;
  line += ' ';
  if (!prefix.empty()) {
    line += prefix;
    line += ' ';
  }
  line += marker;
  if (!scope.empty()) {
    line += ' ';
    line += scope;
  }
  // With tags the line reads "scope:  [a=1] text"; without them two spaces remain between the
  // colon and the message.
  line += ": ";
  line += tagText;
  line += ' ';
  line += message;
  line += '\n';
  writeAll(outputFd.load(), line);
}

}  // namespace vantle::foundation
