/*
 * Lifts the soft descriptor limit to the hard one, logging a refusal and carrying on.
 */
#include "support/OpenFileLimit.h"

#include <string>

#include "support/Log.h"

namespace tovren {

rlim_t raiseOpenFileLimit() {
    rlimit limit{};
    // Here 0 means the limit could not be read.
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
    if (limit.rlim_cur < limit.rlim_max) {
        rlimit raised = limit;
        raised.rlim_cur = limit.rlim_max;
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) return raised.rlim_cur;
        logLine("the open-file limit stays at " + std::to_string(limit.rlim_cur));
    }
    return limit.rlim_cur;
}

}  // namespace tovren
