#include "shell/TerminationFlow.h"

#include "support/Iso8601.h"

namespace tovren {

TerminationFlow::TerminationFlow(Queue& main, const Clock& clock, Hooks hooks)
    : main_(main), clock_(clock), hooks_(std::move(hooks)) {}

TerminationFlow::Answer TerminationFlow::shouldTerminate() {
    if (!source_) return Answer::now;
    const auto session = source_->lifecycleSessionId();
    if (!session) return Answer::now;
    if (quitting_) return Answer::now;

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
    const auto session = source_ ? source_->lifecycleSessionId() : std::nullopt;
    if (!session) {
        if (terminationReply_) terminationReply_->answer(true);
        terminationReply_.reset();
        return;
    }
    quitting_ = true;
    const SystemTime now = clock_.now();
    source_->prepareExit(now);
    if (hooks_.stopBlockerRuntime) hooks_.stopBlockerRuntime();
    const std::string at = iso8601::format(now);

    // The page's answer and the time limit race; the one-shot reply makes the
    // later of the two find nothing to answer.
    auto reply = terminationReply_ ? terminationReply_ : std::make_shared<Reply>();
    auto finish = [reply] { reply->answer(true); };
    if (hooks_.endSessionInPage) {
        hooks_.endSessionInPage(*session, at, finish);
    }
    main_.asyncAfter(endSessionLimit, finish);
}

bool TerminationFlow::keepRunningAfterWindowClose() const {
    if (source_ && source_->keepsRunningAfterWindowClose()) return true;
    for (const auto& reason : keepAlive_) {
        if (reason()) return true;
    }
    return false;
}

}  // namespace tovren
