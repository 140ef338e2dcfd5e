#pragma once
// The profile a test starts Firefox with.
#include <filesystem>
#include <string>
#include <vector>

namespace tovren::testkit {

// Makes `profile` (when missing) and writes its user.js: the `localDomains`
// resolve to this machine; no first-run, welcome or default-browser pages;
// and none of the work Firefox starts behind a new profile's first window
// (the preloaded new-tab page, safe-browsing lists, studies, telemetry,
// add-on, search and plug-in updates, captive-portal checks). That work
// took about a sixth of each test browser's processor time, and this
// machine's closed network refuses what it asks for anyway.
void writeFirefoxProfile(const std::filesystem::path& profile,
                         const std::vector<std::string>& localDomains = {});

}  // namespace tovren::testkit
