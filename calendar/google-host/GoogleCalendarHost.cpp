/*
 * Assembles the Google connector from the start-up settings and translates its failures into an
 * HTTP status and text. The `isolated` flag steers the assembly: it selects the in-memory account
 * store, withholds the configuration unless the calendar is wanted, and lets loopback endpoints
 * replace the configured ones. make hands the configuration, store, transport and browser opener
 * to one service and wraps it in the routes, which keep it alive. The routes come back to failure
 * when a call to the service ends in an error.
 */
#include "calendar/google-host/GoogleCalendarHost.h"

#include <gio/gio.h>

#include "calendar/google-host/GoogleCalendarRoutes.h"
#include "calendar/google/CurlGoogleTransport.h"
#include "calendar/google/GoogleAccountStore.h"
#include "calendar/google/GoogleCalendarService.h"
#include "calendar/google/GoogleError.h"
#include "calendar/google/GoogleKeychainStore.h"
#include "platform/GLibMainQueue.h"
#include "support/Url.h"

namespace tovren {
namespace {

// A test's fake Google: plain HTTP on the IPv4 loopback address.
std::optional<std::string> loopbackURL(const BundleInfo& info, const char* key) {
    auto value = info.string(key);
    if (!value) return std::nullopt;
    const auto parts = splitUrl(*value);
    if (!parts || parts->scheme != "http" || parts->host != "127.0.0.1" || !parts->port ||
        parts->user || parts->password || parts->query || parts->fragment)
        return std::nullopt;
    return value;
}

}  // namespace

std::optional<google::GoogleOAuthConfig> GoogleCalendarHost::config(
    const GoogleHostSettings& settings) {
    // Having no configuration does not stop make: the service is still built and is given the
    // empty value.
    if (settings.isolated && !settings.calendarWanted) return std::nullopt;
    // The client id and secret come from the bundle alone, never from the
    // environment.
    auto config = google::GoogleOAuthConfig::fromBundle(settings.info, {});
    if (!config || !settings.isolated) return config;
    // Each endpoint is replaced on its own; a missing or refused URL leaves the configured one in
    // place.
    if (auto url = loopbackURL(settings.info, authorizeURLKey)) config->authorizeURL = *url;
    if (auto url = loopbackURL(settings.info, tokenURLKey)) config->tokenURL = *url;
    if (auto url = loopbackURL(settings.info, revokeURLKey)) config->revokeURL = *url;
    if (auto url = loopbackURL(settings.info, apiBaseKey)) config->apiBase = *url;
    return config;
}

std::shared_ptr<google::GoogleAccountStore> GoogleCalendarHost::store(
    const GoogleHostSettings& settings) {
    // Accounts connected in an isolated run vanish with the store and never reach the stored
    // "default" account.
    if (settings.isolated) return std::make_shared<google::MemoryGoogleAccountStore>();
    return std::make_shared<google::GoogleKeychainStore>("default");
}

std::shared_ptr<GoogleCalendarGateway> GoogleCalendarHost::make(
    const GoogleHostSettings& settings) {
    return make(settings, std::make_shared<google::CurlGoogleTransport>(),
                &GoogleCalendarHost::openInBrowser);
}

std::shared_ptr<GoogleCalendarGateway> GoogleCalendarHost::make(
    const GoogleHostSettings& settings, std::shared_ptr<google::GoogleTransport> transport,
    std::function<void(const std::string&)> openBrowser) {
    google::GoogleCalendarService::Hooks hooks;
    hooks.openBrowser = std::move(openBrowser);
    auto service = std::make_shared<google::GoogleCalendarService>(
        config(settings), store(settings), std::move(transport), std::move(hooks));
    return std::make_shared<GoogleCalendarRoutes>(std::move(service));
}

std::pair<int, std::string> GoogleCalendarHost::failure(const std::exception_ptr& error) {
    using Kind = google::GoogleError::Kind;
    // Rethrowing is the way to get at the type inside an exception_ptr. The pointer must not be
    // null, so callers check for an error first.
    try {
        std::rethrow_exception(error);
    } catch (const google::GoogleError& e) {
        switch (e.kind()) {
            case Kind::http:
                // Google's own status goes into the text, not the answer's status: a 404 from
                // Google becomes 502 with "google 404".
                return {502, "google " + std::to_string(e.status())};
            case Kind::notConfigured:
                return {503, "Google Calendar is not available in this build"};
            case Kind::notConnected:
                return {401, "not connected"};
            case Kind::offline:
                return {502, "offline"};
            case Kind::invalidGrant:
            case Kind::badAnswer:
                return {502, "google failed"};
            case Kind::badInput:
                return {400, "invalid input"};
            case Kind::keychain:
                return {500, "keychain"};
        }
    } catch (...) {
    }
    // Reached by exceptions of other types, whose text is not passed on.
    return {502, "google failed"};
}

void GoogleCalendarHost::openInBrowser(const std::string& url) {
    // The URL is captured by copy because the block may run after this function has returned and
    // the caller's string is gone.
    GLibMainQueue::main().async([url] {
        GError* error = nullptr;
        // The outcome is ignored: the page shows "connecting" and the person
        // can cancel; the URL is not logged (it carries the sign-in state).
        if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error) && error)
            g_error_free(error);
    });
}

}  // namespace tovren
