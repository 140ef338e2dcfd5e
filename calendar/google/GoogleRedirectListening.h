#pragma once
// The one-shot listener that receives the browser's sign-in redirect, as the
// service drives it.
#include <chrono>
#include <functional>
#include <string>

namespace tovren::google {

struct GoogleRedirect {
    enum class Kind { code, denied, timeout };
    Kind kind = Kind::timeout;
    std::string value;  // the code, or the error the authorization server sent

    friend bool operator==(const GoogleRedirect&, const GoogleRedirect&) = default;
};

class GoogleRedirectListening {
public:
    // `completion` must be called exactly once, from any thread, for a
    // `code` outcome (true: signed in); it answers the waiting browser tab.
    // For `denied` and `timeout` it does nothing.
    using Handler = std::function<void(GoogleRedirect, std::function<void(bool)> completion)>;

    virtual ~GoogleRedirectListening() = default;
    // Binds and returns the redirect URI "http://127.0.0.1:<port>/callback".
    // Blocks the caller briefly; throws GoogleError (badAnswer) when the
    // listener cannot be made ready. The handler runs at most once.
    virtual std::string start(const std::string& state, std::chrono::milliseconds timeout,
                              Handler handler) = 0;
    // Idempotent, from any thread.
    virtual void close() = 0;
};

}  // namespace tovren::google
