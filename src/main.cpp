#include <sys/prctl.h>

#include "cli/dispatcher.h"

int main(int argc, char** argv) {
  // Private keys, the one-time password and the bootstrap seed pass through this memory: no core
  // dump may keep them, and no other process of the user may read them through /proc or ptrace.
  ::prctl(PR_SET_DUMPABLE, 0);
  return vantle::cli::run(argc, argv);
}
