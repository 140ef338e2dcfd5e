/*
 * Delays a quit while a focus session is open, so that the session can be ended first.
 * shouldTerminate answers at once or promises a later reply; endSessionThenQuit then prepares the
 * engine, asks the page and starts a timer, and finish sends the reply. Callbacks that may run
 * late test the shared alive flag before they touch this object.
 */
#include "shell/TerminationFlow.h"

#include "support/Iso8601.h"

namespace tovren {

TerminationFlow::TerminationFlow(Queue& main, const Clock& clock, Hooks hooks,
                                 std::chrono::milliseconds limit)
    : main_(main), clock_(clock), hooks_(std::move(hooks)), limit_(limit) {}

TerminationFlow::Answer TerminationFlow::shouldTerminate() {
    if (!source_) return Answer::now;
    const auto session = source_->lifecycleSessionId();
    if (!session) return Answer::now;
    // A repeated request while the session is already being ended is not held back.
    if (quitting_) return Answer::now;

    // The reply is stored before any hook runs, since a hook may call back immediately.
    terminationReply_ = std::make_shared<Reply>();
    terminationReply_->reply = [this, alive = alive_](bool terminate) {
        if (*alive && hooks_.replyToTermination) hooks_.replyToTermination(terminate);
    };
    bool leaving = powerOff_;
    if (!leaving && hooks_.systemIsQuitting) leaving = hooks_.systemIsQuitting();

    if (leaving) {
        endSessionThenQuit();
    } else if (hooks_.askToQuit) {
        hooks_.askToQuit([this, alive = alive_](bool quit) {
            if (!*alive) return;
            if (quit) {
                endSessionThenQuit();
                return;
            }
            // Declining clears the state, so the next quit request asks again.
            quitting_ = false;
            if (terminationReply_) terminationReply_->answer(false);
            terminationReply_.reset();
        });
    } else {
        endSessionThenQuit();
    }
    return Answer::later;
}

void TerminationFlow::endSessionThenQuit() {
    // The session is read again because it may have ended while the question was open; the quit is
    // then approved without involving the page.
    const auto session = source_ ? source_->lifecycleSessionId() : std::nullopt;
    if (!session) {
        if (terminationReply_) terminationReply_->answer(true);
        terminationReply_.reset();
        return;
    }
    quitting_ = true;
    // One timestamp serves both the engine and the page, so the two record the same end time.
    const SystemTime now = clock_.now();
    source_->prepareExit(now);
    if (hooks_.stopBlockerRuntime) hooks_.stopBlockerRuntime();

    // The page's answer and the time limit race; the one-shot reply makes the
    // later of the two find nothing to answer.
    ending_ = std::make_shared<Ending>(
        Ending{*session, iso8601::format(now),
               terminationReply_ ? terminationReply_ : std::make_shared<Reply>()});
    // ending_ is already set here, which lets pageLoaded repeat the question for the same session
    // and time.
    askPage(ending_);
    main_.asyncAfter(limit_, [this, alive = alive_, ending = ending_] {
        if (!*alive || ending->over) return;
        if (hooks_.report && source_ && source_->lifecycleSessionId()) {
            // The cast drops fractions: a limit of 2500 ms is reported as 2 s.
            const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(limit_);
            hooks_.report("the page did not end the focus session within " +
                          std::to_string(seconds.count()) +
                          " s; it no longer blocks, and the page ends it when it next loads");
        }
        finish(*ending);
    });
}

void TerminationFlow::askPage(const std::shared_ptr<Ending>& ending) {
    // Without this hook nobody answers, and the timer alone completes the quit.
    if (!hooks_.endSessionInPage) return;
    auto answered = [this, alive = alive_, ending](bool answered) {
        if (!*alive || ending->over) return;
        // A page that could not answer may be loading anew (its process
        // ended): it is asked once it has loaded, unless the engine holds
        // nothing to end any more.
        if (!answered && source_ && source_->lifecycleSessionId()) return;
        finish(*ending);
    };
    hooks_.endSessionInPage(ending->sessionId, ending->at, std::move(answered));
}

void TerminationFlow::pageLoaded() {
    if (ending_ && !ending_->over) askPage(ending_);
}

void TerminationFlow::finish(Ending& ending) {
    // Marked over before replying, so a callback triggered by the reply finds the ending closed.
    ending.over = true;
    ending.reply->answer(true);
}

// One reason is enough to keep running; with no source and no reasons the result is false.
bool TerminationFlow::keepRunningAfterWindowClose() const {
    if (source_ && source_->keepsRunningAfterWindowClose()) return true;
    for (const auto& reason : keepAlive_) {
        if (reason()) return true;
    }
    return false;
}

}  // namespace tovren
