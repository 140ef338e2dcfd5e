#pragma once
// Time-zone change notices on Linux: the folder holding the zone link
// (/etc/localtime, replaced when timedated or an administrator changes the
// zone) is watched with inotify on a thread of its own; every change of the
// link's entry is a notice. Where the kernel gives no inotify instance (each
// user has few, and a busy desktop spends them), the link is looked at every
// `fileStampPollPeriod` instead, and the log says so once.
#include <chrono>
#include <filesystem>
#include <memory>

#include "support/FileStamp.h"
#include "weather/core/SkySystem.h"

namespace tovren {

class LocaltimeNotices final : public SkyZoneNotices {
public:
    struct Options {
        // Looks at the link every `pollPeriod` as when the kernel gives no
        // inotify instance, which is then the case whatever this says.
        bool poll = false;
        std::chrono::milliseconds pollPeriod = fileStampPollPeriod;
    };

    // Watches `link` (default /etc/localtime) through its folder.
    explicit LocaltimeNotices(std::filesystem::path link = "/etc/localtime");
    LocaltimeNotices(std::filesystem::path link, Options options);
    ~LocaltimeNotices() override;

    std::shared_ptr<void> subscribe(std::function<void()> notice) override;

private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace tovren
