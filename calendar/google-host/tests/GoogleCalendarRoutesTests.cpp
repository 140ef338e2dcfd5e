/*
 * Drives the calendar routes end to end: page requests go through a real server harness, the
 * connector and the curl transport to a fake Google on this machine. RoutesTest::start() must run
 * first, because it builds the connector and the server around the fake's address. signIn() then
 * plays the browser, after which the tests compare what the page was told with the requests the
 * fake recorded. Several tests care most about requests that must not arrive there.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <mutex>

#include "calendar/google-host/GoogleCalendarHost.h"
#include "server/tests/ServerHarness.h"
#include "calendar/google/CurlGoogleTransport.h"
#include "calendar/google/GoogleLoopbackListener.h"
#include "calendar/google/tests/FakeGoogle.h"
#include "support/Url.h"

namespace tovren {
namespace {

using google::testing::FakeAnswer;
using google::testing::FakeGoogle;
using google::testing::FakeRequest;
using linktest::HarnessOptions;
using linktest::RawAnswer;
using linktest::ServerHarness;

// Order matters: /token and /revoke are matched by path first, since they would otherwise fall
// into the general POST branch, which parses the body as JSON and would fail on a form body.
FakeAnswer fakeGoogle(const FakeRequest& request) {
    const std::string path = request.path();
    if (path == "/token")
        return {200, R"({"access_token":"acc","refresh_token":"ref","expires_in":3600})"};
    if (path == "/revoke") return {200, ""};
    if (path == "/calendar/v3/users/me/calendarList")
        return {200, R"({"items":[{"id":"primary@x","summary":"Mine","primary":true}]})"};
    // The path is compared in its encoded form, so this also checks that the id primary@x is sent
    // as primary%40x.
    if (path == "/calendar/v3/calendars/primary%40x/events")
        return {200,
                R"({"items":[{"id":"e1","summary":"One","start":{"dateTime":"2024-05-01T10:00:00Z"},
                                  "end":{"dateTime":"2024-05-01T11:00:00Z"}}]})"};
    if (request.method == "POST" || request.method == "PATCH") {
        Json body = Json::parse(request.body);
        // A created event gets a fixed id, while a patched one gets the last path segment, as
        // Google would echo it: ".../events/abc" gives "abc".
        body["id"] = request.method == "POST" ? "created" : path.substr(path.rfind('/') + 1);
        return {200, body.dump()};
    }
    if (request.method == "DELETE") return {204, ""};
    return {404, ""};
}

// Members are destroyed in reverse order, so the harness goes before the list, the mutex and the
// fake server that its connector still refers to.
struct RoutesTest : ::testing::Test {
    FakeGoogle google{fakeGoogle};
    std::mutex mutex;
    std::vector<std::string> opened;
    std::unique_ptr<ServerHarness> harness;

    void start(bool calendarWanted = true) {
        GoogleHostSettings settings;
        settings.isolated = true;
        settings.calendarWanted = calendarWanted;
        // All four endpoints point at the fake server. They are accepted because the run is
        // isolated; an ordinary run would ignore them and use the public addresses.
        settings.info = BundleInfo(Json{{"TovrenGoogleClientID", "1-a.apps.googleusercontent.com"},
                                        {"TovrenGoogleAuthorizeURL", google.base() + "/auth"},
                                        {"TovrenGoogleTokenURL", google.base() + "/token"},
                                        {"TovrenGoogleRevokeURL", google.base() + "/revoke"},
                                        {"TovrenGoogleAPIBase", google.base() + "/calendar/v3"}});
        HarnessOptions options;
        options.google =
            GoogleCalendarHost::make(settings, std::make_shared<google::CurlGoogleTransport>(),
                                     [this](const std::string& url) {
                                         // The connector opens the browser from its own queue and
                                         // not from the test's thread, so the list needs the lock
                                         // here and where it is read.
                                         std::lock_guard lock(mutex);
                                         opened.push_back(url);
                                     });
        harness = std::make_unique<ServerHarness>(options);
    }
    RawAnswer page(const std::string& method, const std::string& target,
                   const std::string& body = {}) {
        return harness->call(method, target, harness->pageHeaders(), body);
    }
    // The browser's part of the sign-in.
    void signIn() {
        // connect() calls the browser hook before it answers, so once this call has returned the
        // URL is already in the list and no waiting is needed.
        ASSERT_EQ(page("POST", "/api/calendar/connect").json()["state"], "connecting");
        std::string url;
        {
            std::lock_guard lock(mutex);
            ASSERT_EQ(opened.size(), 1u);
            url = opened[0];
        }
        // Looks for "&name=", so it finds a parameter only when it is not the first of the query.
        // The value starts name.size() + 2 characters later, for "&state=" 5 + 2 = 7. For the last
        // parameter the second find gives npos, and substr then runs to the end.
        auto value = [&](const std::string& name) {
            const auto at = url.find("&" + name + "=") + name.size() + 2;
            return percentDecode(url.substr(at, url.find('&', at) - at)).value_or("");
        };
        const std::string redirect = value("redirect_uri");
        const auto port = static_cast<unsigned short>(std::stoi(redirect.substr(17)));
        const std::string answer = google::testing::rawExchange(
            port, "GET /callback?code=c&state=" + value("state") +
                      " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n");
        // The success text is sent after the account is stored, and the flow ends in the same step
        // on the connector's queue. A status request made after this line therefore sees
        // "connected".
        ASSERT_NE(answer.find(google::GoogleLoopbackListener::successText), std::string::npos)
            << answer;
    }
    // Keeps the order of arrival, so back() is the latest request with this method. The POST list
    // also holds the token and revoke calls.
    std::vector<FakeRequest> googleRequests(const std::string& method) {
        std::vector<FakeRequest> out;
        for (auto& request : google.requests())
            if (request.method == method) out.push_back(request);
        return out;
    }
};

TEST_F(RoutesTest, RefusalsNeverReachGoogle) {
    start();
    // Nobody is signed in, so the 400 rows also show that input is checked before the account: a
    // listing with valid times would answer 401. "from&to" has both names with empty values, which
    // passes the check for presence and fails as a time.
    struct Case {
        const char* method;
        const char* target;
        const char* body;
        int status;
        const char* error;
    } cases[] = {
        {"GET", "/api/calendar/status/", "", 404, "not found"},
        {"GET", "/api/calendar/events/", "", 404, "not found"},
        {"HEAD", "/api/calendar/status", "", 404, "not found"},
        {"get", "/api/calendar/status", "", 404, "not found"},
        {"Post", "/api/calendar/disconnect", "", 404, "not found"},
        {"POST", "/api/calendar/status", "", 404, "not found"},
        {"GET", "/auth/google", "", 404, "not found"},
        {"GET", "/auth/google/callback?code=x", "", 404, "not found"},
        {"POST", "/api/calendar/events/abc", "{}", 404, "not found"},
        {"GET", "/api/calendar/events/abc", "", 404, "not found"},
        {"PATCH", "/api/calendar/events/a%2Fb", "{}", 404, "not found"},
        {"PUT", "/api/calendar/calendars", "{}", 400, "selected required"},
        {"PUT", "/api/calendar/calendars", R"({"selected":"a"})", 400, "selected required"},
        {"PUT", "/api/calendar/calendars", R"({"selected":[1]})", 400, "selected required"},
        {"PUT", "/api/calendar/calendars", "{oops", 400, "selected required"},
        {"GET", "/api/calendar/events?from=x", "", 400, "from, to required"},
        {"GET", "/api/calendar/events?from&to", "", 400, "invalid input"},
        {"GET", "/api/calendar/events?from=2024-05-01&to=2024-05-02T00:00:00Z", "", 400,
         "invalid input"},
    };
    for (const auto& c : cases) {
        const RawAnswer answer = page(c.method, c.target, c.body);
        EXPECT_EQ(answer.answers, 1) << c.method << " " << c.target;
        EXPECT_EQ(answer.status, c.status) << c.method << " " << c.target;
        // An answer to HEAD carries no body, so there is no JSON to compare.
        if (std::string(c.method) != "HEAD") {
            EXPECT_EQ(answer.json(), Json({{"error", c.error}})) << c.method << " " << c.target;
        }
        EXPECT_EQ(answer.header("cache-control"), "no-store") << c.method << " " << c.target;
    }
    // Not even a token request may have been made.
    EXPECT_TRUE(google.requests().empty());
}

TEST_F(RoutesTest, AnotherOriginIsStoppedByTheServerGuards) {
    start();
    const RawAnswer answer =
        harness->call("POST", "/api/calendar/connect", {{"Origin", "http://evil.example"}});
    // The refusal comes before the route, so no sign-in was started and no browser opened.
    EXPECT_EQ(answer.status, 403);
    std::lock_guard lock(mutex);
    EXPECT_TRUE(opened.empty());
}

TEST_F(RoutesTest, ThePageConnectsListsEditsAndDisconnects) {
    start();
    signIn();
    const Json status = page("GET", "/api/calendar/status").json();
    EXPECT_EQ(status["state"], "connected");
    EXPECT_EQ(status["calendars"],
              Json::parse(R"([{"id":"primary@x","name":"Mine","primary":true,"selected":true}])"));

    // "+" in the query is an offset, not a space.
    const RawAnswer listed =
        page("GET",
             "/api/calendar/"
             "events?from=2024-05-01T00:00:00+02:00&to=2024-05-02T00:00:00%2B02:00&from=x");
    ASSERT_EQ(listed.status, 200) << listed.body;
    EXPECT_EQ(listed.json()["events"][0]["id"], "e1");
    const auto gets = googleRequests("GET");
    // Midnight at +02:00 is 22:00 UTC on the day before, hence April 30 for a listing from May 1.
    // The trailing from=x changes nothing: the first value of a repeated name counts. The calendar
    // list is fetched before the events, so the last GET is the events request.
    EXPECT_NE(gets.back().target.find(
                  "timeMin=2024-04-30T22%3A00%3A00.000Z&timeMax=2024-05-01T22%3A00%3A00.000Z"),
              std::string::npos);

    const std::string event =
        R"({"title":"Focus","start":"2024-05-01T10:00:00Z","end":"2024-05-01T11:00:00Z"})";
    const RawAnswer created = page("POST", "/api/calendar/events", event);
    EXPECT_EQ(created.status, 201);
    EXPECT_EQ(created.json()["id"], "created");
    const RawAnswer malformed = page("POST", "/api/calendar/events", "{not json");
    EXPECT_EQ(malformed.status, 400);
    EXPECT_EQ(malformed.json(), Json({{"error", "invalid input"}}));

    // The doubled slash still yields the id "abc". The event names no calendar, so the request
    // goes to "primary".
    const RawAnswer patched = page("PATCH", "/api/calendar/events//abc", event);
    EXPECT_EQ(patched.status, 200);
    EXPECT_EQ(googleRequests("PATCH").back().path(), "/calendar/v3/calendars/primary/events/abc");
    // The id is decoded once and encoded once: a%20b becomes "a b" and then a%20b again, not
    // a%2520b.
    EXPECT_EQ(page("PATCH", "/api/calendar/events/a%20b", event).status, 200);
    EXPECT_EQ(googleRequests("PATCH").back().path(), "/calendar/v3/calendars/primary/events/a%20b");

    // An empty calendarId counts as none given and falls back to "primary".
    const RawAnswer removed = page("DELETE", "/api/calendar/events/abc?calendarId=");
    EXPECT_EQ(removed.status, 204);
    EXPECT_EQ(removed.body, "");
    EXPECT_FALSE(removed.has("content-type"));
    EXPECT_EQ(removed.header("content-length"), "0");
    EXPECT_EQ(googleRequests("DELETE").back().path(), "/calendar/v3/calendars/primary/events/abc");

    // An empty selection is a choice of its own. Were it treated like "never chosen", the primary
    // calendar would come back as selected.
    const RawAnswer selected = page("PUT", "/api/calendar/calendars", R"({"selected":[]})");
    EXPECT_EQ(selected.status, 200);
    EXPECT_EQ(selected.json()["calendars"][0]["selected"], false);

    EXPECT_EQ(page("POST", "/api/calendar/disconnect").status, 204);
    // disconnect() waits for the revocation before it completes, so the request is already
    // recorded when the page has its 204.
    EXPECT_EQ(googleRequests("POST").back().path(), "/revoke");
    EXPECT_EQ(page("GET", "/api/calendar/status").json()["state"], "disconnected");
    const RawAnswer afterwards =
        page("GET", "/api/calendar/events?from=2024-05-01T00:00:00Z&to=2024-05-02T00:00:00Z");
    EXPECT_EQ(afterwards.status, 401);
    EXPECT_EQ(afterwards.reason, "Error");
}

// Ids go into Google's API paths as they are; a dot segment would name the
// calendar (or the calendar list) instead of an event.
TEST_F(RoutesTest, DotIdsAreRefusedBeforeGoogle) {
    start();
    signIn();
    // Counted after the sign-in, which itself makes a token request.
    const std::size_t before = google.requests().size();
    // The closing brace is left off on purpose, so that a row can either add "}" or append a
    // calendarId first.
    const std::string event =
        R"({"title":"Focus","start":"2024-05-01T10:00:00Z","end":"2024-05-01T11:00:00Z")";
    struct Case {
        const char* method;
        std::string target;
        std::string body;
    } cases[] = {
        {"PATCH", "/api/calendar/events/%2E%2E", event + "}"},
        {"PATCH", "/api/calendar/events/%2e", event + "}"},
        {"PATCH", "/api/calendar/events/abc", event + R"(,"calendarId":".."})"},
        {"DELETE", "/api/calendar/events/%2E%2E", ""},
        {"DELETE", "/api/calendar/events/abc?calendarId=..", ""},
        {"DELETE", "/api/calendar/events/abc?calendarId=%2E", ""},
        {"POST", "/api/calendar/events", event + R"(,"calendarId":"."})"},
        {"PUT", "/api/calendar/calendars", R"({"selected":["primary@x",".."]})"},
    };
    for (const auto& c : cases) {
        const RawAnswer answer = page(c.method, c.target, c.body);
        EXPECT_EQ(answer.status, 400) << c.method << " " << c.target << " " << c.body;
        EXPECT_EQ(answer.json(), Json({{"error", "invalid id"}})) << c.method << " " << c.target;
    }
    // One bad id refuses the whole request: the selection with the valid "primary@x" next to ".."
    // must not reach Google either.
    EXPECT_EQ(google.requests().size(), before);
    // An id that merely contains dots is an id like any other.
    EXPECT_EQ(page("DELETE", "/api/calendar/events/a..b").status, 204);
    EXPECT_EQ(googleRequests("DELETE").back().path(), "/calendar/v3/calendars/primary/events/a..b");
}

TEST_F(RoutesTest, WipeReportsTheRealDisconnect) {
    start();
    signIn();
    // The daemon reports success for its own part of the wipe, so the calendar's entry, which
    // comes last, is the connector's own result.
    harness->daemon().answer([](const linktest::DaemonRequest&) {
        return linktest::DaemonReply::json(200, R"({"ok":true,"items":[]})");
    });
    const RawAnswer wiped = page("POST", "/api/wipe");
    ASSERT_EQ(wiped.status, 200) << wiped.body;
    const Json items = wiped.json()["items"];
    EXPECT_EQ(items.back(), Json({{"item", "google-calendar"}, {"ok", true}}));
    EXPECT_EQ(page("GET", "/api/calendar/status").json()["state"], "disconnected");
}

TEST_F(RoutesTest, WithoutGoogleInThisRunTheRoutesSaySo) {
    start(false);
    EXPECT_EQ(
        page("GET", "/api/calendar/status").json(),
        Json::parse(
            R"({"configured":false,"connected":false,"native":true,"state":"unavailable","email":null})"));
    const RawAnswer events =
        page("GET", "/api/calendar/events?from=2024-05-01T00:00:00Z&to=2024-05-02T00:00:00Z");
    EXPECT_EQ(events.status, 401);  // the listing looks for an account first
    // Unlike the listing, a deletion does not look for an account first. It gets as far as the
    // connector's request step, which finds no configuration.
    const RawAnswer created = page("DELETE", "/api/calendar/events/abc");
    EXPECT_EQ(created.status, 503);
    EXPECT_EQ(created.json(), Json({{"error", "Google Calendar is not available in this build"}}));
    // With no account and no client there is nothing to delete or revoke, and that counts as
    // success.
    EXPECT_EQ(page("POST", "/api/calendar/disconnect").status, 204);
}

}  // namespace
}  // namespace tovren
