#pragma once
// A TCP socket bound to a port on 127.0.0.1, not yet listening.

namespace tovren::testkit {

// Bound to `port` (0: the kernel picks) with SO_REUSEADDR, like the
// application's listener: connections of the port that linger in TIME_WAIT
// do not stop the bind, a socket listening on it does. The socket (the caller
// closes it), or -1 when the bind failed.
int bindLoopback(unsigned short port);

}  // namespace tovren::testkit
