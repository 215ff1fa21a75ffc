#include "cli/output.h"

#include <unistd.h>

#include "base/text.h"

namespace vantle::cli {

void writeStdout(std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(STDOUT_FILENO, text.data(), text.size());
    if (n <= 0) return;
    text.remove_prefix(static_cast<size_t>(n));
  }
}

void writeSvnOutput(std::string_view text) {
  if (trimSpace(text).empty()) return;
  while (text.ends_with('\n')) text.remove_suffix(1);
  writeStdout(text);
  writeStdout("\n");
}

}  // namespace vantle::cli
