// The blocker host on a real desktop (Xvfb, openbox, the accessibility bus,
// Firefox ESR and Chromium on a loopback page): one look at the front app with
// the window list and the engine's decision, the same look through a headless
// GNOME Shell's extension, and one read of each browser's front tab, kept
// document and full lookup.
#include <benchmark/benchmark.h>
#include <gtk/gtk.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <algorithm>

#include "blocker/core/BlockerCore.h"
#include "blocker/core/PublicSuffixes.h"
#include "BlockerTestSupport.h"
#include "LoopbackPages.h"
#include "testkit/desktop/PrivateDesktop.h"
#include "blocker/host/AtspiBrowserLookup.h"
#include "blocker/host/LinuxBrowsers.h"
#include "blocker/host/gnome/GnomeShellDesktop.h"
#include "blocker/host/gnome/GnomeShellExtension.h"
#include "blocker/host/x11/X11Desktop.h"
#include "platform/ChildProcess.h"

namespace tovren {
namespace {

using testkit::runUntil;

// The X11 desktop that the benchmarks share: pages served on loopback, both browsers showing them,
// and a blocker core with a list. The constructor's order matters, because each browser must have
// its window before the next step relies on it.
struct Scene {
    hosttest::LoopbackPages pages;
    std::shared_ptr<ChildProcess> firefox;
    std::shared_ptr<ChildProcess> chromium;
    std::unique_ptr<X11Desktop> x11;
    std::shared_ptr<blockertest::FakeBlockerClock> clock =
        std::make_shared<blockertest::FakeBlockerClock>();
    std::unique_ptr<BlockerCore> core;
    ActivationTracker tracker;

