// TCP connections that give up on time: a connect bounded by a timeout and by a context, so a
// cancelled command does not sit out a slow or silent network.
#pragma once

#include <string_view>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"

namespace vantle::ssh {

// Connects to host:port, trying each address the host resolves to, until one answers, the
// timeout passes or the context ends. Returns a connected, blocking socket that the caller
// closes. Errors read "dial tcp <address>: <reason>"; an ended context is the reason, and stays
// testable (ErrCanceled, ErrDeadlineExceeded).
Outcome<int> dialTCP(const Context& ctx, std::string_view host, int port, Duration timeout);

// The SSH library is handed a duplicate of the connected socket, never the socket itself: the
// library closes the descriptor it was given on some failures of the connection but leaves it
// open on a clean disconnect and when the session is freed. After the session is freed,
// `closeSocketCopy` closes the duplicate only while it still refers to the original's socket,
// so a number that the library closed, and that the process has since reused, is never
// touched. The original must still be open.
Outcome<int> copySocketForLibrary(int original);
void closeSocketCopy(int copy, int original);

}  // namespace vantle::ssh
