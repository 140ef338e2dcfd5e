// What a person can do with KWin's own window menu, its scripts and its
// window rules while the blocker's card shows, run under this run's KWin
// (5.27, Plasma 6): a window made Keep Above or Full Screen never stands
// over the card, and the card's own Keep Above turned off, Keep Below set,
// transparency or the card closed is undone, so that the card stays above
// the window in front; a window rule forced on the card is told or held
// against, and the card held again once it goes; and the front window is
// the one that had the focus last, not a window kept above without it.
// Under other desktops these tests are skipped: their own tests hold them.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <vector>

#include "BlockerHostFakes.h"
#include "DesktopOfThisRun.h"
#include "EngineTest.h"
#include "KwinPerson.h"
#include "WaylandCardTest.h"
#include "WaylandProbe.h"
#include "blocker/host/BlockerReturnText.h"
#include "blocker/host/BlockerReturnWindow.h"
#include "blocker/host/BlockerRuntime.h"
#include "blocker/host/BrowserTabReading.h"
#include "blocker/host/DesktopBlockerEnvironment.h"
#include "blocker/host/GLibBlockerWaits.h"
#include "platform/ChildProcess.h"
#include "support/Log.h"
#include "testkit/TempFolder.h"
#include "testkit/desktop/PrivateDesktop.h"

namespace tovren {
namespace {

using hosttest::KwinPerson;
using hosttest::launchWaylandProbe;
using testkit::runUntil;

// The lines that find the card and the window of process `pid` ("c", "w").
std::string cardAnd(pid_t pid) {
    return "var c = windowOf(" + std::to_string(getpid()) + ", " +
           nlohmann::json(BlockerReturnText::cardLabel).dump() + ");\nvar w = windowOf(" +
           std::to_string(pid) + ");\n";
}

// The runtime blocking the probe app under this run's KWin, with the card
// of this process; another app beside it that is not blocked.
class KwinCardTest : public hosttest::WaylandCardTest {
protected:
    void SetUp() override {
        const auto& run = hosttest::desktopOfThisRun();
        ASSERT_TRUE(run.failure.empty()) << run.failure;
        if (!run.name.starts_with("kwin")) GTEST_SKIP() << "KWin's window menu only";
        std::filesystem::permissions(probeRuntime.path(), std::filesystem::perms::owner_all);
        connectTo(*run.compositor);
        if (HasFatalFailure()) return;
        environment = std::make_unique<DesktopBlockerEnvironment>(*desktop, card, tabs, waiter);
        runtime = std::make_unique<BlockerRuntime>(
            *core, *environment, BlockerRuntimeServices{waiter, timers, clockEvents},
            BlockerFirstBlockNote::inMemory(), [] {});
    }
    void TearDown() override {
        if (runtime) runtime->stop();
        // The desktop goes last: the card holds it through the environment.
        runtime.reset();
        environment.reset();
        desktop.reset();
    }

    bool probeHidden() {
        const auto windows = desktop->windowsOf(static_cast<std::int32_t>(blocked->pid()));
        return !windows.empty() &&
               std::all_of(windows.begin(), windows.end(), [](const auto& w) { return w.minimized; });
    }
    bool cardActive() {
        for (const auto& w : desktop->windowsOf(getpid()))
            if (desktop->titleOf(w.id) == BlockerReturnText::cardLabel && !w.minimized)
                return desktop->activeWindow() == w.id;
        return false;
    }

    // Blocks the probe, starts it and the other app, and waits until the
    // probe is hidden under the active card.
    void startBlockedProbeBesideAnother() {
        setList(true, {probe}, std::vector<BlockWindow>{daily(540, 720)});
        runtime->start();
        other = launchWaylandProbe(compositor->socket(), probeRuntime.path(), "org.tovren.OtherProbe");
        ASSERT_TRUE(runUntil([&] {
            return !desktop->windowsOf(static_cast<std::int32_t>(other->pid())).empty();
        })) << "the other app showed no window";
        blocked = launchWaylandProbe(compositor->socket(), probeRuntime.path());
        ASSERT_TRUE(runUntil([&] { return probeHidden() && card.isVisible() && cardActive(); }))
            << "the blocked app was not hidden under the active card";
        // Placed: kept above on every desktop.
        ASSERT_TRUE(runUntil([&] {
            const auto placed = person.run(cardAnd(other->pid()) + "report(state(c));");
            return placed && placed->is_object() && (*placed)["keepAbove"] == true &&
                   (*placed)["onAllDesktops"] == true;
        })) << "the card was never placed";
    }

