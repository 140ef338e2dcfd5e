#pragma once
// A person at this run's KWin: a few lines of JavaScript run inside KWin as
// a script of the test's own, which reaches what KWin's window menu does
// (Keep Above, Keep Below, Full Screen, Close, activating a window), and
// hands back what the lines report. It uses the session bus of this process
// (KWin's, once the run's desktop is adopted) and writes its scripts into
// $XDG_RUNTIME_DIR (KWin's runtime folder, which a KWin inside a Debian root
// sees at the same path). Main thread only.
#include <filesystem>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

typedef struct _GDBusConnection GDBusConnection;

namespace tovren::hosttest {

class KwinPerson {
public:
    KwinPerson();
    ~KwinPerson();
    KwinPerson(const KwinPerson&) = delete;
    KwinPerson& operator=(const KwinPerson&) = delete;

    // Runs `lines` in KWin and returns what they passed to report(), or
    // nullopt (with a test failure) when KWin did not run them or they never
    // reported. The lines may use:
    //   windows()                    every window KWin manages;
    //   windowOf(pid, caption)       the first window of process `pid` (and,
    //                                when given, that caption), or null;
    //   activate(w)                  makes `w` the active window;
    //   above(a, b)                  whether `a` lies above `b`;
    //   state(w)                     what a person sees of `w`;
    //   report(value)                hands `value` back (as JSON).
    std::optional<nlohmann::json> run(const std::string& lines);

    // Sets the person's window rules, as KWin's settings page for them
    // does: writes `rules` (each the lines of one rule's group, such as
    // "title=...\nminimize=true\nminimizerule=2\n") into kwinrulesrc in
    // KWin's `configFolder` and tells KWin to read its settings again (its
    // D-Bus reconfigure, which KWin answers before it reads them); none
    // removes them all. With `applied`, lines as run() takes that report()
    // once KWin has applied the rules, they run first and KWin is told from
    // inside itself; what they reported is returned. A test failure (and
    // nullopt) when KWin did not take the call or the lines never reported.
    std::optional<nlohmann::json> setRules(const std::filesystem::path& configFolder,
                                           const std::vector<std::string>& rules,
                                           const std::string& applied = {});

private:
    bool join();

    GDBusConnection* bus_ = nullptr;
    unsigned registration_ = 0;
    int runs_ = 0;
    std::optional<std::string> reported_;
};

}  // namespace tovren::hosttest
