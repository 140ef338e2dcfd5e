#pragma once
// The app of each window of a desktop that tells a window's process (sway,
// KWin), named as AppResolver names it, so that an app is one app under
// every back-end. A process's program and sandbox do not change while it
// runs: each process and window name is resolved once, and forgotten with
// the last window that named it.
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <utility>

#include "blocker/host/AppResolver.h"

namespace tovren {

class WindowApps {
public:
    WindowApps() = default;
    explicit WindowApps(AppResolver resolver) : resolver_(std::move(resolver)) {}

    // The app of a window of process `pid` (0 when not known) whose
    // application id is `applicationID`; empty when nothing names it.
    const std::string& appOf(std::int32_t pid, const std::string& applicationID);
    // Forgets what only processes other than `pids` named.
    void keepOnly(const std::set<std::int32_t>& pids);

private:
    AppResolver resolver_;
    std::map<std::pair<std::int32_t, std::string>, std::string> known_;
};

}  // namespace tovren