    // The card lies above the other app's window, as KWin stacks them, kept
    // above on every desktop, shown, opaque and not full screen, with the
    // other app shown; `after` names what came before, for the failure.
    void expectCardAboveTheOther(const std::string& after,
                                 std::chrono::milliseconds limit = std::chrono::seconds(60)) {
        std::optional<nlohmann::json> last;
        const bool held = runUntil(
            [&] {
                last = person.run(cardAnd(other->pid()) +
                                  "report({card: state(c), other: state(w), "
                                  "cardAbove: !!c && above(c, w)});");
                if (!last || (*last)["cardAbove"] != true) return false;
                const auto& c = (*last)["card"];
                return c["keepAbove"] == true && c["keepBelow"] == false &&
                       c["onAllDesktops"] == true && c["fullScreen"] == false &&
                       c["minimized"] == false && c["opacity"] == 1;
            },
            limit);
        EXPECT_TRUE(held) << after << ": the card was not held above the other app: "
                          << (last ? last->dump() : "(no report)");
        if (held) {
            EXPECT_EQ((*last)["other"]["minimized"], false) << after << ": " << last->dump();
        }
    }

    hosttest::NoTabs tabs;
    std::unique_ptr<DesktopBlockerEnvironment> environment;
    std::unique_ptr<BlockerRuntime> runtime;
    const BlockItem probe{"app:org.tovren.BlockedProbe", "Blocked Probe"};
    testkit::TempFolder probeRuntime{"tovren-probe-runtime-"};
    std::shared_ptr<ChildProcess> blocked;
    std::shared_ptr<ChildProcess> other;
    KwinPerson person;
};

struct PersonsWay {
    const char* name;
    // What the person does to the other app's window `w` or to the card `c`.
    const char* lines;
};

// The other app, not blocked, made Keep Above or Full Screen and then
// brought to the front over the card: within a look the card stands above
// it again, and the other app stays shown and in use.
TEST_F(KwinCardTest, WindowKeptAboveOrFullScreenNeverStandsOverTheCard) {
    startBlockedProbeBesideAnother();
    ASSERT_FALSE(HasFailure());
    // Each way brings the other app to the front and calls covered() once
    // KWin has done it, before anything else could answer it: Full Screen
    // once the app has taken it.
    const PersonsWay ways[] = {
        {"kept above", "w.keepAbove = true; activate(w); covered();"},
        {"full screen",
         "w.fullScreenChanged.connect(function () { if (w.fullScreen) covered(); });\n"
         "w.fullScreen = true; activate(w);"},
        {"kept above and full screen",
         "w.fullScreenChanged.connect(function () { if (w.fullScreen) covered(); });\n"
         "w.keepAbove = true; w.fullScreen = true; activate(w); if (w.fullScreen) covered();"},
    };
    for (const auto& way : ways) {
        SCOPED_TRACE(way.name);
        const auto covered = person.run(
            cardAnd(other->pid()) +
            "var told = false;\nfunction covered() {\n    if (told) return;\n    told = true;\n"
            "    report({over: above(w, c), card: state(c), other: state(w)});\n}\n" +
            way.lines);
        ASSERT_TRUE(covered);
        // Full screen, KWin stacks the active window over every window kept
        // above, once it has restacked.
        ASSERT_TRUE((*covered)["over"] == true || (*covered)["other"]["fullScreen"] == true)
            << "the other app never stood over the card: " << covered->dump();
        runtime->scheduler().trigger();
        expectCardAboveTheOther(way.name);
        EXPECT_TRUE(probeHidden());
        const auto inUse = person.run(cardAnd(other->pid()) + "report(state(w).active);");
        EXPECT_TRUE(inUse && *inUse == true) << "the other app lost the focus";
    }
}

// The card's own Keep Above turned off, Keep Below set, the card closed (it
// comes back), minimised, made full screen, put on one desktop or made
// transparent (as another KWin script can): within a look it is held again,
// so that the other app brought to the front stays under it.
TEST_F(KwinCardTest, CardKeptAboveWhateverThePersonDoesToIt) {
    startBlockedProbeBesideAnother();
    ASSERT_FALSE(HasFailure());
    const PersonsWay ways[] = {
        {"Keep Above turned off", "c.keepAbove = false;"},
        {"Keep Below set", "c.keepBelow = true;"},
        {"closed", "c.closeWindow();"},
        {"minimised", "c.minimized = true;"},
        {"made full screen", "c.fullScreen = true;"},
        {"put on one desktop", "c.onAllDesktops = false;"},
        {"made transparent", "c.opacity = 0;"},
    };
    for (const auto& way : ways) {
        SCOPED_TRACE(way.name);
        ASSERT_TRUE(person.run(cardAnd(other->pid()) + way.lines + " report(true);"));
        runtime->scheduler().trigger();
        ASSERT_TRUE(runUntil([&] { return card.isVisible(); })) << "the card never came back";
        ASSERT_TRUE(person.run(cardAnd(other->pid()) + "activate(w); report(true);"));
        expectCardAboveTheOther(way.name);
        EXPECT_TRUE(probeHidden());
    }
}

// The person's window rules on the card, forced as KWin's settings page for
// them writes them, matching the card's title. Each is answered by the
// script on KWin's own news, with the app not looking meanwhile: a card made
// transparent is held opaque, also when KWin makes it so again as the focus
// moves; what KWin holds against any script (minimised, kept below, not
// kept above) is told in the log; and once the rule is removed the card is
// back above the window in front, no other window activated.
TEST_F(KwinCardTest, CardWindowRulesAnsweredAndTheirRemoval) {
    const auto folder = compositor->configFolder();
    ASSERT_FALSE(folder.empty());
    startBlockedProbeBesideAnother();
    ASSERT_FALSE(HasFailure());
    // Whatever the app would do at its next look stays undone.
    runtime->scheduler().stop();
    struct ForcedRule {
        const char* name;
        // The rule's own lines, after the card's title.
        const char* lines;
        // What the log tells while the rule stands, where KWin holds it
        // against the script, and what the card (`c`) then is.
        const char* told;
        const char* kept;
    };
    const ForcedRule rules[] = {
        {"transparent",
         "opacityactive=0\nopacityactiverule=2\nopacityinactive=0\nopacityinactiverule=2\n",
         nullptr, nullptr},
        {"minimised", "minimize=true\nminimizerule=2\n", "minimised", "c.minimized"},
        {"kept below", "below=true\nbelowrule=2\n", "below other windows", "c.keepBelow"},
        {"not kept above", "above=false\naboverule=2\n", "out of Keep Above", "!c.keepAbove"},
    };
    const std::string onTheCard =
        "Description=Tovren's card\ntitle=" + std::string(BlockerReturnText::cardLabel) +
        "\ntitlematch=1\n";
    std::vector<std::string> log;
    setLogSink([&](std::string_view line) {
        log.emplace_back(line);
        std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
    });
    struct Restore {
        KwinPerson& person;
        std::filesystem::path folder;
        ~Restore() {
            setLogSink({});
            person.setRules(folder, {});
        }
    } restore{person, folder};
    const auto told = [&](std::size_t from, const std::string& what) {
        return std::any_of(log.begin() + static_cast<std::ptrdiff_t>(from), log.end(),
                           [&](const std::string& line) {
                               return line.find("KWin keeps the card") != line.npos &&
                                      line.find(what) != line.npos;
                           });
    };
    for (const auto& rule : rules) {
        SCOPED_TRACE(rule.name);
        // The other app in front, under the card.
        ASSERT_TRUE(person.run(cardAnd(other->pid()) + "activate(w); report(true);"));
        expectCardAboveTheOther("the other app in front");
        const auto from = log.size();
        if (rule.told) {
            ASSERT_TRUE(person.setRules(folder, {onTheCard + rule.lines}));
            EXPECT_TRUE(runUntil([&] { return told(from, rule.told); }, std::chrono::seconds(10)))
                << "the log never told that KWin keeps the card " << rule.told;
            // KWin goes on answering: the script does not fight the rule.
            const auto kept = person.run(cardAnd(other->pid()) + "report(" + rule.kept + ");");
            EXPECT_TRUE(kept && *kept == true) << "KWin did not keep the rule";
        } else {
            // KWin makes the card transparent as it applies the rule, and
            // again each time the card or another window takes the focus.
            const std::string madeTransparent =
                cardAnd(other->pid()) +
                "c.opacityChanged.connect(function () { if (c.opacity < 1) report(true); });\n";
            ASSERT_TRUE(person.setRules(folder, {onTheCard + rule.lines}, madeTransparent));
            expectCardAboveTheOther(std::string(rule.name) + ", the rule applied");
            for (const char* active : {"c", "w"}) {
                ASSERT_TRUE(person.run(madeTransparent + "activate(" + active + ");"));
                expectCardAboveTheOther(std::string(rule.name) + ", " + active + " activated");
            }
        }
        const auto removed = std::chrono::steady_clock::now();
        ASSERT_TRUE(person.setRules(folder, {}));
        // Well within this: the script answers KWin at once.
        expectCardAboveTheOther(std::string(rule.name) + ", the rule removed",
                                std::chrono::seconds(10));
        std::fprintf(stderr, "%s: the card held again %lld ms after the rule's removal\n",
                     rule.name,
                     static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                std::chrono::steady_clock::now() - removed)
                                                .count()));
        EXPECT_TRUE(probeHidden());
    }
}

