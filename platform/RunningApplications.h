#pragma once
// The running applications of a bundle identifier: processes whose executable
// sits in a bundle (<root>/Contents/MacOS/<name>) whose Info.plist names that
// identifier. Only processes whose executable this user may read are seen.
#include <sys/types.h>

#include <string_view>
#include <vector>

namespace tovren::RunningApplications {

std::vector<pid_t> withBundleIdentifier(std::string_view identifier);

}  // namespace tovren::RunningApplications
