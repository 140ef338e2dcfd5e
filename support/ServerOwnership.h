#pragma once

namespace tovren {

// Who serves the loopback port after a start: this copy (own), another
// running Tovren that answered the health probe (foreign), or nobody we can
// rely on (failed).
enum class ServerOwnership { own, foreign, failed };

}  // namespace tovren
