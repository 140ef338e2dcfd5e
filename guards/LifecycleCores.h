#pragma once
// The keep-alive cores behind the "tovrenAudio" and "tovrenFocus" page
// bridges: they decide whether a report comes from the application's own page
// and what it changes. While any audio source plays, or a focus session runs
// or is paused, closing the window does not end the application.
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "support/Json.h"

namespace tovren {

// The facts of the frame that sent a report.
struct LifecycleSender {
    bool mainFrame = false;
    std::string securityOrigin;             // "scheme://host:port"
    std::optional<std::string> frameURL;    // the frame's request URL
    std::optional<std::string> webViewURL;  // the web view's current URL
};

struct AudioLifecycleMessage {
    enum class State { idle, loading, playing, paused, unavailable, interrupted };
    std::string id;
    State state = State::idle;
    bool operator==(const AudioLifecycleMessage&) const = default;

    // Exactly {"version": 1, "id": ..., "state": ...}; none for anything else.
    static std::optional<AudioLifecycleMessage> parse(const Json& body);
};

class AudioLifecycleCore {
public:
    // The main frame, of the application's origin, with its request URL and
    // the web view's current URL of that origin too.
    static bool trusted(const LifecycleSender& sender, std::string_view appURL);

    // True when the report was accepted.
    bool receive(const Json& body, const LifecycleSender& sender, std::string_view appURL);
    // A new document: nothing plays any more.
    void beginDocument() { playingIDs_.clear(); }
    bool keepsAppAlive() const { return !playingIDs_.empty(); }
    bool keepRunningAfterWindowClose(bool blockerKeepsAlive) const {
        return blockerKeepsAlive || keepsAppAlive();
    }
    const std::set<std::string>& playingIDs() const { return playingIDs_; }

private:
    std::set<std::string> playingIDs_;
};

class FocusLifecycleCore {
public:
    // True when the report was accepted.
    bool receive(const Json& body, const LifecycleSender& sender, std::string_view appURL);
    void beginDocument() { sessionId_.reset(); }
    bool keepsAppAlive() const { return sessionId_.has_value(); }
    const std::optional<std::string>& sessionId() const { return sessionId_; }

private:
    std::optional<std::string> sessionId_;
};

}  // namespace tovren
