/*
 * Checks how GoogleCalendarHost turns the run's settings and bundle values into a connector
 * configuration, and how it turns a failure into an HTTP status and a text. settingsWith builds
 * the input for the configuration tests. Both functions under test are called directly and return
 * at once, so no server, account or network takes part.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>

#include "calendar/google-host/GoogleCalendarHost.h"
#include "calendar/google/GoogleError.h"

namespace tovren {
namespace {

using google::GoogleError;

const std::string clientId = "42-x.apps.googleusercontent.com";

GoogleHostSettings settingsWith(bool isolated, bool calendar, Json info) {
    GoogleHostSettings settings;
    settings.isolated = isolated;
    settings.calendarWanted = calendar;
    settings.info = BundleInfo(std::move(info));
    return settings;
}

TEST(GoogleCalendarHost, ConfigurationFollowsTheRunAndTheBundle) {
    const Json info = {{"TovrenGoogleClientID", clientId},
                       {"TovrenGoogleClientSecret", "s3cret"},
                       {"TovrenGoogleTokenURL", "http://127.0.0.1:4000/token"},
                       {"TovrenGoogleAPIBase", "https://evil.example/calendar/v3"},
                       {"TovrenGoogleRevokeURL", "http://localhost:4000/revoke"}};
    // An isolated run that does not want the calendar gets no configuration, although the bundle
    // names a client.
    EXPECT_FALSE(GoogleCalendarHost::config(settingsWith(true, false, info)));

    // An ordinary run never takes endpoints from the bundle.
    const auto ordinary = GoogleCalendarHost::config(settingsWith(false, true, info));
    ASSERT_TRUE(ordinary);
    EXPECT_EQ(ordinary->clientId, clientId);
    EXPECT_EQ(ordinary->clientSecret, "s3cret");
    EXPECT_EQ(ordinary->tokenURL, "https://oauth2.googleapis.com/token");

    // A test run takes only plain-HTTP 127.0.0.1 endpoints.
    const auto isolated = GoogleCalendarHost::config(settingsWith(true, true, info));
    ASSERT_TRUE(isolated);
    EXPECT_EQ(isolated->tokenURL, "http://127.0.0.1:4000/token");
    // The bundle's API base is HTTPS on another host, so the public default stands.
    EXPECT_EQ(isolated->apiBase, "https://www.googleapis.com/calendar/v3");
    EXPECT_EQ(isolated->revokeURL, "https://oauth2.googleapis.com/revoke");
}

TEST(GoogleCalendarHost, TheEnvironmentNeverSuppliesTheClient) {
    ::setenv("TOVREN_GOOGLE_CLIENT_ID", clientId.c_str(), 1);
    // The bundle is empty here, which leaves the environment variable as the one possible source
    // of a client id.
    EXPECT_FALSE(GoogleCalendarHost::config(settingsWith(false, false, Json::object())));
    ::unsetenv("TOVREN_GOOGLE_CLIENT_ID");
}

TEST(GoogleCalendarHost, FailuresMapToAnswers) {
    using Kind = GoogleError::Kind;
    // A plain runtime_error ends in the same answer as invalidGrant and badAnswer, so the text of
    // an unknown failure ("other") does not reach the page. Of the Google HTTP failures only the
    // number is passed on, inside the text and not as the status.
    struct Case {
        std::exception_ptr error;
        int status;
        std::string text;
    } cases[] = {
        {std::make_exception_ptr(GoogleError::http(404)), 502, "google 404"},
        {std::make_exception_ptr(GoogleError(Kind::notConfigured)), 503,
         "Google Calendar is not available in this build"},
        {std::make_exception_ptr(GoogleError(Kind::notConnected)), 401, "not connected"},
        {std::make_exception_ptr(GoogleError(Kind::offline)), 502, "offline"},
        {std::make_exception_ptr(GoogleError(Kind::invalidGrant)), 502, "google failed"},
        {std::make_exception_ptr(GoogleError(Kind::badAnswer)), 502, "google failed"},
        {std::make_exception_ptr(GoogleError(Kind::badInput)), 400, "invalid input"},
        {std::make_exception_ptr(GoogleError(Kind::keychain)), 500, "keychain"},
        {std::make_exception_ptr(std::runtime_error("other")), 502, "google failed"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(GoogleCalendarHost::failure(c.error), std::make_pair(c.status, c.text));
}

}  // namespace
}  // namespace tovren
