#include "cli/output.h"

#include <unistd.h>

#include "base/file.h"
#include "cli/run_flags.h"

namespace vantle::cli {

Error writeStdout(std::string_view text) {
  if (int errnum = writeAll(STDOUT_FILENO, text); errnum != 0) {
    return pathError("write", "/dev/stdout", errnum);
  }
  return {};
}

int printResult(std::string_view command, std::string_view text) {
  if (Error err = writeStdout(text)) {
    reportFailure(command, err);
    return 1;
  }
  return 0;
}

}  // namespace vantle::cli
