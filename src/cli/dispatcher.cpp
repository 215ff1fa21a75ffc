#include "cli/dispatcher.h"

namespace vantle::cli {

int run(int, char**) { return 2; }

}  // namespace vantle::cli
