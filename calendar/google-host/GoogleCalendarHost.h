#pragma once
// Ties the Google Calendar connector to the application: builds the one
// service the local server owns (account store, OAuth configuration,
// browser opener) and turns the connector's failures into HTTP answers.
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "calendar/google/GoogleOAuthConfig.h"
#include "platform/BundleInfo.h"

namespace tovren {

class GoogleCalendarGateway;

namespace google {
class GoogleAccountStore;
class GoogleTransport;
class GoogleCalendarService;
}  // namespace google

// What the host reads at start-up, gathered in one place.
struct GoogleHostSettings {
    bool isolated = false;        // --qa-isolated
    bool calendarWanted = false;  // --qa-calendar
    BundleInfo info;              // the bundle's Info.plist
};

class GoogleCalendarHost {
public:
    // Information-property-list keys that point the endpoints elsewhere; read
    // only in isolated runs, and only for plain-HTTP loopback addresses (a
    // test's fake Google).
    static constexpr const char* authorizeURLKey = "TovrenGoogleAuthorizeURL";
    static constexpr const char* tokenURLKey = "TovrenGoogleTokenURL";
    static constexpr const char* revokeURLKey = "TovrenGoogleRevokeURL";
    static constexpr const char* apiBaseKey = "TovrenGoogleAPIBase";

    // None when Google Calendar is not available in this run.
    static std::optional<google::GoogleOAuthConfig> config(const GoogleHostSettings& settings);
    // The account store of the run: in memory when isolated, else the Secret
    // Service item "app.tovren.google" / "default".
    static std::shared_ptr<google::GoogleAccountStore> store(const GoogleHostSettings& settings);

    // The server's connector: the service behind the local routes.
    static std::shared_ptr<GoogleCalendarGateway> make(const GoogleHostSettings& settings);
    // The same with the service's transport and browser opener given (tests).
    static std::shared_ptr<GoogleCalendarGateway> make(
        const GoogleHostSettings& settings, std::shared_ptr<google::GoogleTransport> transport,
        std::function<void(const std::string&)> openBrowser);

    // The status and {"error": text} of any failure.
    static std::pair<int, std::string> failure(const std::exception_ptr& error);

    // Opens the URL with the desktop's default handler, on the main context;
    // returns at once and ignores the outcome.
    static void openInBrowser(const std::string& url);
};

}  // namespace tovren
