// One line on a terminal's standard error that each report overwrites; nothing at all when
// standard error is not a terminal, so scripts see only the documented output.
#pragma once

#include <unistd.h>

#include <string>
#include <string_view>

#include "base/file.h"

namespace vantle::cli {

class ProgressLine {
 public:
  ProgressLine() : tty_(::isatty(STDERR_FILENO) == 1) {}
  ~ProgressLine() { clear(); }
  ProgressLine(const ProgressLine&) = delete;
  ProgressLine& operator=(const ProgressLine&) = delete;

  bool active() const { return tty_; }
  void show(const std::string& text) {
    if (!tty_) return;
    write("\r\033[K" + text);
    shown_ = true;
  }
  void clear() {
    if (shown_) write("\r\033[K");
    shown_ = false;
  }

 private:
  static void write(std::string_view s) { (void)writeAll(STDERR_FILENO, s); }
  bool tty_;
  bool shown_ = false;
};

}  // namespace vantle::cli