// The window in front, past the one the blocker looks through (the card),
// is the one that had the focus last: a window kept above, on top of the
// others without the focus, is not in front.
TEST(KwinFrontTest, FrontIsTheWindowFocusedLastNotOneKeptAbove) {
    const auto& run = hosttest::desktopOfThisRun();
    ASSERT_TRUE(run.failure.empty()) << run.failure;
    if (!run.name.starts_with("kwin")) GTEST_SKIP() << "KWin's window menu only";
    testkit::TempFolder folder("tovren-probe-runtime-");
    std::filesystem::permissions(folder.path(), std::filesystem::perms::owner_all);
    auto desktop = run.compositor->connect();
    ASSERT_TRUE(desktop);
    KwinPerson person;
    struct Started {
        std::string appID;
        std::shared_ptr<ChildProcess> process;
    };
    // Focused in this order: the one kept above first, the one in use last.
    std::vector<Started> apps;
    for (const char* appID : {"org.tovren.KeptAboveProbe", "org.tovren.EarlierProbe",
                              "org.tovren.InUseProbe"}) {
        apps.push_back({appID, launchWaylandProbe(run.compositor->socket(), folder.path(), appID)});
        const auto pid = static_cast<std::int32_t>(apps.back().process->pid());
        ASSERT_TRUE(runUntil([&] { return !desktop->windowsOf(pid).empty(); })) << appID;
        const std::string keep = apps.size() == 1 ? "w.keepAbove = true; " : "";
        ASSERT_TRUE(person.run("var w = windowOf(" + std::to_string(pid) + ");\n" + keep +
                               "activate(w); report(true);"));
        ASSERT_TRUE(runUntil([&] {
            const auto front = desktop->frontmost();
            return front && front->pid == pid;
        })) << appID << " never came to the front";
    }
    const auto inUse = desktop->frontWindow();
    ASSERT_TRUE(inUse);
    const auto front = desktop->frontmost(*inUse);
    ASSERT_TRUE(front);
    EXPECT_EQ(front->bundleID, "org.tovren.EarlierProbe")
        << "past the window in use, the front is not the one focused before it";
    run.compositor->expectLetGo(std::move(desktop));
}

