// The context of calls that a test never cancels, shared so that the tests of one program,
// compiled together, do not each define it.
#pragma once

#include "base/context.h"

namespace vantle::testing {

inline const Context bg = Context::Background();

}  // namespace vantle::testing
