#pragma once
// A client connection to a port on 127.0.0.1, for tests that speak to a
// server or peer byte by byte.

namespace tovren::testkit {

// The connected socket (the caller closes it), or -1 when nothing accepted
// the connection.
int connectLoopback(unsigned short port);

}  // namespace tovren::testkit
