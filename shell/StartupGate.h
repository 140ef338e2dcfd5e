#pragma once
// The gates of start-up that may refuse a launch: an option start-up does not
// know, a test-only bundle without a test run, test flags without what they
// need, a test run combined with a self-check, and a test run whose private
// data folder or ports are not acceptable. A refusal is one line on standard
// error and an exit status.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "settings/LaunchFlags.h"
#include "guards/QAIsolation.h"
#include "platform/BundleInfo.h"

namespace tovren {

struct StartupRefusal {
    std::string text;  // written to standard error, followed by a line feed
    int status = 0;
    bool operator==(const StartupRefusal&) const = default;
};

namespace StartupGate {

// An option start-up does not know, as Linux programs refuse one.
inline constexpr int unknownOptionStatus = 2;
// Refused flags and failed test-run preconditions.
inline constexpr int refusedStatus = 7;
// A test run without its web files or its private port.
inline constexpr int unavailableStatus = 8;

// The first option of the command line that start-up does not know, before
// anything else is looked at.
std::optional<StartupRefusal> checkOptions(const std::vector<std::string>& arguments);

// The bundle and flag gates, before anything touches the disk.
std::optional<StartupRefusal> checkFlags(const LaunchFlags& flags, const BundleInfo& info);

// A test run's preconditions (its data folder and ports), then its run mark
// in the data folder unless it resumes. Only for test runs.
std::optional<StartupRefusal> checkTestRun(const LaunchFlags& flags,
                                           const QAIsolation::Environment& environment,
                                           const std::filesystem::path& temporaryDirectory);

}  // namespace StartupGate
}  // namespace tovren
