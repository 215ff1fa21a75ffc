#pragma once

namespace vantle::testing {

// A loopback port that nothing listens on now, for servers that must be told their port
// rather than report the one they got. It lies outside the kernel's ephemeral range, so
// outgoing connections and port-0 listeners of tests running beside this one never take it
// in the moment between this call and the server's bind; only another explicit choice can.
int freeLoopbackPort();

}  // namespace vantle::testing
