// The machine's zone followed through the zone link: replacing the link
// reaches the watcher without a restart; a watcher that is gone is left out.
#include <gtest/gtest.h>

#include <condition_variable>
#include <thread>

#include "weather/desktop/LocaltimeNotices.h"

namespace tovren {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A replaced link is told at once through inotify, and within the polling
// period where the kernel gives no inotify instance (another process may hold
// every one this user has): three periods leave room for a loaded machine.
constexpr auto noticeBound = 3 * fileStampPollPeriod;

// As the machine gives it (inotify, or polled when the user's instances are
// spent) and polled on purpose, at a short period.
class LocaltimeNoticesWatch : public ::testing::TestWithParam<bool> {};

INSTANTIATE_TEST_SUITE_P(LocaltimeNotices, LocaltimeNoticesWatch, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Polled" : "AsTheMachineGives"; });

TEST_P(LocaltimeNoticesWatch, ReplacingTheLinkRefreshesTheWatcher) {
    const fs::path folder = fs::temp_directory_path() /
                            ("localtime-" + std::to_string(::getpid()) + (GetParam() ? "-p" : ""));
    fs::remove_all(folder);
    fs::create_directories(folder);
    const fs::path link = folder / "localtime";
    fs::create_symlink("/usr/share/zoneinfo/Europe/Paris", link);

    std::mutex mutex;
    std::condition_variable changed;
    int reads = 0;
    LocaltimeNotices notices(link, {.poll = GetParam(), .pollPeriod = 50ms});
    auto watcher = SkyTimeZoneWatcher::make(&notices, [&] {
        std::lock_guard lock(mutex);
        ++reads;
        changed.notify_all();
        const auto target = fs::read_symlink(link).string();
        return target.substr(target.find("zoneinfo/") + 9);
    });
    EXPECT_EQ(watcher->identifier(), "Europe/Paris");

    // Replaced the way timedated does it: a new link renamed over the old.
    fs::create_symlink("/usr/share/zoneinfo/Asia/Tokyo", folder / ".localtime.new");
    fs::rename(folder / ".localtime.new", link);
    // The watcher keeps what the read returns once the read is over.
    const auto deadline = std::chrono::steady_clock::now() + noticeBound;
    while (watcher->identifier() != "Asia/Tokyo" && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
    EXPECT_EQ(watcher->identifier(), "Asia/Tokyo");

    // Once the watcher is gone, a notice reads nothing; a probe subscribed
    // beside it shows when the notice has been delivered.
    int probed = 0;
    auto probe = notices.subscribe([&] {
        std::lock_guard lock(mutex);
        ++probed;
        changed.notify_all();
    });
    watcher.reset();
    const int before = reads;
    fs::create_symlink("/usr/share/zoneinfo/UTC", folder / ".localtime.new");
    fs::rename(folder / ".localtime.new", link);
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, noticeBound, [&] { return probed >= 1; }));
        EXPECT_EQ(reads, before);
    }
    fs::remove_all(folder);
}

TEST(SkyTimeZoneWatcher, UnknownIdentifierFallsBackToTheSystemZone) {
    auto watcher = SkyTimeZoneWatcher::make(nullptr, [] { return std::string("Nowhere/Land"); });
    EXPECT_EQ(watcher->identifier(), "Nowhere/Land");
    EXPECT_EQ(watcher->zone(), SkyTimeZoneWatcher::systemRead());
}

TEST(SkyUnits, TemperatureUnitFromTheLocale) {
    const std::pair<const char*, const char*> cases[] = {
        {"en_US.UTF-8", "F"}, {"en_GB.UTF-8", "C"}, {"de_DE", "C"},
        {"C", "C"},           {"POSIX", "C"},       {"", "C"},
    };
    for (const auto& [locale, unit] : cases) {
        EXPECT_EQ(SkyUnits::temperatureUnit(locale), unit) << locale;
    }
}

}  // namespace
}  // namespace tovren
