#pragma once
// Time-zone change notices on Linux: the folder holding the zone link
// (/etc/localtime, replaced when timedated or an administrator changes the
// zone) is watched with inotify on a thread of its own; every change of the
// link's entry is a notice.
#include <filesystem>
#include <memory>

#include "weather/core/SkySystem.h"

namespace tovren {

class LocaltimeNotices final : public SkyZoneNotices {
public:
    // Watches `link` (default /etc/localtime) through its folder.
    explicit LocaltimeNotices(std::filesystem::path link = "/etc/localtime");
    ~LocaltimeNotices() override;

    std::shared_ptr<void> subscribe(std::function<void()> notice) override;

private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace tovren