// The card closed by the person and shown again by the app is kept above on
// every desktop at once, before the app places it: on a busy machine the
// app may find the new card's window only after KWin centred it where the
// card belongs, and then it has nothing to place.
TEST(KwinCardHoldTest, CardShownAgainIsKeptAboveBeforeTheAppPlacesIt) {
    const auto& run = hosttest::desktopOfThisRun();
    ASSERT_TRUE(run.failure.empty()) << run.failure;
    if (!run.name.starts_with("kwin")) GTEST_SKIP() << "KWin's window menu only";
    ASSERT_TRUE(gtk_init_check()) << "GTK cannot open KWin's display";
    auto desktop = run.compositor->connect();
    ASSERT_TRUE(desktop);
    KwinPerson person;
    const auto show = [&] {
        GtkWidget* window = gtk_window_new();
        gtk_window_set_title(GTK_WINDOW(window), BlockerReturnText::cardLabel);
        gtk_window_set_default_size(GTK_WINDOW(window), 300, 200);
        gtk_window_present(GTK_WINDOW(window));
        return window;
    };
    const auto listed = [&]() -> std::optional<std::uint32_t> {
        for (const auto& w : desktop->windowsOf(getpid()))
            if (desktop->titleOf(w.id) == BlockerReturnText::cardLabel && w.bounds.width > 0)
                return w.id;
        return std::nullopt;
    };
    const auto heldState = [&] {
        return person.run("var c = windowOf(" + std::to_string(getpid()) + ", " +
                          nlohmann::json(BlockerReturnText::cardLabel).dump() +
                          ");\nreport(c ? c.keepAbove && c.onAllDesktops : false);");
    };
    GtkWidget* first = show();
    ASSERT_TRUE(runUntil([&] { return listed().has_value(); })) << "the first card never showed";
    ASSERT_TRUE(desktop->placeOwnWindow(*listed(), BrowserBounds{100, 100, 300, 200}));
    ASSERT_TRUE(runUntil([&] {
        const auto held = heldState();
        return held && *held == true;
    })) << "the placed card was not kept above";
    const auto firstID = *listed();
    gtk_window_destroy(GTK_WINDOW(first));
    ASSERT_TRUE(runUntil([&] { return listed() != firstID; })) << "the first card never went";

    GtkWidget* second = show();
    ASSERT_TRUE(runUntil([&] { return listed().has_value(); })) << "the card never showed again";
    std::optional<nlohmann::json> held;
    EXPECT_TRUE(runUntil([&] { return (held = heldState()) && *held == true; },
                         std::chrono::seconds(10)))
        << "the card shown again was not kept above on every desktop";
    gtk_window_destroy(GTK_WINDOW(second));
    run.compositor->expectLetGo(std::move(desktop));
}

}  // namespace
}  // namespace tovren
