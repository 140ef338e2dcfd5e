/*
 * Drives GoogleCalendarService through its callbacks against an HTTP fake on loopback, with real
 * sockets for both the API calls and the browser redirect. A test builds a ServiceRig from a
 * request handler and perhaps a stored account, starts an operation, waits for its callback
 * through await, then checks the result, the account left in the store and the requests the fake
 * recorded. Sign-in has a fixed order: connect, take the opened URL, send the redirect with
 * browserReturns, then read the status. Tests of races hold the fake inside its handler with a
 * condition variable and act while it is blocked.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <condition_variable>

#include "calendar/google/GoogleLoopbackListener.h"
#include "calendar/google/tests/GoogleServiceTestSupport.h"
#include "support/Encoding.h"
#include "support/Url.h"

namespace tovren::google {
namespace {

using namespace testing;

// Searches for the name with its delimiter and equals sign, so "code_challenge" cannot match
// inside "code_challenge_method". A missing parameter and one that does not decode both give an
// empty string.
std::string queryValue(const std::string& url, const std::string& name) {
    const auto at = url.find("&" + name + "=") != std::string::npos ? url.find("&" + name + "=")
                                                                    : url.find("?" + name + "=");
    if (at == std::string::npos) return "";
    // Skips the delimiter, the name and the equals sign: for "state" that is 5 + 2 = 7 characters.
    // When the value is the last one, the find below returns npos and substr stops at the end of
    // the URL.
    const auto start = at + name.size() + 2;
    return percentDecode(url.substr(start, url.find('&', start) - start)).value_or("");
}

// Expects exactly this scheme and host in front. stoi stops at the first character that is not a
// digit, so a path after the port does no harm, but it throws when no digits follow the prefix.
unsigned short portOf(const std::string& redirect) {
    return static_cast<unsigned short>(
        std::stoi(redirect.substr(std::string("http://127.0.0.1:").size())));
}

// The browser's part: follow the redirect to the listener with a code.
std::string browserReturns(const std::string& authorizationURL, const std::string& query) {
    // The port comes out of the authorization URL itself, so each sign-in attempt is answered on
    // the listener it named. The state is echoed from the same URL; a test that wants a mismatch
    // has to build its own request.
    const std::string redirect = queryValue(authorizationURL, "redirect_uri");
    const unsigned short port = portOf(redirect);
    return rawExchange(port, "GET /callback?" + query +
                                 "&state=" + percentEncode(queryValue(authorizationURL, "state")) +
                                 " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                 "\r\n\r\n");
}

// Has the three dot-separated parts of a JWT, with base64url JSON in the middle one. That part
// carries the address which the sign-in test expects in the status.
const std::string idToken =
    "h." + base64UrlEncode(std::string_view(R"({"email":"me@example.com"})")) + ".s";

// Tells a first sign-in from a refresh by the grant type in the form body. A refresh gets
// "access-2" and no refresh token, so a service that overwrote its stored refresh token with the
// missing one would fail the tests that look for "refresh-1".
FakeAnswer tokenAnswer(const FakeRequest& request) {
    if (request.body.find("grant_type=authorization_code") != std::string::npos) {
        if (request.body.find("code=good") == std::string::npos)
            return {400, R"({"error":"invalid_grant"})"};
        return {
            200,
            R"({"access_token":"access-1","refresh_token":"refresh-1","expires_in":3600,"id_token":")" +
                idToken + R"("})"};
    }
    return {200, R"({"access_token":"access-2","expires_in":3600})"};
}

// One calendar is selected, one is hidden and one has neither flag, so the page covers the three
// ways a calendar can be treated. The primary calendar comes on the second page, which shows
// whether the service follows the page token and puts the primary first.
const char* calendarPage1 =
    R"({"items":[{"id":"work@x","summary":"Work","backgroundColor":"#123456","selected":true},
                 {"id":"hidden@x","summary":"H","hidden":true},
                 {"id":"other@x","summary":"Other"}],"nextPageToken":"p2"})";
const char* calendarPage2 = R"({"items":[{"id":"me@example.com","summary":"Me","primary":true}]})";

// The default expiry lies far in the future whether it is read as seconds or as milliseconds, so
// no refresh is due. Tests pass 0 to get a token that has already expired.
GoogleAccount account(double expiry = 1e15) {
    return GoogleAccount{"access-1", "refresh-1", expiry, "me@example.com", "scope", std::nullopt};
}

// A fake Google serving a small account: two calendar pages, events in
// pages with a next-page token, insert, patch and delete.
FakeAnswer standardGoogle(const FakeRequest& request) {
    // Routes compare the path without its query and in its percent-encoded form, so an id that was
    // not encoded correctly falls through to the 404 at the end.
    const std::string path = request.path();
    if (path == "/token") return tokenAnswer(request);
    if (path == "/revoke") return {200, ""};
    if (path == "/calendar/v3/users/me/calendarList")
        return {200, request.target.find("pageToken=p2") != std::string::npos ? calendarPage2
                                                                              : calendarPage1};
    if (path == "/calendar/v3/calendars/me%40example.com/events" && request.method == "GET") {
        // The listing has two pages linked by "e2". The first also holds a cancelled event without
        // times, which must not reach the result.
        if (request.target.find("pageToken=e2") != std::string::npos)
            return {
                200,
                R"({"items":[{"id":"e2","summary":"Two","start":{"dateTime":"2024-05-01T12:00:00Z"},
                                      "end":{"dateTime":"2024-05-01T13:00:00Z"}}],"nextSyncToken":"s1"})"};
        return {200,
                R"({"items":[{"id":"e1","summary":"One","start":{"dateTime":"2024-05-01T10:00:00Z"},
                                  "end":{"dateTime":"2024-05-01T11:00:00Z"}},{"id":"gone","status":"cancelled"}],
                         "nextPageToken":"e2"})"};
    }
    // Repeats the id "e1" from the primary calendar, so a listing over both calendars has to merge
    // the two into one event.
    if (path == "/calendar/v3/calendars/work%40x/events")
        return {200, R"({"items":[{"id":"e1","summary":"Dup"},{"id":"w1","summary":"W"}]})"};
    if (path == "/calendar/v3/calendars/other%40x/events")
        return {200, R"({"items":[{"id":"o1"}]})"};
    if (path == "/calendar/v3/calendars/primary/events" && request.method == "POST") {
        // Sends back what was posted, keeping an id chosen by the caller and filling in "new1"
        // when there is none.
        Json body = Json::parse(request.body);
        body["id"] = body.value("id", "new1");
        return {200, body.dump()};
    }
    if (path.starts_with("/calendar/v3/calendars/primary/events/") && request.method == "PATCH") {
        Json body = Json::parse(request.body);
        // The last path segment is still percent-encoded here, so an id with a slash stays in one
        // piece: "a b/c" arrives as "a%20b%2Fc".
        body["id"] = path.substr(path.rfind('/') + 1);
        return {200, body.dump()};
    }
    // Has to come before the general DELETE route below, which would match this path too and
    // answer 204.
    if (path == "/calendar/v3/calendars/primary/events/gone" && request.method == "DELETE")
        return {410, ""};
    if (path.starts_with("/calendar/v3/calendars/primary/events/") && request.method == "DELETE")
        return {204, ""};
    return {404, R"({"error":{"code":404}})"};
}

// Returns copies in order of arrival, matched without the query. Pages of one listing therefore
// count separately: one complete read of the calendar list from standardGoogle gives two requests.
std::vector<FakeRequest> requestsTo(FakeGoogle& google, const std::string& path) {
    std::vector<FakeRequest> out;
    for (auto& request : google.requests())
        if (request.path() == path) out.push_back(request);
    return out;
}

// Walks one account through its whole life in a single rig, because the later steps depend on the
// earlier ones: the listing uses the token from the sign-in and the calendar list cached by the
// status read.
TEST(GoogleCalendarService, SignInListMirrorAndSignOut) {
    ServiceRig rig(standardGoogle);
    EXPECT_EQ(rig.status(), Json::parse(R"({"configured":true,"connected":false,"native":true,
                                            "state":"disconnected","email":null})"));
    const Json connecting = rig.connect();
    EXPECT_EQ(connecting["state"], "connecting");
    // An ASSERT, since the next line indexes the list and must not run on an empty one.
    ASSERT_EQ(rig.browserOpened().size(), 1u);
    const std::string url = rig.browserOpened()[0];
    EXPECT_EQ(queryValue(url, "state").size(), 43u);
    EXPECT_EQ(queryValue(url, "code_challenge_method"), "S256");

    // Blocks until the listener has answered and closed. The success page comes after the code
    // exchange, which is why the token request can be counted straight afterwards without waiting.
    const std::string page = browserReturns(url, "code=good");
    EXPECT_NE(page.find(GoogleLoopbackListener::successText), std::string::npos) << page;
    const auto tokenRequests = requestsTo(rig.google, "/token");
    ASSERT_EQ(tokenRequests.size(), 1u);
    EXPECT_NE(tokenRequests[0].body.find("code_verifier="), std::string::npos);

    const Json status = rig.status();
    EXPECT_EQ(status["state"], "connected");
    EXPECT_EQ(status["email"], "me@example.com");
    // The primary calendar moves to the front although it came last, the hidden one is gone, a
    // missing "selected" reads as false, and "color" appears just where Google sent one.
    EXPECT_EQ(status["calendars"],
              Json::parse(R"([{"id":"me@example.com","name":"Me","primary":true,"selected":true},
                              {"id":"work@x","name":"Work","primary":false,"selected":true,"color":"#123456"},
                              {"id":"other@x","name":"Other","primary":false,"selected":false}])"));

    // The start carries an offset to show that the range is converted: 00:00 at +02:00 becomes
    // 22:00 UTC on 30 April in the request checked below.
    const auto listed = rig.events("2024-05-01T00:00:00+02:00", "2024-05-02T00:00:00Z");
    ASSERT_FALSE(listed.error);
    EXPECT_EQ(listed.value.get()["truncated"], false);
    // "other@x" is not selected, so its event is reported by id alone and stays out of the events.
    EXPECT_EQ(listed.value.get()["hiddenIds"], Json::parse(R"(["o1"])"));
    std::vector<std::string> ids;
    for (const Json& event : listed.value.get()["events"]) ids.push_back(event["id"]);
    // "e1" exists in two calendars but is listed once, "e2" proves that the second page was read,
    // and the cancelled "gone" is left out.
    EXPECT_EQ(ids, (std::vector<std::string>{"e1", "e2", "w1"}));
    const auto firstPage =
        requestsTo(rig.google, "/calendar/v3/calendars/me%40example.com/events").front();
    EXPECT_NE(firstPage.target.find(
                  "timeMin=2024-04-30T22%3A00%3A00.000Z&timeMax=2024-05-02T00%3A00%3A00.000Z"
                  "&singleEvents=true&orderBy=startTime&maxResults=250&timeZone=Europe%2FBerlin"),
              std::string::npos)
        << firstPage.target;
    EXPECT_EQ(firstPage.headers.at("authorization"), "Bearer access-1");
    // The calendar list came from the cache the second time.
    EXPECT_EQ(requestsTo(rig.google, "/calendar/v3/users/me/calendarList").size(), 2u);

    const Json event =
        Json::parse(R"({"title":"Focus","start":"2024-05-01T10:00:00Z","end":"2024-05-01T11:00:00Z",
                                       "id":"tv0c5h66"})");
    const auto created =
        await<GoogleCalendarService::Result>([&](auto done) { rig.service->create(event, done); });
    ASSERT_FALSE(created.error);
    EXPECT_EQ(created.value.get()["id"], "tv0c5h66");
    // Neither the event nor the fake's echo contains a calendar id, so this one is added by the
    // service.
    EXPECT_EQ(created.value.get()["calendarId"], "primary");
    const auto patched = await<GoogleCalendarService::Result>(
        [&](auto done) { rig.service->patch("a b/c", event, done); });
    ASSERT_FALSE(patched.error);
    EXPECT_FALSE(requestsTo(rig.google, "/calendar/v3/calendars/primary/events/a%20b%2Fc").empty());
    // The fake answers 204 for the first id and 410 for the second. Deleting an event that is
    // already gone counts as success, because the wanted outcome has been reached.
    for (const char* id : {"tv0c5h66", "gone"}) {
        const auto removed = await<GoogleCalendarService::Result>(
            [&](auto done) { rig.service->remove(id, std::string(), done); });
        EXPECT_FALSE(removed.error) << id;
    }

    EXPECT_TRUE(rig.disconnect());
    const auto revoked = requestsTo(rig.google, "/revoke");
    ASSERT_EQ(revoked.size(), 1u);
    // The refresh token is the one sent for revocation, not the access token.
    EXPECT_EQ(revoked[0].body, "token=refresh-1");
    EXPECT_EQ(rig.store->read(), std::nullopt);
    EXPECT_EQ(rig.status()["state"], "disconnected");
}

// The store holds a usable account, yet without a configuration the service must not show it as
// connected. Status and connect answer with the same "unavailable" object, while a listing reports
// its own error kind.
TEST(GoogleCalendarService, WithoutConfigurationEverythingIsUnavailable) {
    GoogleCalendarService service(std::nullopt,
                                  std::make_shared<MemoryGoogleAccountStore>(account()),
                                  std::make_shared<CurlGoogleTransport>(), {});
    const Json expected = Json::parse(
        R"({"configured":false,"connected":false,"native":true,"state":"unavailable","email":null})");
    EXPECT_EQ(await<Json>([&](auto done) { service.status(done); }), expected);
    EXPECT_EQ(await<Json>([&](auto done) { service.connect(done); }), expected);
    const auto result = await<GoogleCalendarService::Result>(
        [&](auto done) { service.events("2024-05-01T00:00:00Z", "2024-05-02T00:00:00Z", done); });
    EXPECT_EQ(googleErrorOf(result.error), GoogleError(GoogleError::Kind::notConfigured));
}

// Two failures with different reasons: a refusal in the browser gives "denied", a code that the
// token endpoint rejects gives "failed". The reason stays in the status until a new attempt or a
// cancel replaces it.
TEST(GoogleCalendarService, SignInFailuresAreRemembered) {
    ServiceRig rig(standardGoogle);
    rig.connect();
    EXPECT_NE(browserReturns(rig.browserOpened().back(), "error=access_denied")
                  .find(GoogleLoopbackListener::failureText),
              std::string::npos);
    Json status = rig.status();
    EXPECT_EQ(status["state"], "error");
    EXPECT_EQ(status["error"], "denied");

    rig.connect();
    // browserOpened collects the URLs of both attempts, so back() picks the newest; the first one
    // names a listener that has already done its work.
    EXPECT_NE(browserReturns(rig.browserOpened().back(), "code=bad")
                  .find(GoogleLoopbackListener::failureText),
              std::string::npos);
    EXPECT_EQ(rig.status()["error"], "failed");
    // Cancelling with no sign-in under way still clears the remembered error, since the expected
    // object has no "error" key.
    EXPECT_EQ(rig.cancel(), Json::parse(R"({"configured":true,"connected":false,"native":true,
                                           "state":"disconnected","email":null})"));
}

TEST(GoogleCalendarService, ASecondConnectRetiresTheFirstListener) {
    ServiceRig rig(standardGoogle);
    rig.connect();
    rig.connect();
    const auto opened = rig.browserOpened();
    ASSERT_EQ(opened.size(), 2u);
    // The first listener is closed: its port no longer answers.
    EXPECT_EQ(browserReturns(opened[0], "code=good").find(GoogleLoopbackListener::successText),
              std::string::npos);
    // The late redirect to the first listener must leave the second attempt untouched, so the
    // state is still "connecting" and the second URL can finish the sign-in.
    EXPECT_EQ(rig.status()["state"], "connecting");
    EXPECT_NE(browserReturns(opened[1], "code=good").find(GoogleLoopbackListener::successText),
              std::string::npos);
    EXPECT_EQ(rig.status()["state"], "connected");
}

TEST(GoogleCalendarService, CancelDuringTheExchangeRevokesTheNewGrant) {
    // Declared before the rig because the handler captures them by reference. Locals are destroyed
    // in reverse order, so they outlive the fake's thread that uses them.
    std::mutex mutex;
    std::condition_variable changed;
    bool exchanging = false, released = false, revoking = false;
    ServiceRig rig([&](const FakeRequest& request) {
        if (request.path() == "/token") {
            std::unique_lock lock(mutex);
            exchanging = true;
            changed.notify_all();
            // Holds the fake's one thread inside the token exchange. No other request can be
            // answered until the test sets released, so the revocation is bound to come after the
            // exchange.
            changed.wait(lock, [&] { return released; });
        }
        if (request.path() == "/revoke") {
            std::lock_guard lock(mutex);
            revoking = true;
            changed.notify_all();
        }
        return standardGoogle(request);
    });
    rig.connect();
    std::string page;
    // Needs its own thread, because browserReturns blocks until the listener answers and the test
    // has to cancel in the meantime.
    std::thread browser([&] { page = browserReturns(rig.browserOpened()[0], "code=good"); });
    {
        std::unique_lock lock(mutex);
        // Makes sure the code has reached the token endpoint. A cancel before that would test the
        // simpler case in which there is no grant to revoke.
        changed.wait(lock, [&] { return exchanging; });
    }
    // Must return while the exchange is still held; a cancel that waited for the token answer
    // would deadlock here. EXPECT is used because an early return would destroy a joinable thread
    // and end the process.
    EXPECT_EQ(rig.cancel()["state"], "disconnected");
    {
        std::lock_guard lock(mutex);
        released = true;
    }
    changed.notify_all();
    // The page is written by the browser thread, so it may be read once that thread is joined.
    browser.join();
    EXPECT_NE(page.find(GoogleLoopbackListener::failureText), std::string::npos) << page;
    // The tab hears of the cancel at once; the grant is revoked once the
    // exchange it was waiting for has answered.
    {
        std::unique_lock lock(mutex);
        // The timeout keeps a missing revocation from hanging the run. Its result is not checked
        // here, as the request count below fails in that case.
        changed.wait_for(lock, std::chrono::seconds(10), [&] { return revoking; });
    }
    EXPECT_EQ(rig.store->read(), std::nullopt);
    const auto revoked = requestsTo(rig.google, "/revoke");
    ASSERT_EQ(revoked.size(), 1u);
    EXPECT_EQ(revoked[0].body, "token=refresh-1");
    EXPECT_EQ(rig.status()["state"], "disconnected");
}

TEST(GoogleCalendarService, DisconnectDuringAListingStopsIt) {
    // Empty when the handler is created and filled in once the rig exists. This works because no
    // request reaches the fake before the listing starts.
    std::shared_ptr<GoogleCalendarService> service;
    ServiceRig rig(
        [&](const FakeRequest& request) {
            // The handler does not wait for the disconnect to finish. Revoking the token needs an
            // answer from this same thread, so waiting here would block both sides.
            if (request.path() == "/calendar/v3/calendars/me%40example.com/events")
                service->disconnect([](bool) {});  // runs before the answer is read
            return standardGoogle(request);
        },
        account());
    service = rig.service;
    const auto result = rig.events("2024-05-01T00:00:00Z", "2024-05-02T00:00:00Z");
    EXPECT_EQ(googleErrorOf(result.error), GoogleError(GoogleError::Kind::notConnected));
    EXPECT_EQ(rig.store->read(), std::nullopt);
    // The primary calendar is listed first, so a request for the next one would mean that the
    // listing went on after the account was gone.
    EXPECT_TRUE(requestsTo(rig.google, "/calendar/v3/calendars/work%40x/events").empty());
}

TEST(GoogleCalendarService, SelectionAndRefreshedTokensBothSurvive) {
    // An expired token: the calendar list refreshes it while the selection
    // is being changed.
    ServiceRig rig(standardGoogle, account(0));
    // The selection needs the calendar list to know which ids exist, and loading it forces the
    // refresh. Both then write to the same stored account, and neither may undo the other.
    const auto result = await<GoogleCalendarService::Result>([&](auto done) {
        rig.service->setSelected({"other@x", "unknown", "other@x"}, done);
    });
    ASSERT_FALSE(result.error);
    const auto stored = rig.store->read();
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->access, "access-2");
    EXPECT_EQ(stored->refresh, "refresh-1");
    // "unknown" is dropped because no calendar has that id, while the repeated id is kept twice:
    // the selection is filtered but not made unique.
    EXPECT_EQ(stored->selected, (std::vector<std::string>{"other@x", "other@x"}));
    EXPECT_EQ(stored->email, "me@example.com");
}

TEST(GoogleCalendarService, UnauthorizedThenSuccessRefreshesOnce) {
    int listCalls = 0;
    ServiceRig rig(
        [&](const FakeRequest& request) {
            // The counter goes up for calendar list requests alone, since && skips the increment
            // on other paths. The first such request gets 401, the retry gets a page.
            if (request.path() == "/calendar/v3/users/me/calendarList" && ++listCalls == 1)
                return FakeAnswer{401, ""};
            if (request.path() == "/calendar/v3/users/me/calendarList")
                return FakeAnswer{200, calendarPage2};
            return standardGoogle(request);
        },
        account());
    const auto calendars =
        await<std::pair<std::vector<GoogleCalendarService::Calendar>, std::exception_ptr>>(
            [&](auto done) {
                // The service reports the list and the error as two arguments, whereas await takes
                // one value, so they are packed into a pair.
                rig.service->calendars(
                    [done](auto list, auto error) { done(std::make_pair(list, error)); });
            });
    ASSERT_FALSE(calendars.second);
    ASSERT_EQ(calendars.first.size(), 1u);
    EXPECT_EQ(requestsTo(rig.google, "/token").size(), 1u);
    EXPECT_EQ(rig.google.requests().back().headers.at("authorization"), "Bearer access-2");
}

// The refresh succeeds here but the new token is refused as well. Instead of refreshing in a loop,
// the service drops the account and remembers "expired".
TEST(GoogleCalendarService, UnauthorizedTwiceSignsOut) {
    ServiceRig rig(
        [](const FakeRequest& request) {
            if (request.path() == "/token") return tokenAnswer(request);
            return FakeAnswer{401, ""};
        },
        account());
    const auto result = rig.events("2024-05-01T00:00:00Z", "2024-05-02T00:00:00Z");
    EXPECT_EQ(googleErrorOf(result.error), GoogleError(GoogleError::Kind::notConnected));
    EXPECT_EQ(rig.store->read(), std::nullopt);
    EXPECT_EQ(rig.status()["error"], "expired");
}

TEST(GoogleCalendarService, RetriesFollowThePolicy) {
    // The answers are served in order, followed by a success. The sleeps are the expected waits in
    // milliseconds, so their number is also the number of retries, and an empty error means the
    // call succeeded in the end.
    struct Case {
        const char* name;
        std::vector<FakeAnswer> answers;  // then success
        std::vector<std::int64_t> sleeps;
        std::optional<GoogleError> error;
    };
    const FakeAnswer rateLimited{403, R"({"error":{"errors":[{"reason":"rateLimitExceeded"}]}})"};
    // Retry-After is in seconds, so "2" means 2000 ms. Without it the wait grows fivefold from
    // 1000 to 25000, and the fourth 503 ends the call although a fifth request would succeed. A
    // 403 is retried just for the rate-limit reason, and a Retry-After of 120 fails at once
    // without sleeping.
    const std::vector<Case> cases = {
        {"429 with Retry-After", {{429, "", {{"Retry-After", "2"}}}}, {2000}, std::nullopt},
        {"503 four times",
         {{503, ""}, {503, ""}, {503, ""}, {503, ""}},
         {1000, 5000, 25000},
         GoogleError::http(503)},
        {"Retry-After too long", {{503, "", {{"Retry-After", "120"}}}}, {}, GoogleError::http(503)},
        {"403 rate limit", {rateLimited}, {1000}, std::nullopt},
        {"403 forbidden",
         {{403, R"({"error":{"errors":[{"reason":"forbidden"}]}})"}},
         {},
         GoogleError::http(403)},
        {"404", {{404, ""}}, {}, GoogleError::http(404)},
        {"302 is not followed",
         {{302, "", {{"Location", "/elsewhere"}}}},
         {},
         GoogleError::http(302)},
    };
    for (const Case& c : cases) {
        std::size_t served = 0;
        std::mutex mutex;
        ServiceRig rig(
            [&](const FakeRequest& request) {
                if (request.path() == "/elsewhere") ADD_FAILURE() << "redirect followed";
                std::lock_guard lock(mutex);
                // Whatever request arrives takes the next answer. The account's token is not
                // expired, so no refresh uses up an answer meant for the calendar list.
                if (served < c.answers.size()) return c.answers[served++];
                return FakeAnswer{200, calendarPage2};
            },
            account());
        const auto calendars = await<std::exception_ptr>(
            [&](auto done) { rig.service->calendars([done](auto, auto error) { done(error); }); });
        EXPECT_EQ(googleErrorOf(calendars), c.error) << c.name;
        EXPECT_EQ(rig.sleeps(), c.sleeps) << c.name;
    }
}

TEST(GoogleCalendarService, UnreachableGoogleIsOffline) {
    ServiceRig rig(standardGoogle, account());
    GoogleOAuthConfig config("test.apps.googleusercontent.com", std::nullopt);
    {
        FakeGoogle closed(standardGoogle);
        // Starting and stopping a fake yields a port that was free a moment ago and now refuses
        // connections. The other endpoints keep their defaults, which is fine because the token is
        // still valid and needs no refresh.
        config.apiBase = closed.base() + "/calendar/v3";
    }  // the port is closed again
    std::vector<std::int64_t> slept;
    GoogleCalendarService::Hooks hooks;
    // Fixes the random part of the delay at its lowest value. The waits come out at 800, 4000 and
    // 20000 ms, a fifth below those in the retry table.
    hooks.random = [] { return 0.0; };
    // Records the wait and continues at once, so the test does not spend the 24.8 seconds it
    // describes.
    hooks.sleep = [&](std::int64_t ms, std::function<void()> done) {
        slept.push_back(ms);
        done();
    };
    GoogleCalendarService service(config, std::make_shared<MemoryGoogleAccountStore>(account()),
                                  std::make_shared<CurlGoogleTransport>(), hooks);
    const auto error = await<std::exception_ptr>(
        [&](auto done) { service.calendars([done](auto, auto e) { done(e); }); });
    EXPECT_EQ(googleErrorOf(error), GoogleError(GoogleError::Kind::offline));
    EXPECT_EQ(slept, (std::vector<std::int64_t>{800, 4000, 20000}));
}

TEST(GoogleCalendarService, StaleListingAndInputErrors) {
    ServiceRig rig(
        [](const FakeRequest& request) {
            if (request.path() == "/calendar/v3/users/me/calendarList")
                return FakeAnswer{200, request.target.find("pageToken=p2") != std::string::npos
                                           ? calendarPage2
                                           : calendarPage1};
            if (request.path() == "/calendar/v3/calendars/other%40x/events")
                return FakeAnswer{410, ""};
            if (request.path() == "/calendar/v3/calendars/work%40x/events")
                return FakeAnswer{404, ""};
            // Answers the events request of the primary calendar, so one calendar succeeds while
            // the other two fail.
            return FakeAnswer{200, R"({"items":[]})"};
        },
        account());
    // A page token that went stale (410) on a calendar that is not shown, and
    // a selected calendar that is gone (404): both skipped, marked truncated.
    const auto listed = rig.events("2024-05-01T00:00:00Z", "2024-05-02T00:00:00Z");
    ASSERT_FALSE(listed.error);
    EXPECT_EQ(listed.value.get()["truncated"], true);
    // A date without a time is refused as a range limit, and so is an event without title and
    // times further down.
    EXPECT_EQ(googleErrorOf(rig.events("2024-05-01", "2024-05-02T00:00:00Z").error),
              GoogleError(GoogleError::Kind::badInput));
    const auto created = await<GoogleCalendarService::Result>(
        [&](auto done) { rig.service->create(Json::object(), done); });
    EXPECT_EQ(googleErrorOf(created.error), GoogleError(GoogleError::Kind::badInput));
}

}  // namespace
}  // namespace tovren::google

namespace tovren::google {
namespace {

using namespace testing;

// A store whose removal fails, as a locked keyring would.
class StuckStore final : public GoogleAccountStore {
public:
    explicit StuckStore(GoogleAccount account) : account_(std::move(account)) {}
    std::optional<GoogleAccount> read() override { return account_; }
    void write(const GoogleAccount& account) override { account_ = account; }
    // The account stays readable after the failed removal, so a caller can tell success from
    // failure by the exception and not by reading again.
    void remove() override { throw GoogleError(GoogleError::Kind::keychain); }

private:
    GoogleAccount account_;
};

// Fails before there is a redirect address. It counts the calls to close, so a test can see
// whether the service cleans up a listener that did not start.
class BrokenListener final : public GoogleRedirectListening {
public:
    std::string start(const std::string&, std::chrono::milliseconds, Handler) override {
        throw GoogleError(GoogleError::Kind::badAnswer);
    }
    void close() override { ++closed; }
    int closed = 0;
};

TEST(GoogleCalendarServiceEdges, AListenerThatCannotStartIsAFailedSignIn) {
    auto listener = std::make_shared<BrokenListener>();
    GoogleCalendarService::Hooks hooks;
    bool opened = false;
    hooks.openBrowser = [&](const std::string&) { opened = true; };
    // Hands out the test's own instance, so its counter can still be read after the service has
    // let go of it.
    hooks.makeListener = [listener] { return listener; };
    GoogleCalendarService service(GoogleOAuthConfig("t.apps.googleusercontent.com", std::nullopt),
                                  std::make_shared<MemoryGoogleAccountStore>(),
                                  std::make_shared<CurlGoogleTransport>(), hooks);
    const Json status = await<Json>([&](auto done) { service.connect(done); });
    EXPECT_EQ(status["state"], "error");
    EXPECT_EQ(status["error"], "failed");
    // The listener is closed once even though its start threw, and the browser stays shut because
    // there is no address to send it to.
    EXPECT_EQ(listener->closed, 1);
    EXPECT_FALSE(opened);
    EXPECT_FALSE(await<Json>([&](auto done) { service.cancel(done); }).contains("error"));
}

TEST(GoogleCalendarServiceEdges, AFailedDeleteIsReportedButStillRevokes) {
    ServiceRig rig(standardGoogle);
    GoogleOAuthConfig config("t.apps.googleusercontent.com", std::nullopt);
    // The rig lends its fake alone; the service under test is built by hand because it needs the
    // store that cannot delete. Without this line the revocation would not reach the fake.
    config.revokeURL = rig.google.base() + "/revoke";
    GoogleCalendarService service(config, std::make_shared<StuckStore>(account()),
                                  std::make_shared<CurlGoogleTransport>(), {});
    EXPECT_FALSE(await<bool>([&](auto done) { service.disconnect(done); }));
    EXPECT_EQ(requestsTo(rig.google, "/revoke").size(), 1u);

    // With no stored account there is nothing to remove or revoke, so disconnecting succeeds
    // without a request.
    ServiceRig empty(standardGoogle);
    EXPECT_TRUE(empty.disconnect());
    EXPECT_TRUE(requestsTo(empty.google, "/revoke").empty());
}

// The calendar list is an extra in the status: when it cannot be loaded the account is still shown
// as connected, with an empty list. An account without an address gives a null email.
TEST(GoogleCalendarServiceEdges, StatusSurvivesAFailingCalendarList) {
    ServiceRig rig(
        [](const FakeRequest&) {
            return FakeAnswer{500, ""};
        },
        GoogleAccount{"a", "r", 1e15, std::nullopt, "s", std::nullopt});
    EXPECT_EQ(rig.status(),
              Json::parse(R"({"configured":true,"connected":true,"native":true,"state":"connected",
                                           "email":null,"calendars":[]})"));
}

TEST(GoogleCalendarServiceEdges, ARefusedRefreshTokenSignsOut) {
    ServiceRig rig(
        [](const FakeRequest& request) {
            if (request.path() == "/token") return FakeAnswer{400, R"({"error":"invalid_grant"})"};
            return standardGoogle(request);
        },
        account(0));
    // The status read itself still shows the account it found.
    EXPECT_EQ(rig.status()["state"], "connected");
    // The refused refresh during the first read has signed the account out, and the second read is
    // the one that reports it.
    const Json after = rig.status();
    EXPECT_EQ(after["state"], "error");
    EXPECT_EQ(after["error"], "expired");
    EXPECT_EQ(rig.store->read(), std::nullopt);
}

}  // namespace
}  // namespace tovren::google

namespace tovren::google {
namespace {

using namespace testing;

TEST(GoogleCalendarServiceEdges, ASelectionMadeDuringARefreshSurvivesIt) {
    std::mutex mutex;
    std::condition_variable changed;
    bool refreshing = false, released = false;
    ServiceRig rig(
        [&](const FakeRequest& request) {
            if (request.path() == "/token") {
                std::unique_lock lock(mutex);
                refreshing = true;
                changed.notify_all();
                changed.wait(lock, [&] { return released; });
            }
            return standardGoogle(request);
        },
        account());
    // Has to run before the token expires. With the list cached, setSelected needs no request
    // later, when the fake's one thread is held; the valid token also keeps this call away from
    // the blocking token route.
    ASSERT_EQ(rig.status()["state"], "connected");  // fills the calendar cache
    GoogleAccount expired = *rig.store->read();
    expired.expiry = 0;
    // Expires the token behind the service's back. The listing notices because it works from the
    // stored account.
    rig.store->write(expired);

    std::promise<GoogleCalendarService::Result> listed;
    rig.service->events("2024-05-01T00:00:00Z", "2024-05-02T00:00:00Z",
                        [&](GoogleCalendarService::Result r) { listed.set_value(std::move(r)); });
    {
        std::unique_lock lock(mutex);
        // At this point the listing has taken its copy of the account and waits for a new token,
        // which is the moment when a selection could get lost.
        changed.wait(lock, [&] { return refreshing; });
    }
    // The listing waits on the token endpoint; the selection goes through.
    const auto selected = await<GoogleCalendarService::Result>(
        [&](auto done) { rig.service->setSelected({"other@x"}, done); });
    ASSERT_FALSE(selected.error);
    {
        std::lock_guard lock(mutex);
        released = true;
    }
    changed.notify_all();
    auto future = listed.get_future();
    ASSERT_EQ(future.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_FALSE(future.get().error);
    const auto stored = rig.store->read();
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->access, "access-2");
    // The refresh must add its token to the account as stored now. Writing back the copy it
    // started from would erase the selection made in between.
    EXPECT_EQ(stored->selected, std::vector<std::string>{"other@x"});
}

}  // namespace
}  // namespace tovren::google
