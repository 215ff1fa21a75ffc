#include "cli/run_flags.h"
#include "cli/sync.h"

namespace vantle::cli {

int cmdSyncNoWC(const workingCopySpec&, const Config&, const runFlags&) {
  reportFailure("sync", Error::New("publishing without a working copy is not available in this build"));
  return 1;
}

}  // namespace vantle::cli
