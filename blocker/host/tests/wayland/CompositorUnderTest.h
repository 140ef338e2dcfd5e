#pragma once
// A Wayland compositor of a test's own, for the desktop steps every Wayland
// back-end walks alike (the tests in wayland/): how it starts, this
// machine's or a newer one inside a Debian root, how its back-end connects,
// and the checks only it can make. One runs per test process: its display
// becomes the process's own, so the card opens there.
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "blocker/host/DesktopSession.h"

namespace tovren {
class ChildProcess;
}
namespace tovren::testkit {
class DebianRoot;
}

namespace tovren::hosttest {

// How a person turns our helper inside the desktop off while blocking runs
// (the app then turns it back on): its own switch, or every helper of its
// kind at once.
enum class HelperOff { itsOwnSwitch, everyOne };

// How a person puts a window over the others with the desktop's own means.
enum class OverOthers { keptAbove, fullScreen };
// "kept above", "full screen".
std::string describe(OverOthers way);

class CompositorUnderTest {
public:
    virtual ~CompositorUnderTest() = default;

    // Why the compositor did not start; empty when it did.
    virtual std::string failure() const = 0;
    // Its Wayland socket, full path.
    virtual std::filesystem::path socket() const = 0;
    // Its runtime folder and the session bus of its clients.
    virtual std::filesystem::path runtime() const = 0;
    virtual std::string busAddress() const = 0;
    // The version of the compositor's package ("48.7-0+deb13u2").
    virtual std::string version() const = 0;
    // What its back-end can do there.
    virtual DesktopAbilities abilities() const = 0;
    // The folder it reads its settings from (its XDG_CONFIG_HOME), where a
    // test writes what a person sets in the desktop's settings; empty where
    // the tests set nothing there.
    virtual std::filesystem::path configFolder() const { return {}; }

