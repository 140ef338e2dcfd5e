#pragma once
// How the application answers a request to quit. While a focus session runs
// (in its work or paused phase) a user's quit asks "Quit Tovren?" first; a
// logout, restart or shutdown does not ask. Either way the session is then
// ended through the page's end-session hook, and quitting completes when the
// page answers or after 3 seconds, whichever comes first. A page that could
// not answer (its process ended with the same signal that quits) is asked
// again once it has loaded anew, within the same 3 seconds; what the page
// has not ended by then is said on standard error. Closing the main window
// hides it while something still needs the process.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/Clock.h"
#include "support/Queue.h"

namespace tovren {

// What quitting needs from the blocking engine; the engine implements it.
class FocusSessionSource {
public:
    virtual ~FocusSessionSource() = default;
    // The id of the page's focus session while it is in its work or paused
    // phase; none otherwise.
    virtual std::optional<std::string> lifecycleSessionId() const = 0;
    // Records the pending exit of the session at that time, switches the
    // session off and saves.
    virtual void prepareExit(SystemTime at) = 0;
    // A session is running or a weekly blocking schedule is set.
    virtual bool keepsRunningAfterWindowClose() const = 0;
};

class TerminationFlow {
public:
    enum class Answer { now, later };

    struct Hooks {
        // Shows the quit question on the main window (brought to the front);
        // answers true for "Quit".
        std::function<void(std::function<void(bool)> answer)> askToQuit;
        // Runs "return await window.__tovrenEndSession(sessionId, at);" in the
        // page; `done` runs when the call completes: true when the page
        // answered, false when the call failed (the page threw, had no hook,
        // or its process ended).
        std::function<void(const std::string& sessionId, const std::string& at,
                           std::function<void(bool answered)> done)>
            endSessionInPage;
        // Stops the running blocker host loop, if one runs.
        std::function<void()> stopBlockerRuntime;
        // The answer to a deferred termination: true terminates.
        std::function<void(bool terminate)> replyToTermination;
        // Whether the system itself is logging out, restarting or shutting
        // down right now (beyond what willPowerOff() announced).
        std::function<bool()> systemIsQuitting;
        // A line for the log (standard error).
        std::function<void(const std::string& line)> report;
    };

    static constexpr std::chrono::milliseconds endSessionLimit{3000};

    // `main`: the main queue, for the time limit (`limit`: tests on a loaded
    // machine give a longer one).
    TerminationFlow(Queue& main, const Clock& clock, Hooks hooks,
                    std::chrono::milliseconds limit = endSessionLimit);
    ~TerminationFlow() { *alive_ = false; }
    TerminationFlow(const TerminationFlow&) = delete;
    TerminationFlow& operator=(const TerminationFlow&) = delete;

    void setSessionSource(FocusSessionSource* source) { source_ = source; }
    // Another reason to keep running without a window (playing audio, a focus
    // session the page reports).
    void addKeepAlive(std::function<bool()> reason) { keepAlive_.push_back(std::move(reason)); }

    Answer shouldTerminate();
    void endSessionThenQuit();
    // The application's own page has loaded. While quitting waits for the
    // page to end a focus session, the page that loaded is asked (again).
    void pageLoaded();
    bool keepRunningAfterWindowClose() const;
    // A focus session is running whose end the page has not been asked for
    // yet: quitting now would take time.
    bool hasSessionToEnd() const {
        return source_ && !quitting_ && source_->lifecycleSessionId().has_value();
    }

    void willPowerOff() { powerOff_ = true; }
    void powerOffCancelled() { powerOff_ = false; }
    bool powerOff() const { return powerOff_; }
    bool quitting() const { return quitting_; }

private:
    // One-shot: whoever answers takes the callback out first.
    struct Reply {
        std::function<void(bool)> reply;
        void answer(bool terminate) {
            if (auto callback = std::exchange(reply, nullptr)) callback(terminate);
        }
    };

    // The end of one session that quitting waits for.
    struct Ending {
        std::string sessionId;
        std::string at;
        std::shared_ptr<Reply> reply;
        bool over = false;
    };
    void askPage(const std::shared_ptr<Ending>& ending);
    void finish(Ending& ending);

    Queue& main_;
    const Clock& clock_;
    Hooks hooks_;
    std::chrono::milliseconds limit_;
    FocusSessionSource* source_ = nullptr;
    std::vector<std::function<bool()>> keepAlive_;
    bool powerOff_ = false;
    bool quitting_ = false;
    std::shared_ptr<Reply> terminationReply_;
    std::shared_ptr<Ending> ending_;
    // Work still queued when the flow is gone finds this false.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace tovren
