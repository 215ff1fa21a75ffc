#include "cli/output.h"

#include <unistd.h>

#include "base/file.h"

namespace vantle::cli {

void writeStdout(std::string_view text) { (void)writeAll(STDOUT_FILENO, text); }

}  // namespace vantle::cli
