#pragma once
#include <cstddef>

namespace tovren {

// Bounds on what all open connections together may hold.
struct ConnectionLimits {
    // Open connections; beyond it the oldest still waiting for its request
    // is closed (or, when none is, the new one).
    std::size_t connections = 256;
    // Request bytes buffered across all connections; the read that would
    // pass it closes its connection.
    std::size_t bufferedBytes = 64 * 1024 * 1024;
};

}  // namespace tovren