    Scene() {
        // Set before the core is built and given its site item.
        PublicSuffixes::setModuleResourcePath(TOVREN_PUBLIC_SUFFIX_LIST);
        auto& desktop = testkit::PrivateDesktop::shared();
        gtk_init_check();
        x11 = std::make_unique<X11Desktop>();
        // The profile lives in the private desktop's folder and is filled before Firefox starts,
        // since user.js is read at startup.
        const auto profile = desktop.folder() / "firefox";
        std::filesystem::create_directories(profile);
        // The first preference makes example.org resolve to this machine, so the page comes from
        // the loopback server under a real-looking host name. The others keep first-run pages and
        // prompts out of the way.
        std::ofstream(profile / "user.js")
            << "user_pref(\"network.dns.localDomains\", \"example.org\");\n"
               "user_pref(\"browser.shell.checkDefaultBrowser\", false);\n"
               "user_pref(\"browser.aboutwelcome.enabled\", false);\n"
               "user_pref(\"datareporting.policy.dataSubmissionEnabled\", false);\n";
        firefox = desktop.launch(
            "/usr/lib/firefox-esr/firefox-esr",
            {"--no-remote", "--profile", profile.string(), "--width", "1200", "--height", "800",
             "http://example.org:" + std::to_string(pages.port()) + "/"},
            {"GNOME_ACCESSIBILITY=1", "MOZ_CRASHREPORTER_DISABLE=1"});
        // Waits until a window of the Firefox process is listed. Chromium is launched only after
        // that, so that it comes up later and ends in front.
        runUntil(
            [&] {
                for (const auto& w : x11->windows()) {
                    if (w.pid == firefox->pid()) return true;
                }
                return false;
            },
            std::chrono::seconds(30));
        // The resolver rule does for Chromium what the preference does for Firefox. Renderer
        // accessibility is forced on because the tab reads go through the accessibility tree,
        // which Chromium otherwise builds only on demand.
        chromium = desktop.launch(
            "/usr/lib/chromium/chromium",
            {"--no-sandbox", "--no-first-run", "--disable-gpu", "--password-store=basic",
             "--force-renderer-accessibility",
             "--user-data-dir=" + (desktop.folder() / "chromium").string(),
             "--host-resolver-rules=MAP example.org 127.0.0.1", "--window-size=1200,800",
             "http://example.org:" + std::to_string(pages.port()) + "/"},
            {"ACCESSIBILITY_ENABLED=1"});
        // Being listed is not enough here: the look benchmark expects a front app, so this waits
        // until Chromium is the frontmost one.
        runUntil(
            [&] {
                auto front = x11->frontmost();
                return front && front->pid == chromium->pid();
            },
            std::chrono::seconds(30));
        core = std::make_unique<BlockerCore>(clock,
                                             std::make_shared<blockertest::MemoryBlockerStore>());
        std::vector<BlockItem> items{{"site:example.org", "Example"}};
        // With the site above, the list holds 41 items.
        for (int i = 0; i < 40; ++i) {
            items.push_back(
                {"app:org.example.App" + std::to_string(i), "App " + std::to_string(i)});
        }
        // One window covering all seven weekdays. The list's current revision is passed along with
        // the change.
        core->setList(true, items,
                      std::vector<BlockWindow>{BlockWindow{"w", {1, 2, 3, 4, 5, 6, 7}, 540, 720}},
                      core->list().rev);
    }
};

// Built on first use and then shared, so the slow browser starts happen once and outside the timed
// loops. The object is never deleted, which means its destructor does not run at exit.
Scene& scene() {
    static Scene* s = new Scene();
    return *s;
}

// Times one complete look: the front app, the whole window list, an evaluation without tracking
// and the activation decision.
void BM_LookFrontAppWindowsAndDecision(benchmark::State& state) {
    Scene& s = scene();
    for (auto _ : state) {
        auto front = s.x11->frontmost();
        auto windows = s.x11->windows();
        auto evaluation = s.core->evaluate(false);
        // A front app recognised as a browser gets the ignore decision, so appActivation is called
        // only for other apps. With no front app the decision is ignore too.
        bool browser = front && LinuxBrowsers::browserFor(front->bundleID).has_value();
        auto decision = front && !browser
                            ? s.core->appActivation(front->bundleID, front->bundleID, s.tracker)
                            : AppActivationDecision::ignore();
        // Keeps the optimiser from dropping work whose results are not used.
        benchmark::DoNotOptimize(windows);
        benchmark::DoNotOptimize(evaluation);
        benchmark::DoNotOptimize(decision);
        if (!front) state.SkipWithError("no front app");
    }
}
BENCHMARK(BM_LookFrontAppWindowsAndDecision)->Unit(benchmark::kMicrosecond);

// A headless GNOME Shell (Wayland only) on the private desktop's session bus
// and a system bus of its own, with our extension in place and enabled, and
// the tests' probe app in front of it.
struct GnomeScene {
    std::shared_ptr<ChildProcess> systemBus;
    std::shared_ptr<ChildProcess> shell;
    std::shared_ptr<ChildProcess> probe;
    std::unique_ptr<GnomeShellDesktop> desktop;
    // Empty when the scene is ready. Otherwise it holds the reason, which the benchmark reports as
    // its skip message.
    std::string failure;

    // Builds a child's environment: the given entries first, then this process's own variables
    // that they do not replace. With "XDG_CONFIG_HOME=/x" given, the inherited XDG_CONFIG_HOME is
    // left out.
    static std::vector<std::string> environment(std::vector<std::string> set) {
        std::vector<std::string> all = set;
        for (char** e = environ; *e; ++e) {
            const std::string entry(*e);
            // The name keeps its "=", so a variable is not mistaken for a longer one that starts
            // with the same letters.
            const std::string name = entry.substr(0, entry.find('=') + 1);
            // Inherited values of these two would point a child at the X11 desktop. A GDK_BACKEND
            // in the given set still applies, because that set was copied beforehand.
            if (name == "DISPLAY=" || name == "GDK_BACKEND=") continue;
            if (std::none_of(set.begin(), set.end(),
                             [&](const std::string& g) { return g.starts_with(name); }))
                all.push_back(entry);
        }
        return all;
    }