    // The back-end, connected and past its own first checks (our extension
    // or script running there); null (with a failure recorded) when it did
    // not connect.
    virtual std::unique_ptr<DesktopSession> connect() = 0;
    // As connect(), the back-end naming apps by the desktop entries in
    // `entryFolders` (connect()'s none); null where the desktop names apps
    // through its own app system (GNOME Shell).
    virtual std::unique_ptr<DesktopSession> connectNaming(std::vector<std::string> /*entryFolders*/) {
        return nullptr;
    }
    // Whether the compositor itself holds the app hidden, where it has a
    // view of its own beside the back-end's (sway's tree); none where it
    // has not.
    virtual std::optional<bool> holdsHidden(const std::string& /*appID*/) { return std::nullopt; }
    // Whether window `upper` lies above window `lower`, where the compositor
    // tells how its windows lie (KWin's stacking, sway's floating windows
    // over its tiles); none where it does not.
    virtual std::optional<bool> stacksAbove(DesktopSession& /*desktop*/, std::uint32_t /*upper*/,
                                            std::uint32_t /*lower*/) {
        return std::nullopt;
    }
    // Whether the person sees window `window` where it lies: on the
    // workspace in view (and on every other), drawn opaque (sway), kept
    // above the others (GNOME), no other window full screen over it; none
    // where the compositor does not tell.
    virtual std::optional<bool> shows(std::uint32_t /*window*/) { return std::nullopt; }
    // The ways a person can put a window away from outside its app with the
    // compositor's own means ("scratchpad", ...), and putting `window` away
    // so, done once the compositor shows it done.
    virtual std::vector<std::string> waysToPutAway() const { return {}; }
    virtual void putAway(std::uint32_t /*window*/, const std::string& /*way*/) {}
    // Whether the back-end hears of the card put away `way` from the
    // compositor itself and puts it back with no look of the host's.
    virtual bool putsBackAtOnce(const std::string& /*way*/) const { return false; }
    // The ways a person hides a window with the compositor's own means and
    // brings it back ("scratchpad", ...), and hiding `window` so or bringing
    // it back so: done once the compositor has done it. Brought back, the
    // window takes the focus as the compositor gives it (sway: a floating
    // window then lies over the other floating ones, the card too).
    virtual std::vector<std::string> waysToHideAWindow() const { return {}; }
    virtual void hideWindow(std::uint32_t /*window*/, const std::string& /*way*/) {}
    virtual void bringWindowBack(std::uint32_t /*window*/, const std::string& /*way*/) {}
    // Whether the session keeps the desktop's accessibility switch once
    // Tovren turns it on (its settings store runs), so that a browser a
    // person starts then shows its pages on the accessibility bus.
    virtual bool keepsAccessibilitySwitch() const { return false; }
    // Whether the back-end lists the windows shown (DesktopSession::
    // shownWindows), so that a window beside the one in front is judged.
    virtual bool listsShownWindows() const { return false; }
    // Whether the back-end tells whether an app still has windows
    // (DesktopSession::hasWindows), so that the card of an app that went is
    // withdrawn.
    virtual bool tellsWhetherAppsHaveWindows() const { return false; }
    // The ways a person puts a window over the others with the compositor's
    // own means, and putting `window` so: given the focus first where the
    // means acts on the focused window (GNOME's shortcuts), done once the
    // compositor shows it done.
    virtual std::vector<OverOthers> waysToStandOver() const { return {}; }
    virtual void standOver(DesktopSession& /*desktop*/, std::uint32_t /*window*/,
                           OverOthers /*way*/) {}
    // The ways a person brings a hidden app back into view with the
    // compositor's own means, as a window of a container beside another
    // app's window ("tabbed", ...), and bringing the app `appID` back so:
    // done once the compositor has done it.
    virtual std::vector<std::string> waysToBringBack() const { return {}; }
    virtual void bringBack(const std::string& /*appID*/, const std::string& /*way*/) {}
    // The ways a person has the compositor map an app's windows shown but
    // without the focus, which stays with the window that has it ("no
    // focus", "other output", "under the window kept above", ...), and
    // starting the probe `appID` (as launchWaylandProbe, telling its focus)
    // so; null, with a failure recorded, where it could not be set so. What
    // a way sets may stay for the compositor's life: only apps no other test
    // starts are started so.
    virtual std::vector<std::string> waysToMapWithoutFocus() const { return {}; }
    virtual std::shared_ptr<ChildProcess> launchWithoutFocus(
        DesktopSession& /*desktop*/, const std::filesystem::path& /*runtime*/,
        const std::string& /*appID*/, const std::string& /*way*/) {
        return nullptr;
    }
    // Takes back what launchWithoutFocus() changed that the tests after
    // would see (sway's second output).
    virtual void mapWithTheFocusAgain() {}
    // With `front` in front: what reaches the back-end from another client
    // than the compositor is refused, where anything could.
    virtual void expectOthersRefused(DesktopSession& /*desktop*/,
                                     const BlockerFrontmost& /*front*/) {}
    // Our helper inside the compositor (KWin's script) answers only the
    // connection that started it, whoever owns a bus name: once that
    // connection has gone, it tells nobody else anything and unloads itself.
    virtual void expectHelperEndsWithItsPartner() {}
    // With `front` in front: our helper inside the desktop, turned off by
    // the person while blocking runs, is turned back on, the person is told
    // so, and `front` is told again at once when it answers; where the
    // person can turn it off by itself (GNOME's extension).
    virtual void expectHelperKeptOn(DesktopSession& /*desktop*/,
                                    const BlockerFrontmost& /*front*/) {}
    // Turns our helper off `way` and, while it is off, brings the probe
    // `app` (started telling its focus) forward as a person would: all
    // before this process's main loop runs again, so before the app hears
    // of it and turns the helper back on. False, doing nothing, where the
    // person cannot turn it off so.
    virtual bool turnHelperOffAndBringForward(HelperOff /*way*/, ChildProcess& /*app*/) {
        return false;
    }
    // Our helper removed by the person while blocking runs (GNOME's
    // `gnome-extensions uninstall`) is put back for the desktop's next start,
    // and the person is told so, where the person can remove it. The desktop
    // runs no helper of ours afterwards: a process of its own runs this.
    virtual void expectHelperPutBackWhenRemoved() {}
    // The reasons the desktop gives when our helper inside it does not run
    // are told as it gives them, where it has a helper (GNOME's extension,
    // KWin's script).
    virtual void expectHelperStatesTold() {}
    // Whether the test can hold the compositor still as a machine too busy
    // to run it would (its process stopped), where its back-end waits on the
    // compositor's answers (GNOME Shell).
    virtual bool canHoldStill() const { return false; }
    // Brings the app `appID` forward as a person would and, once all the
    // compositor tells of it has reached this process (whose main loop has
    // not run since, so that nothing of it is handled yet), holds the
    // compositor still while the main loop runs until `done` holds or
    // `limit` passes; then lets it run on. Whether `done` held; false,
    // doing nothing, where it cannot be held (canHoldStill).
    virtual bool bringForwardHeldStill(DesktopSession& /*desktop*/, const std::string& /*appID*/,
                                       const std::function<bool()>& /*done*/,
                                       std::chrono::milliseconds /*limit*/) {
        return false;
    }
    // Drops the back-end and checks that it let go of what it held in the
    // compositor.
    virtual void expectLetGo(std::unique_ptr<DesktopSession> desktop) { desktop.reset(); }

    // What a client of the compositor is started with ("NAME=value"): its
    // display, runtime folder and session bus.
    std::vector<std::string> clientEnvironment() const;
    // Makes the display and the bus this process's own (before GTK starts).
    void adopt() const;
};

// The windows of process `pid` as `desktop` lists them; where it names no
// processes (sway), the windows whose title `titled` takes.
std::vector<BlockerReturnPlacement::Window> windowsOfProcess(
    DesktopSession& desktop, std::int32_t pid,
    const std::function<bool(const std::string&)>& titled);

std::unique_ptr<CompositorUnderTest> startKwin(const testkit::DebianRoot* root = nullptr);
std::unique_ptr<CompositorUnderTest> startSway(const testkit::DebianRoot* root = nullptr);
std::unique_ptr<CompositorUnderTest> startGnomeShell(const testkit::DebianRoot* root = nullptr);

// The version of a package installed here or in `root`; empty when it is not.
std::string installedVersion(const std::string& package, const testkit::DebianRoot* root);

}  // namespace tovren::hosttest
