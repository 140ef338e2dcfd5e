#pragma once
// How long the application takes from the start of its process to the first
// moment its main window is visible on screen, written once per launch as one
// line to the agent log: "app · first frame · <ms> ms after launch".
#include <cstdint>
#include <filesystem>
#include <string>

#include "support/Clock.h"
#include "support/Queue.h"

namespace tovren {

class LaunchTiming {
public:
    // `background`: where the file append runs, so the window's thread never
    // waits for the disk. It must outlive the posted work.
    LaunchTiming(SystemTime started, std::filesystem::path log, const Clock& clock,
                 Queue& background);

    // The window drew a frame or changed its visibility; the first call with
    // `visible` true measures and writes the line, later calls do nothing.
    void windowShown(bool visible);
    bool recorded() const { return recorded_; }

    // The line's text for a whole number of milliseconds (negative: 0).
    static std::string line(std::int64_t milliseconds);

private:
    SystemTime started_;
    std::filesystem::path log_;
    const Clock& clock_;
    Queue& background_;
    bool recorded_ = false;
};

}  // namespace tovren
