#include "cli/output.h"

#include <unistd.h>

#include "base/file.h"
#include "base/text.h"

namespace vantle::cli {

void writeStdout(std::string_view text) { (void)writeAll(STDOUT_FILENO, text); }

void writeSvnOutput(std::string_view text) {
  if (trimSpace(text).empty()) return;
  while (text.ends_with('\n')) text.remove_suffix(1);
  writeStdout(text);
  writeStdout("\n");
}

}  // namespace vantle::cli