    GnomeScene() {
        // Builds the X11 scene first, so the private desktop and its session bus are up before the
        // shell needs them.
        Scene& x11Scene = scene();
        (void)x11Scene;
        const auto folder = testkit::PrivateDesktop::shared().folder();
        if (!std::filesystem::exists("/usr/bin/gnome-shell")) {
            failure = "gnome-shell is not installed";
            return;
        }
        // The shell reads its settings from a key file here: this process
        // keeps its settings in memory.
        GnomeShellExtension::install(TOVREN_TEST_GNOME_EXTENSION_SOURCE,
                                     GnomeShellExtension::installFolder(), 43);
        const auto keyfile = folder / "gnome-settings";
        // GLib's keyfile backend looks for glib-2.0/settings/keyfile under XDG_CONFIG_HOME, which
        // is why the shell is started with that variable pointing to this folder.
        std::filesystem::create_directories(keyfile / "glib-2.0" / "settings");
        // Enables the extension from the start. The high version number keeps the welcome dialog
        // from covering the desktop.
        std::ofstream(keyfile / "glib-2.0" / "settings" / "keyfile")
            << "[org/gnome/shell]\nenabled-extensions=['" << GnomeShellExtension::uuid
            << "']\nwelcome-dialog-last-shown-version='999'\n";
        const auto systemSocket = folder / "runtime" / "gnome-system-bus";
        // A second bus daemon stands in for the system bus, reached through
        // DBUS_SYSTEM_BUS_ADDRESS, so the shell does not use the machine's own.
        systemBus = ChildProcess::spawn(
            {"/usr/bin/dbus-daemon",
             {"--session", "--nofork", "--nopidfile", "--address=unix:path=" + systemSocket.string()}});
        // The shell connects at startup, so the socket has to exist before it is spawned.
        runUntil([&] { return std::filesystem::exists(systemSocket); }, std::chrono::seconds(10));
        ChildProcess::Options options{"/usr/bin/gnome-shell",
                                      {"--headless", "--wayland", "--no-x11", "--virtual-monitor",
                                       "1280x800", "--wayland-display", "tovren-bench-gnome"}};
        // This replaces the child's whole environment, hence the helper that merges in the
        // inherited variables.
        options.environment = environment(
            {"GSETTINGS_BACKEND=keyfile", "XDG_CONFIG_HOME=" + keyfile.string(),
             "DBUS_SYSTEM_BUS_ADDRESS=unix:path=" + systemSocket.string()});
        shell = ChildProcess::spawn(options);
        desktop = std::make_unique<GnomeShellDesktop>(GnomeShellDesktop::Options{});
        // Polls until the desktop no longer asks for a log-out, for at most 60 seconds. On a
        // timeout the constructor stops here and the probe is never started.
        if (!runUntil([&] { return !desktop->needsLogOut(); }, std::chrono::seconds(60))) {
            failure = "GNOME Shell or its extension did not start";
            return;
        }
        // The probe is sent to the headless shell by its Wayland display name, the one given to
        // the shell above, and is kept off X11 by the backend setting.
        ChildProcess::Options app{TOVREN_BLOCKER_PROBE, {"org.tovren.BlockedProbe", "500", "400"}};
        app.environment =
            environment({"WAYLAND_DISPLAY=tovren-bench-gnome", "GDK_BACKEND=wayland"});
        probe = ChildProcess::spawn(app);
        // The condition also acts: each failed poll asks for the probe to be activated again,
        // since a request made before its window exists may have no effect.
        runUntil(
            [&] {
                auto front = desktop->frontmost();
                if (front && front->pid == probe->pid()) return true;
                desktop->activate("org.tovren.BlockedProbe");
                return false;
            },
            std::chrono::seconds(30));
    }
};

// Created once, like the X11 scene, and returned even if the setup failed; callers must look at
// `failure` before using `desktop`.
GnomeScene& gnomeScene() {
    static GnomeScene* s = new GnomeScene();
    return *s;
}

// The same look through GNOME Shell's extension: the front app and its
// windows over the session bus, and the engine's decision.
void BM_GnomeLookFrontAppWindowsAndDecision(benchmark::State& state) {
    GnomeScene& g = gnomeScene();
    // The core and tracker come from the X11 scene, so both look benchmarks decide against the
    // same list.
    Scene& s = scene();
    if (!g.failure.empty()) {
        state.SkipWithError(g.failure.c_str());
        return;
    }
    for (auto _ : state) {
        auto front = g.desktop->frontmost();
        // Asks only for the front app's windows, while the X11 look fetches the whole list, so the
        // two timings do not cover identical work.
        auto windows = front ? g.desktop->windowsOf(front->pid)
                             : std::vector<BlockerReturnPlacement::Window>{};
        auto evaluation = s.core->evaluate(false);
        bool browser = front && LinuxBrowsers::browserFor(front->bundleID).has_value();
        auto decision = front && !browser
                            ? s.core->appActivation(front->bundleID, front->bundleID, s.tracker)
                            : AppActivationDecision::ignore();
        benchmark::DoNotOptimize(windows);
        benchmark::DoNotOptimize(evaluation);
        benchmark::DoNotOptimize(decision);
        if (!front) state.SkipWithError("no front app");
    }
}
BENCHMARK(BM_GnomeLookFrontAppWindowsAndDecision)->Unit(benchmark::kMicrosecond);

// One read with the document kept from the previous read.
void readKept(benchmark::State& state, SupportedBrowser browser, pid_t process) {
    // One lookup serves all iterations, which lets it reuse the document it has already found.
    AtspiBrowserLookup lookup;
    const auto pid = static_cast<std::int32_t>(process);
    // Waits until a read succeeds, as the browser may still be building its tree. That first read
    // also finds the document, so the search is not part of the timed loop.
    runUntil([&] { return lookup.read(browser, pid).has_value(); }, std::chrono::seconds(30));
    for (auto _ : state) {
        auto tab = lookup.read(browser, pid);
        if (!tab) state.SkipWithError("no tab read");
        benchmark::DoNotOptimize(tab);
    }
}

// One read from nothing: a new connection, the frame and its document found.
void readFull(benchmark::State& state, SupportedBrowser browser, pid_t process) {
    const auto pid = static_cast<std::int32_t>(process);
    // Uses throwaway lookups just to wait for the browser; nothing they find is passed on to the
    // timed ones.
    runUntil([&] { return AtspiBrowserLookup().read(browser, pid).has_value(); },
             std::chrono::seconds(30));
    for (auto _ : state) {
        // Constructed inside the loop on purpose: connecting, searching and tearing down are all
        // part of the measured time.
        AtspiBrowserLookup lookup;
        auto tab = lookup.read(browser, pid);
        if (!tab) state.SkipWithError("no tab read");
        benchmark::DoNotOptimize(tab);
    }
}

void BM_TabReadKeptDocument(benchmark::State& state) {
    // The scene is built, if need be, while the arguments are evaluated, before any timing starts.
    readKept(state, SupportedBrowser::chromium, scene().chromium->pid());
}
BENCHMARK(BM_TabReadKeptDocument)->Unit(benchmark::kMillisecond);

void BM_TabReadFullLookup(benchmark::State& state) {
    readFull(state, SupportedBrowser::chromium, scene().chromium->pid());
}
BENCHMARK(BM_TabReadFullLookup)->Unit(benchmark::kMillisecond);

void BM_FirefoxTabReadKeptDocument(benchmark::State& state) {
    // Firefox was started before Chromium and is not the front app, so this reads its tab from a
    // window in the background.
    readKept(state, SupportedBrowser::firefox, scene().firefox->pid());
}
BENCHMARK(BM_FirefoxTabReadKeptDocument)->Unit(benchmark::kMillisecond);

void BM_FirefoxTabReadFullLookup(benchmark::State& state) {
    readFull(state, SupportedBrowser::firefox, scene().firefox->pid());
}
BENCHMARK(BM_FirefoxTabReadFullLookup)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tovren
