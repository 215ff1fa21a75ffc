// Catalogued faults for svn failures: a refused installation identity, and the Subversion error
// codes that callers can act on. Anything else passes through unchanged.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"

namespace vantle::svn {

// True when the error's text shows that the server refused the installation's key.
bool IsIdentityRefused(const Error& err);

// Every "svn: E<number>: <message>" in svn's standard error, in order; numbers that do not fit
// are skipped.
std::vector<std::pair<std::int64_t, std::string>> parseCLICodes(const std::string& diagnostic);

// `cause` (the failed run's error) wrapped in the fault that its diagnostic names, or `cause`
// itself. svn prints the outermost error first, so the codes are searched from the last line.
Error cliFault(const Error& cause, const std::string& diagnostic);

}  // namespace vantle::svn
