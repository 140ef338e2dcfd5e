// The blocker host on a real desktop (Xvfb, openbox, the accessibility bus,
// Chromium on a loopback page): one look at the front app with the window
// list and the engine's decision, and one read of the browser's front tab,
// kept address bar and full lookup.
#include <benchmark/benchmark.h>
#include <gtk/gtk.h>

#include <memory>

#include "blocker/core/BlockerCore.h"
#include "blocker/core/PublicSuffixes.h"
#include "BlockerTestSupport.h"
#include "LoopbackPages.h"
#include "PrivateDesktop.h"
#include "blocker/host/AtspiBrowserLookup.h"
#include "blocker/host/LinuxBrowsers.h"
#include "blocker/host/x11/X11Desktop.h"
#include "platform/ChildProcess.h"

namespace tovren {
namespace {

using hosttest::runUntil;

struct Scene {
    hosttest::LoopbackPages pages;
    std::shared_ptr<ChildProcess> chromium;
    std::unique_ptr<X11Desktop> x11;
    std::shared_ptr<blockertest::FakeBlockerClock> clock =
        std::make_shared<blockertest::FakeBlockerClock>();
    std::unique_ptr<BlockerCore> core;
    ActivationTracker tracker;

    Scene() {
        PublicSuffixes::setModuleResourcePath(TOVREN_PUBLIC_SUFFIX_LIST);
        auto& desktop = hosttest::PrivateDesktop::shared();
        gtk_init_check();
        x11 = std::make_unique<X11Desktop>();
        chromium = desktop.launch(
            "/usr/lib/chromium/chromium",
            {"--no-sandbox", "--no-first-run", "--disable-gpu", "--password-store=basic",
             "--force-renderer-accessibility",
             "--user-data-dir=" + (desktop.folder() / "chromium").string(),
             "--host-resolver-rules=MAP example.org 127.0.0.1", "--window-size=1200,800",
             "http://example.org:" + std::to_string(pages.port()) + "/"},
            {"ACCESSIBILITY_ENABLED=1"});
        runUntil(
            [&] {
                auto front = x11->frontmost();
                return front && front->pid == chromium->pid();
            },
            std::chrono::seconds(30));
        core = std::make_unique<BlockerCore>(clock,
                                             std::make_shared<blockertest::MemoryBlockerStore>());
        std::vector<BlockItem> items{{"site:example.org", "Example"}};
        for (int i = 0; i < 40; ++i) {
            items.push_back(
                {"app:org.example.App" + std::to_string(i), "App " + std::to_string(i)});
        }
        core->setList(true, items,
                      std::vector<BlockWindow>{BlockWindow{"w", {1, 2, 3, 4, 5, 6, 7}, 540, 720}},
                      core->list().rev);
    }
};

Scene& scene() {
    static Scene* s = new Scene();
    return *s;
}

void BM_LookFrontAppWindowsAndDecision(benchmark::State& state) {
    Scene& s = scene();
    for (auto _ : state) {
        auto front = s.x11->frontmost();
        auto windows = s.x11->windows();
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
BENCHMARK(BM_LookFrontAppWindowsAndDecision)->Unit(benchmark::kMicrosecond);

void BM_TabReadKeptAddressBar(benchmark::State& state) {
    Scene& s = scene();
    AtspiBrowserLookup lookup;
    const auto pid = static_cast<std::int32_t>(s.chromium->pid());
    runUntil([&] { return lookup.read(SupportedBrowser::chrome, pid).has_value(); },
             std::chrono::seconds(30));
    for (auto _ : state) {
        auto tab = lookup.read(SupportedBrowser::chrome, pid);
        if (!tab) state.SkipWithError("no tab read");
        benchmark::DoNotOptimize(tab);
    }
}
BENCHMARK(BM_TabReadKeptAddressBar)->Unit(benchmark::kMillisecond);

void BM_TabReadFullLookup(benchmark::State& state) {
    Scene& s = scene();
    const auto pid = static_cast<std::int32_t>(s.chromium->pid());
    for (auto _ : state) {
        AtspiBrowserLookup lookup;  // a new connection and a full search
        auto tab = lookup.read(SupportedBrowser::chrome, pid);
        if (!tab) state.SkipWithError("no tab read");
        benchmark::DoNotOptimize(tab);
    }
}
BENCHMARK(BM_TabReadFullLookup)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tovren
