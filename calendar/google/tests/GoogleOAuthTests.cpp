/*
 * Tests the Google sign-in from its configuration to the revoking of a token, without a network.
 * The configuration tests check which client id and secret are accepted and whether the bundle or
 * the environment supplies them; others compare the PKCE values, the authorization URL and the
 * form encoding with exact text. The token tests share a fixture in which a scripted transport is
 * given an answer first, the call is made, and then the result and the recorded request are
 * examined. A fixed clock makes the expiry times exact.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "calendar/google/GoogleError.h"
#include "calendar/google/GoogleOAuth.h"
#include "calendar/google/GooglePKCE.h"
#include "calendar/google/tests/ScriptedTransport.h"
#include "platform/BundleInfo.h"
#include "support/Encoding.h"
#include "support/Json.h"

namespace tovren::google {
namespace {

using testing::ScriptedTransport;

const std::string id = "123-abc.apps.googleusercontent.com";

BundleInfo bundleWith(Json dictionary) { return BundleInfo(std::move(dictionary)); }

TEST(GoogleOAuthConfig, ClientIdAndSecretChecks) {
    // Surrounding white space is trimmed before the check; a space inside the id, as tested
    // further down, is refused.
    EXPECT_EQ(GoogleOAuthConfig::valid("  " + id + "\n"), id);
    EXPECT_EQ(GoogleOAuthConfig::valid("a.b-c_d.apps.googleusercontent.com"),
              "a.b-c_d.apps.googleusercontent.com");
    EXPECT_EQ(GoogleOAuthConfig::valid("123.example.com"), std::nullopt);
    // The two bytes are a UTF-8 letter outside ASCII, which must not pass as a letter of the id.
    EXPECT_EQ(GoogleOAuthConfig::valid("\xc3\xa9.apps.googleusercontent.com"), std::nullopt);
    EXPECT_EQ(GoogleOAuthConfig::valid("a b.apps.googleusercontent.com"), std::nullopt);
    EXPECT_EQ(GoogleOAuthConfig::valid(std::nullopt), std::nullopt);

    // 256 characters is the longest secret accepted.
    EXPECT_EQ(GoogleOAuthConfig::validSecret(std::string(256, 's')), std::string(256, 's'));
    EXPECT_EQ(GoogleOAuthConfig::validSecret(std::string(257, 's')), std::nullopt);
    EXPECT_EQ(GoogleOAuthConfig::validSecret("GOCSPX-a_b"), "GOCSPX-a_b");
    // A dot is allowed in a client id but not in a secret.
    EXPECT_EQ(GoogleOAuthConfig::validSecret("a.b"), std::nullopt);
    EXPECT_EQ(GoogleOAuthConfig::validSecret("   "), std::nullopt);
}

TEST(GoogleOAuthConfig, BundleWinsOverTheEnvironment) {
    const std::map<std::string, std::string> env = {
        {"TOVREN_GOOGLE_CLIENT_ID", "env.apps.googleusercontent.com"},
        {"TOVREN_GOOGLE_CLIENT_SECRET", "envsecret"}};
    // The bundle supplies the id but no secret, and the secret of the environment must not be
    // paired with it: id and secret come from the same source.
    auto fromBundleOnly =
        GoogleOAuthConfig::fromBundle(bundleWith({{"TovrenGoogleClientID", " " + id + " "}}), env);
    ASSERT_TRUE(fromBundleOnly);
    EXPECT_EQ(fromBundleOnly->clientId, id);
    EXPECT_EQ(fromBundleOnly->clientSecret, std::nullopt);

    // A bundle id that fails the check counts as missing, so both values are taken from the
    // environment.
    auto fallback = GoogleOAuthConfig::fromBundle(
        bundleWith({{"TovrenGoogleClientID", "bad.example.com"}}), env);
    ASSERT_TRUE(fallback);
    EXPECT_EQ(fallback->clientId, "env.apps.googleusercontent.com");
    EXPECT_EQ(fallback->clientSecret, "envsecret");

    // An id that is not text is refused as well, and the empty environment offers no replacement.
    EXPECT_FALSE(GoogleOAuthConfig::fromBundle(bundleWith({{"TovrenGoogleClientID", 5}}), {}));
    // A malformed secret is dropped without losing the valid id, and "envsecret" does not take its
    // place.
    auto malformedSecret = GoogleOAuthConfig::fromBundle(
        bundleWith({{"TovrenGoogleClientID", id}, {"TovrenGoogleClientSecret", "has.dot"}}), env);
    ASSERT_TRUE(malformedSecret);
    EXPECT_EQ(malformedSecret->clientSecret, std::nullopt);
}

TEST(GoogleOAuthConfig, DescriptionNeverShowsTheSecret) {
    // A secret that is set and one that is missing must still be told apart in the text.
    EXPECT_EQ(GoogleOAuthConfig(id, "topsecret").description(),
              "GoogleOAuthConfig(clientId: " + id + ", clientSecret: <redacted>)");
    EXPECT_EQ(GoogleOAuthConfig(id, std::nullopt).description(),
              "GoogleOAuthConfig(clientId: " + id + ", clientSecret: none)");
}

TEST(GooglePKCE, LengthsAndChallenge) {
    // RFC 7636 allows a verifier of 43 to 128 characters.
    EXPECT_EQ(GooglePKCE::verifier().size(), 64u);
    // 32 bytes are 256 bits; at 6 bits a character that makes 43 characters without padding.
    EXPECT_EQ(GooglePKCE::randomURLSafe(32).size(), 43u);
    EXPECT_NE(GooglePKCE::randomURLSafe(32), GooglePKCE::randomURLSafe(32));
    // RFC 7636 appendix B.
    EXPECT_EQ(GooglePKCE::challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
              "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
}

TEST(GoogleOAuth, AuthorizationURLCarriesTheNineItemsInOrder) {
    // Building the URL sends nothing and needs no time, so the transport gets no script and the
    // clock returns the epoch.
    GoogleOAuth oauth(GoogleOAuthConfig(id, std::nullopt), std::make_shared<ScriptedTransport>(),
                      [] { return SystemTime{}; });
    // The state contains characters that would split or change a query, and they must come out as
    // %2B, %3D and %26. Colons and slashes stay as they are, and the spaces between the scopes
    // become %20.
    const std::string url =
        oauth.authorizationURL("http://127.0.0.1:5000/callback", "st+a=te&", "chal");
    EXPECT_EQ(
        url,
        "https://accounts.google.com/o/oauth2/v2/auth?client_id=" + id +
            "&redirect_uri=http://127.0.0.1:5000/callback&response_type=code"
            "&scope=openid%20email%20https://www.googleapis.com/auth/calendar.calendarlist.readonly"
            "%20https://www.googleapis.com/auth/calendar.events"
            "&code_challenge=chal&code_challenge_method=S256&state=st%2Ba%3Dte%26&access_type="
            "offline"
            "&prompt=consent");
}

TEST(GoogleOAuth, FormAndIdTokenEmail) {
    // Stricter than the URL above: colons and slashes are escaped here too. A space becomes %20,
    // not a plus.
    EXPECT_EQ(
        GoogleOAuth::form({{"redirect_uri", "http://127.0.0.1:5000/callback"}, {"a", "x+y= &z"}}),
        "redirect_uri=http%3A%2F%2F127.0.0.1%3A5000%2Fcallback&a=x%2By%3D%20%26z");
    const std::string payload = base64UrlEncode(std::string_view(R"({"email":"me@example.com"})"));
    EXPECT_EQ(GoogleOAuth::email("h." + payload + ".sig"), "me@example.com");
    // Empty parts between dots are skipped, so the payload is still the second part found.
    EXPECT_EQ(GoogleOAuth::email("h.." + payload + ".sig"), "me@example.com");
    // Without a dot there is a single part and hence no payload to read.
    EXPECT_EQ(GoogleOAuth::email(payload), std::nullopt);
    EXPECT_EQ(GoogleOAuth::email("h.!!!.s"), std::nullopt);
    EXPECT_EQ(GoogleOAuth::email("h." + base64UrlEncode(std::string_view(R"({"email":5})")) + ".s"),
              std::nullopt);
}

class OAuthExchange : public ::testing::Test {
protected:
    // Shared with oauth, so a test can script answers and read the requests sent. It is declared
    // first because the initialiser of oauth uses it.
    std::shared_ptr<ScriptedTransport> transport = std::make_shared<ScriptedTransport>();
    // The clock stands still at 1,000,000 ms, the base of the expected expiry times.
    GoogleOAuth oauth{GoogleOAuthConfig(id, "sec"), transport,
                      [] { return fromUnixMillis(1'000'000); }};

    GoogleAccountResult exchange() {
        // The callback writes to this local by reference, so it must run before the call returns;
        // the scripted transport has to answer at once.
        GoogleAccountResult out;
        oauth.exchange("the code", "verifier", "http://127.0.0.1:1/callback",
                       [&](auto r) { out = std::move(r); });
        return out;
    }
    GoogleAccountResult refresh(const GoogleAccount& account) {
        GoogleAccountResult out;
        oauth.refresh(account, [&](auto r) { out = std::move(r); });
        return out;
    }
    // Turns the stored exception into a value the tests can compare. Success and an exception of
    // another type both give nullopt, so a comparison with an expected error fails without ending
    // the test.
    static std::optional<GoogleError> errorOf(const GoogleAccountResult& r) {
        if (!r.error) return std::nullopt;
        try {
            std::rethrow_exception(r.error);
        } catch (const GoogleError& e) {
            return e;
        } catch (...) {
        }
        return std::nullopt;
    }
};

TEST_F(OAuthExchange, ExchangeSendsTheFormAndReadsTheAccount) {
    // Just the middle part carries data; "h" and "s" fill the places of header and signature.
    const std::string idToken =
        "h." + base64UrlEncode(std::string_view(R"({"email":"me@x.com"})")) + ".s";
    transport->answer(
        200, R"({"access_token":"A","refresh_token":"R","expires_in":"10","id_token":")" + idToken +
                 R"("})");
    const auto result = exchange();
    ASSERT_TRUE(result.account);
    EXPECT_EQ(result.account->access, "A");
    EXPECT_EQ(result.account->refresh, "R");
    EXPECT_EQ(result.account->email, "me@x.com");
    // Without a usable lifetime an hour is assumed: 1,000,000 + 3,600,000 = 4,600,000 ms.
    EXPECT_EQ(result.account->expiry, 1'000'000 + 3600'000.0);  // "expires_in" as text is ignored
    // The answer names no scope, so the scopes that were requested are recorded.
    EXPECT_EQ(result.account->scope,
              "openid email https://www.googleapis.com/auth/calendar.calendarlist.readonly "
              "https://www.googleapis.com/auth/calendar.events");
    EXPECT_EQ(result.account->selected, std::nullopt);
    const auto sent = transport->sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].method, "POST");
    EXPECT_EQ(sent[0].url, "https://oauth2.googleapis.com/token");
    // Compared as a whole, so the order of the fields counts too. The secret comes last and is
    // present because the fixture's configuration has one.
    EXPECT_EQ(sent[0].body,
              "grant_type=authorization_code&code=the%20code&code_verifier=verifier&client_id=" +
                  id + "&redirect_uri=http%3A%2F%2F127.0.0.1%3A1%2Fcallback&client_secret=sec");
}

TEST_F(OAuthExchange, TokenEndpointFailures) {
    // invalid_grant is recognised with status 400 and 401 but not with 403, and other refusals
    // keep their status. A 200 without a non-empty refresh token is a bad answer here, whereas a
    // refresh accepts it.
    struct Case {
        int status;
        const char* body;
        GoogleError expected;
    } cases[] = {
        {400, R"({"error":"invalid_grant"})", GoogleError(GoogleError::Kind::invalidGrant)},
        {401, R"({"error":"invalid_grant"})", GoogleError(GoogleError::Kind::invalidGrant)},
        {401, R"({"error":"invalid_client"})", GoogleError::http(401)},
        {403, R"({"error":"invalid_grant"})", GoogleError::http(403)},
        {302, "", GoogleError::http(302)},
        {200, "not json", GoogleError(GoogleError::Kind::badAnswer)},
        {200, R"({"access_token":"A"})", GoogleError(GoogleError::Kind::badAnswer)},
        {200, R"({"access_token":"A","refresh_token":""})",
         GoogleError(GoogleError::Kind::badAnswer)},
    };
    for (const auto& c : cases) {
        // The answer has to be scripted before the exchange that uses it.
        transport->answer(c.status, c.body);
        EXPECT_EQ(errorOf(exchange()), c.expected) << c.status << " " << c.body;
    }
    // An error of the transport reaches the caller unchanged.
    transport->fail(std::make_exception_ptr(GoogleError(GoogleError::Kind::offline)));
    EXPECT_EQ(errorOf(exchange()), GoogleError(GoogleError::Kind::offline));
}

TEST_F(OAuthExchange, RefreshKeepsWhatTheAnswerDoesNotReplace) {
    const GoogleAccount old{"a0", "r0", 5, "me@x.com", "s0", std::vector<std::string>{"c1"}};
    transport->answer(200, R"({"access_token":"a1","expires_in":1.5,"refresh_token":""})");
    auto result = refresh(old);
    ASSERT_TRUE(result.account);
    // 1.5 s count as 1500 ms, so the expiry is 1,000,000 + 1,500 = 1,001,500. The empty refresh
    // token in the answer must not overwrite r0, and email, scope and selection are carried over
    // from the old account.
    EXPECT_EQ(*result.account, (GoogleAccount{"a1", "r0", 1'001'500, "me@x.com", "s0",
                                              std::vector<std::string>{"c1"}}));
    EXPECT_NE(
        transport->sent()[0].body.find("grant_type=refresh_token&refresh_token=r0&client_id="),
        std::string::npos);

    transport->answer(200, R"({"access_token":"a2","refresh_token":"r2","scope":"s2"})");
    // Starts from the old account again, so r2 and s2 can come from this answer alone.
    result = refresh(old);
    ASSERT_TRUE(result.account);
    EXPECT_EQ(result.account->refresh, "r2");
    EXPECT_EQ(result.account->scope, "s2");
}

TEST_F(OAuthExchange, RevokeIsTrueOnlyFor200) {
    auto revoke = [&] {
        // Stays empty if the callback never runs, which the comparisons below would report as
        // different from false.
        std::optional<bool> out;
        oauth.revoke("tok/en", [&](bool ok) { out = ok; });
        return out;
    };
    transport->answer(200, "");
    EXPECT_EQ(revoke(), true);
    EXPECT_EQ(transport->sent().back().body, "token=tok%2Fen");
    transport->answer(400, "");
    EXPECT_EQ(revoke(), false);
    // With no answer from the server the callback still runs and reports false.
    transport->fail(std::make_exception_ptr(GoogleError(GoogleError::Kind::offline)));
    EXPECT_EQ(revoke(), false);
}

}  // namespace
}  // namespace tovren::google
