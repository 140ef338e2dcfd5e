/*
 * Answers which browsers are installed and whether the blocker can read them, and carries a
 * person's request for access through to a stored answer. Both browsers and requestPermission put
 * their slow work on one serial queue and rely on permission, which turns a status into a word and
 * usually keeps it in the settings. The desktop is reached through the functions in Desktop, which
 * systemDesktop fills with real ones. App scans and login items are passed straight on.
 */
#include "blocker/desktop/DesktopBlockerSystem.h"

#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>

#include <chrono>
#include <thread>

#include "blocker/desktop/AppScanner.h"
#include "blocker/desktop/BrowserFlagEntry.h"
#include "blocker/desktop/KeyValueSettings.h"
#include "blocker/desktop/LoginItemService.h"
#include "platform/GObjectPtr.h"
#include "support/SerialQueue.h"

namespace tovren {
namespace {

// Each browser has its own settings entry; changing this form would lose the decisions already
// kept.
std::string key(SupportedBrowser browser) {
    return "blocker.permission." + std::string(browser.rawValue());
}

bool desktopEntryExists(const std::string& id) {
    GDesktopAppInfo* info = g_desktop_app_info_new(id.c_str());
    if (!info) return false;
    g_object_unref(info);
    return true;
}

bool launchInBackground(const std::string& id) {
    const GObjectPtr<GDesktopAppInfo> info(g_desktop_app_info_new(id.c_str()));
    if (!info) return false;
    // No startup notification and no timestamp: the window manager is not
    // asked to bring the browser forward.
    const GObjectPtr<GAppLaunchContext> context(g_app_launch_context_new());
    return g_app_info_launch(G_APP_INFO(info.get()), nullptr, context.get(), nullptr);
}

}  // namespace

DesktopBlockerSystem::Desktop DesktopBlockerSystem::systemDesktop() {
    Desktop desktop;
    desktop.installed = desktopEntryExists;
    desktop.access = std::make_shared<AtspiBrowserAccess>();
    desktop.launch = launchInBackground;
    // The result of install is dropped because false also means that the entry already has the
    // flag, which is no reason to stop a request.
    desktop.prepare = [](const DesktopBrowser& browser, const std::string& id) {
        if (browser.chromiumFamily) BrowserFlagEntry::install(id);
    };
    desktop.running = [](const DesktopBrowser& browser) {
        return AtspiBrowserAccess::running(browser.processNames);
    };
    desktop.scanApps = AppScanner::scanApps;
    desktop.sleep = [](std::chrono::milliseconds pause) { std::this_thread::sleep_for(pause); };
    return desktop;
}

DesktopBlockerSystem::DesktopBlockerSystem(Desktop desktop,
                                           std::shared_ptr<KeyValueSettings> settings,
                                           std::shared_ptr<LoginItemService> loginItem)
    : desktop_(std::move(desktop)),
      settings_(std::move(settings)),
      loginItem_(std::move(loginItem)),
      queue_(std::make_unique<SerialQueue>("com.quelvarion.tovren.blocker-system")) {}

DesktopBlockerSystem::~DesktopBlockerSystem() = default;

// The order of desktopIDs decides: the first installed id wins, and requestPermission prepares and
// launches that one. An empty string means that none is installed.
std::string DesktopBlockerSystem::installedID(SupportedBrowser browser) const {
    for (const auto& id : DesktopBrowsers::of(browser).desktopIDs) {
        if (desktop_.installed(id)) return id;
    }
    return {};
}

// With ask false this is a passive look; with ask true a person is waiting for the answer. It can
// sleep between checks, so it is called from jobs on queue_.
std::string DesktopBlockerSystem::permission(SupportedBrowser browser, bool ask) {
    const DesktopBrowser& facts = DesktopBrowsers::of(browser);
    using Status = BrowserAccess::Status;
    Status status = desktop_.access->check(facts);
    // Granted before, with the desktop's accessibility found off (a session
    // where nothing kept the switch): it is switched on again, so that the
    // browser shows its pages on the bus when it starts from now on (a
    // Chromium-family browser looks only then).
    if (!ask && status == Status::accessibilityOff && settings_->get(key(browser)) == "granted") {
        desktop_.access->enable();
        status = desktop_.access->check(facts);
    }
    // Only a request waits for the browser to appear, for at most steps pauses; a passive look
    // does not sleep.
    for (int i = 0; ask && status == Status::notRunning && i < steps; ++i) {
        desktop_.sleep(step);
        status = desktop_.access->check(facts);
    }
    std::string word;
    switch (status) {
        case Status::granted:
            word = "granted";
            break;
        case Status::accessibilityOff: {
            // Until the person asks, accessibility being off is no refusal.
            const auto stored = settings_->get(key(browser));
            // On a passive look with nothing stored the word is not-asked. With granted stored and
            // the switch still off after enable, it is denied; once that is stored, later looks no
            // longer try the switch.
            word = !ask && (!stored || *stored == "not-asked") ? "not-asked" : "denied";
            break;
        }
        case Status::notExposed:
            word = "denied";
            break;
        case Status::error:
            word = "error";
            break;
        // Both returns skip the write below, so looking while a browser is closed does not erase a
        // stored granted.
        case Status::notRunning:
            // Nothing was decided: the last decision stands, and is kept.
            if (ask) return "error";
            return settings_->get(key(browser)).value_or("not-asked");
    }
    settings_->set(key(browser), word);
    return word;
}

void DesktopBlockerSystem::browsers(
    std::function<void(std::vector<BrowserPermission>)> completion) {
    // The job holds a plain this, so the object must still exist when it runs. The completion is
    // called inside the job, not on the caller's stack.
    queue_->async([this, completion = std::move(completion)] {
        std::vector<BrowserPermission> list;
        for (const auto browser : SupportedBrowser::allCases()) {
            if (installedID(browser).empty()) continue;
            list.push_back({browser, true, permission(browser, false)});
        }
        completion(std::move(list));
    });
}

std::vector<std::string> DesktopBlockerSystem::otherBrowsers() {
    std::vector<std::string> names;
    for (const auto& other : DesktopBrowsers::others()) {
        for (const auto& id : other.desktopIDs) {
            // One installed id is enough; the break keeps a browser with several installed ids
            // from being listed twice.
            if (desktop_.installed(id)) {
                names.push_back(other.name);
                break;
            }
        }
    }
    return names;
}

void DesktopBlockerSystem::requestPermission(SupportedBrowser browser,
                                             std::function<void(std::string)> completion) {
    const std::string id = installedID(browser);
    // This answer arrives before the call returns, while the later ones come from the queue, so a
    // caller must cope with both.
    if (id.empty()) {
        completion("error");
        return;
    }
    queue_->async([this, browser, id, completion = std::move(completion)] {
        const DesktopBrowser& facts = DesktopBrowsers::of(browser);
        // The switch and the flag come before the launch because a Chromium-family browser takes
        // them up as it starts. A browser that already runs is not launched again.
        desktop_.access->enable();
        desktop_.prepare(facts, id);
        if (!desktop_.running(facts)) {
            if (!desktop_.launch(id)) {
                completion("error");
                return;
            }
            bool started = false;
            // A successful launch only means that the start was requested, so the process itself
            // is looked for, and the loop ends as soon as it shows up.
            for (int i = 0; i < steps && !started; ++i) {
                desktop_.sleep(step);
                started = desktop_.running(facts);
            }
            // Giving up here leaves the stored word as it was, since permission has not run.
            if (!started) {
                completion("error");
                return;
            }
        }
        // A browser joins the accessibility bus a few moments after it
        // starts, or after accessibility is switched on while it runs (as
        // Firefox does); one that stays away must be restarted once.
        for (int i = 0;
             i < steps && desktop_.access->check(facts) == BrowserAccess::Status::notExposed;
             ++i) {
            desktop_.sleep(step);
        }
        // Checks afresh and settles the word. The loop above stores nothing and also ends on
        // statuses such as notRunning, for which permission has its own wait.
        completion(permission(browser, true));
    });
}

void DesktopBlockerSystem::scanApps(std::function<void(std::vector<ScannedApp>)> completion) {
    desktop_.scanApps(std::move(completion));
}

std::string DesktopBlockerSystem::openAtLoginStatus() { return OpenAtLogin::status(*loginItem_); }

std::string DesktopBlockerSystem::setOpenAtLogin(bool on) {
    return OpenAtLogin::set(on, *loginItem_);
}

void DesktopBlockerSystem::openLoginItems() { loginItem_->openSystemSettingsLoginItems(); }

std::optional<DesktopHelperReport> DesktopBlockerSystem::desktopHelper() {
    // systemDesktop sets no helper, and calling an empty std::function throws, so its absence is
    // answered with an empty optional.
    return desktop_.helper ? desktop_.helper() : std::nullopt;
}

}  // namespace tovren
