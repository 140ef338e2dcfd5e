#pragma once
// A person at this run's KWin: a few lines of JavaScript run inside KWin as
// a script of the test's own, which reaches what KWin's window menu does
// (Keep Above, Keep Below, Full Screen, Close, activating a window), and
// hands back what the lines report. It uses the session bus of this process
// (KWin's, once the run's desktop is adopted) and writes its scripts into
// $XDG_RUNTIME_DIR (KWin's runtime folder, which a KWin inside a Debian root
// sees at the same path). Main thread only.
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>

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

private:
    bool join();

    GDBusConnection* bus_ = nullptr;
    unsigned registration_ = 0;
    int runs_ = 0;
    std::optional<std::string> reported_;
};

}  // namespace tovren::hosttest
