#pragma once
// The connector's one stateful object: the running sign-in, the last sign-in
// failure, the cached calendar list and every call to Google.
//
// Operations run one at a time on the connector's serial queue. An operation
// that waits on the network, a token refresh or a retry lets the next one
// run meanwhile, so every check that matters is made again after a wait.
// Completions run on that queue; they may be called from any thread.
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "calendar/google/GoogleOAuthConfig.h"
#include "support/Iso8601.h"
#include "support/JsonValue.h"

namespace tovren::google {

class GoogleAccountStore;
class GoogleRedirectListening;
class GoogleTransport;

class GoogleCalendarService {
public:
    static constexpr std::int64_t signInTimeoutSeconds = 600;

    enum class Phase { unavailable, disconnected, connecting, connected, error };
    static const char* name(Phase phase);

    struct Calendar {
        std::string id;
        std::string name;
        std::optional<std::string> color;
        bool primary = false;
        bool googleSelected = false;
        friend bool operator==(const Calendar&, const Calendar&) = default;
    };

    // The platform hooks; empty members take the defaults (a loopback
    // listener, the system clock and zone, a timer on the connector's queue,
    // the system's random source). There is no default browser opener.
    struct Hooks {
        std::function<void(const std::string& url)> openBrowser;
        std::function<std::shared_ptr<GoogleRedirectListening>()> makeListener;
        std::function<SystemTime()> now;
        std::function<std::string()> zone;
        std::function<void(std::int64_t ms, std::function<void()> done)> sleep;
        std::function<double()> random;
    };

    // The value of an operation that may fail: `error` is a GoogleError, a
    // transport error or a store error.
    struct Result {
        JsonValue value;
        std::exception_ptr error;
    };
    using JsonCompletion = std::function<void(Json)>;
    using Completion = std::function<void(Result)>;

    GoogleCalendarService(std::optional<GoogleOAuthConfig> config,
                          std::shared_ptr<GoogleAccountStore> store,
                          std::shared_ptr<GoogleTransport> transport, Hooks hooks);
    ~GoogleCalendarService();
    GoogleCalendarService(const GoogleCalendarService&) = delete;
    GoogleCalendarService& operator=(const GoogleCalendarService&) = delete;

    // Never fail.
    void status(JsonCompletion completion);
    void connect(JsonCompletion completion);
    void cancel(JsonCompletion completion);
    // True when the stored account was deleted (or there was none).
    void disconnect(std::function<void(bool)> completion);

    void calendars(std::function<void(std::vector<Calendar>, std::exception_ptr)> completion);
    void setSelected(std::vector<std::string> ids, Completion completion);
    void events(std::string from, std::string to, Completion completion);
    void create(Json event, Completion completion);
    void patch(std::string id, Json event, Completion completion);
    // Value null on success.
    void remove(std::string id, std::optional<std::string> calendarId, Completion completion);

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace tovren::google
