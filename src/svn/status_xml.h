// Reads svn's XML status report as it arrives.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "svn/client.h"

namespace vantle::svn {

// Takes the report in pieces. Entries are the "entry" elements of every "target" under the
// document element, in document order; other elements and attributes are skipped. The first
// failure is kept and later pieces are ignored, so a caller can go on draining the program.
class StatusParser {
 public:
  // Paths are made relative to `root` where a lexical relative path exists.
  explicit StatusParser(std::string root);
  ~StatusParser();
  StatusParser(const StatusParser&) = delete;
  StatusParser& operator=(const StatusParser&) = delete;

  void feed(std::string_view piece);
  // Ends the document and returns the entries, or the parser's error.
  Outcome<std::vector<StatusEntry>> finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace vantle::svn
