/*
 * Formats a run's outcome as one line ending in a line feed, with the counters that belong to its
 * kind: a reconcile of revision 12 that wrote 3 files and removed 1 gives "reconciled revision=12
 * written=3 removed=1".
 */
#include "nwc/result.h"

#include <fmt/format.h>

namespace vantle::nwc {

std::string nwcResult::line() const {
  switch (kind) {
    case Kind::clean:
      return fmt::format("clean skipped-deleted={}\n", SkippedDeleted);
    case Kind::published:
      return fmt::format("published={} skipped-deleted={}\n", Published, SkippedDeleted);
    case Kind::confirmed:
      return fmt::format("published={} skipped-deleted={} (confirmed after lost reply)\n",
                         Published, SkippedDeleted);
    case Kind::reconciled:
      return fmt::format("reconciled revision={} written={} removed={}\n", Revision.value_or(0),
                         Written, Removed);
  }
  return {};
}

}  // namespace vantle::nwc
