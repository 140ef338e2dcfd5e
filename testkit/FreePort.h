#pragma once
// Free loopback ports for tests that start servers and peers.

namespace tovren::testkit {

// A port from `low` to `high` that nothing was bound to on 127.0.0.1 a moment
// ago. The default range keeps clear of the ports a running copy of the
// application uses (55180-55182) and is what the QA mode accepts.
unsigned short freePort(unsigned short low = 56000, unsigned short high = 65000);

}  // namespace tovren::testkit
