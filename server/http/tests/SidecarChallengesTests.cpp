/*
 * Checks how requests are signed with a shared token and how the receiving side verifies them.
 * proof() computes an HMAC over nonce, method, target, timestamp and body digest; sign() puts
 * nonce, timestamp and proof into a request's headers; verify() recomputes the proof, compares the
 * timestamp with its clock and remembers the nonces it has accepted. The verifier therefore
 * carries state from one call to the next, and tests that make several calls on it depend on their
 * order and on which nonces are already used.
 */
#include "server/http/SidecarChallenges.h"

#include <gtest/gtest.h>

#include "server/http/SidecarCredential.h"
#include "support/Crypto.h"
#include "support/Encoding.h"
#include "support/HttpClient.h"

namespace tovren {
namespace {

// 64 hex characters, which stand for the 32 bytes used as the HMAC key.
const std::string challengeToken = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
const std::string nonce = "0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f";
// Milliseconds since the Unix epoch. It has 13 digits, the length the malformed timestamps further
// down are varied around.
constexpr std::int64_t signedAt = 1700000000000;

// Known answers computed with an independent HMAC-SHA256 implementation.
TEST(SidecarProof, MatchesKnownAnswers) {
    struct Case {
        const char* method;
        const char* target;
        const char* body;
        const char* proof;
    } cases[] = {
        {"POST", "/api/runs/abc123/authorize", "{\"token\":\"t\"}",
         "694f6b0c3826af7f6a69dfb051c2ad39fc8697a56b533e9ac1a90f23ffa3db4f"},
        {"GET", "/api/runs?x=1", "",
         "48dc69df48b5f93fe65e7d01db2fb0a22763b4567413c20ebe72a38293e02310"},
        // a bare "?" is part of the target
        {"GET", "/api/runs?", "",
         "30dd11b8abc27361f81f115773f0065da1446abd1240f1936381bd9f35d36e09"},
        // the method is upper-cased before signing
        {"post", "/api/runs/abc123/authorize", "{\"token\":\"t\"}",
         "694f6b0c3826af7f6a69dfb051c2ad39fc8697a56b533e9ac1a90f23ffa3db4f"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.target);
        auto proof = SidecarChallenges::proof(challengeToken, nonce, c.method, c.target, signedAt, c.body);
        // proof() answers nothing for an unusable token, so this must stop the test before the
        // value is dereferenced.
        ASSERT_TRUE(proof);
        EXPECT_EQ(*proof, c.proof);
    }
}

TEST(SidecarProof, TokenMustBe64HexCharacters) {
    std::string upper = challengeToken;
    for (char& c : upper) c = char(std::toupper(static_cast<unsigned char>(c)));
    // Both spellings decode to the same key bytes, so the case of the token does not change the
    // proof.
    EXPECT_EQ(SidecarChallenges::proof(upper, nonce, "GET", "/", signedAt, ""),
              SidecarChallenges::proof(challengeToken, nonce, "GET", "/", signedAt, ""));
    EXPECT_FALSE(SidecarChallenges::proof("", nonce, "GET", "/", signedAt, ""));
    EXPECT_FALSE(SidecarChallenges::proof(challengeToken.substr(1), nonce, "GET", "/", signedAt, ""));
    EXPECT_FALSE(SidecarChallenges::proof(challengeToken + "0", nonce, "GET", "/", signedAt, ""));
    // The length is right at 64, so only the last character, which is not a hex digit, can cause
    // the refusal.
    EXPECT_FALSE(
        SidecarChallenges::proof(challengeToken.substr(0, 63) + "g", nonce, "GET", "/", signedAt, ""));
}

// Both sides must sign the same target text, so a bare "?" is kept and "%20" stays encoded;
// decoding or tidying the URL would change the proof.
TEST(SidecarProof, RequestTargetKeepsQueryPresence) {
    struct Case {
        const char* url;
        std::optional<std::string> target;
    } cases[] = {
        {"http://127.0.0.1:55181/api/runs/abc123/authorize", "/api/runs/abc123/authorize"},
        {"http://127.0.0.1:55181/api/runs/abc123/authorize?x=1", "/api/runs/abc123/authorize?x=1"},
        {"http://127.0.0.1:55181/api/runs?", "/api/runs?"},
        {"http://127.0.0.1:55181/api/a%20b", "/api/a%20b"},
        {"not a url", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(SidecarChallenges::requestTarget(c.url), c.target);
    }
}

// A token is 64 characters and a nonce 32, both lower-case, which is the form verify() demands of
// a nonce.
TEST(SidecarCredentialTest, TokensAreFreshLowerHex) {
    auto first = SidecarCredential::make();
    auto second = SidecarCredential::make();
    EXPECT_TRUE(isLowerHex(first, 64));
    EXPECT_TRUE(isLowerHex(second, 64));
    EXPECT_NE(first, second);
    auto n = SidecarChallenges::nonce();
    ASSERT_TRUE(n);
    EXPECT_TRUE(isLowerHex(*n, 32));
}

TEST(SidecarSigning, SetsHeadersThatVerify) {
    HttpRequest request;
    request.method = "post";
    request.url = "http://127.0.0.1:55181/api/wipe?all=1";
    request.body = "{}";
    request.headers = {{"X-Tovren-Proof", "stale"}, {"content-type", "application/json"}};
    ASSERT_TRUE(SidecarChallenges::sign(request, challengeToken, signedAt));

    std::map<std::string, std::string> headers;
    int proofCount = 0;
    // Names are lower-cased because the stale header was set in another case. Occurrences are
    // counted apart from the map, since the map would fold a leftover and the new header into one
    // entry.
    for (auto& [name, value] : request.headers) {
        std::string lower = name;
        for (char& c : lower) c = char(std::tolower(static_cast<unsigned char>(c)));
        if (lower == "x-tovren-proof") ++proofCount;
        headers[lower] = value;
    }
    EXPECT_EQ(proofCount, 1) << "an existing proof header is replaced";
    EXPECT_EQ(headers["content-type"], "application/json");
    EXPECT_TRUE(isLowerHex(headers["x-tovren-nonce"], 32));
    EXPECT_EQ(headers["x-tovren-timestamp"], "1700000000000");
    // The request was made with "post", yet the proof must equal one made for "POST". The query is
    // part of the signed target, the scheme and host are not.
    EXPECT_EQ(headers["x-tovren-proof"],
              SidecarChallenges::proof(challengeToken, headers["x-tovren-nonce"], "POST", "/api/wipe?all=1",
                                       signedAt, "{}"));

    FakeClock clock(fromUnixMillis(signedAt));
    SidecarChallenges verifier(clock);
    EXPECT_TRUE(verifier.verify(headers["x-tovren-nonce"], headers["x-tovren-timestamp"],
                                headers["x-tovren-proof"], challengeToken, "POST", "/api/wipe?all=1", "{}"));
}

TEST(SidecarSigning, RefusesWithoutUsableTokenOrUrl) {
    HttpRequest request;
    request.url = "http://127.0.0.1:55181/api/runs";
    EXPECT_FALSE(SidecarChallenges::sign(request, "", signedAt));
    EXPECT_FALSE(SidecarChallenges::sign(request, "abc", signedAt));
    // A refused request keeps its headers as they were, so no half-signed request can come out of
    // a failed sign().
    EXPECT_TRUE(request.headers.empty());
    request.url = "no url";
    EXPECT_FALSE(SidecarChallenges::sign(request, challengeToken, signedAt));
    EXPECT_TRUE(request.headers.empty());
}

TEST(SidecarSigning, NoMethodSignsAsGet) {
    HttpRequest request;
    request.method = "";
    request.url = "http://127.0.0.1:1/x";
    ASSERT_TRUE(SidecarChallenges::sign(request, challengeToken, signedAt));
    std::string n, p;
    for (auto& [name, value] : request.headers) {
        // Names are compared exactly here, so this also relies on sign() writing them in lower
        // case.
        if (name == "x-tovren-nonce") n = value;
        if (name == "x-tovren-proof") p = value;
    }
    EXPECT_EQ(p, SidecarChallenges::proof(challengeToken, n, "GET", "/x", signedAt, ""));
}

// A verifier whose clock stands at `signedAt`, and a request signed at a
// given moment.
struct VerifyFixture : ::testing::Test {
    // Declared before the verifier, which is built from it; members are initialised in this order.
    // Each test gets its own pair, so accepted nonces do not carry over.
    FakeClock clock{fromUnixMillis(signedAt)};
    SidecarChallenges verifier{clock};

    // The three values as they would arrive in headers; an empty optional stands for a header that
    // was not sent.
    struct Signed {
        std::optional<std::string> nonce, timestamp, proof;
    };
    // Dereferencing the proof relies on challengeToken being well formed.
    Signed make(std::int64_t at, const std::string& n = nonce, const std::string& body = "{}") {
        return {n, std::to_string(at),
                *SidecarChallenges::proof(challengeToken, n, "POST", "/api/x", at, body)};
    }
    // The defaults repeat what make() signs, so a test passes only the part that should differ
    // from the signed request.
    bool check(const Signed& s, const std::string& body = "{}", std::string_view method = "POST",
               std::string_view target = "/api/x", std::string_view key = challengeToken) {
        return verifier.verify(s.nonce, s.timestamp, s.proof, key, method, target, body);
    }
};

TEST_F(VerifyFixture, WindowIsTenSecondsEitherWay) {
    struct Case {
        std::int64_t offset;
        bool accepted;
    } cases[] = {{-10000, true}, {-10001, false}, {10000, true}, {10001, false}, {0, true}};
    int i = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.offset);
        // Every row needs its own nonce because all share one verifier: with a common one, the row
        // at 10000 would be refused as a replay of the row at -10000. Fifteen "a" bytes and one
        // from 'A' to 'E' encode to 32 characters ending in 41 to 45.
        std::string n = hexEncode(std::string(15, 'a') + char('A' + i++));
        EXPECT_EQ(check(make(signedAt + c.offset, n)), c.accepted);
    }
}

TEST_F(VerifyFixture, EachNonceIsAcceptedOnce) {
    auto s = make(signedAt);
    EXPECT_TRUE(check(s));
    EXPECT_FALSE(check(s)) << "replay within the window";
    clock.advance(std::chrono::milliseconds(10001));
    EXPECT_FALSE(check(s)) << "replay after the window fails the time check";
}

// A nonce is remembered only once the whole request has been accepted. Were it stored earlier, a
// request with an altered body would use up the nonce of the genuine one.
TEST_F(VerifyFixture, RefusalLeavesNonceUnused) {
    auto s = make(signedAt);
    EXPECT_FALSE(check(s, "{\"other\":1}"));
    EXPECT_EQ(verifier.rememberedCount(), 0u);
    EXPECT_TRUE(check(s));
}

TEST_F(VerifyFixture, MemoryIsPrunedByLaterAcceptedRequests) {
    EXPECT_TRUE(check(make(signedAt, std::string(32, 'a'))));
    EXPECT_TRUE(check(make(signedAt, std::string(32, 'b'))));
    EXPECT_EQ(verifier.rememberedCount(), 2u);
    clock.advance(std::chrono::milliseconds(10001));
    EXPECT_TRUE(check(make(signedAt + 10001, std::string(32, 'c'))));
    // Only the third nonce is left. The first two were signed 10001 ms ago, so the time check
    // already refuses them and forgetting them cannot let a replay through.
    EXPECT_EQ(verifier.rememberedCount(), 1u);
}

TEST_F(VerifyFixture, MalformedHeadersAreRefused) {
    auto good = make(signedAt);
    // Changes a copy, so each row differs from the good request in a single header and the good
    // one stays intact for the final check.
    auto with = [&](auto change) {
        Signed s = good;
        change(s);
        return s;
    };
    struct Case {
        const char* name;
        Signed request;
    } cases[] = {
        {"no nonce", with([](Signed& s) { s.nonce.reset(); })},
        {"upper-case nonce", with([](Signed& s) { s.nonce = std::string(32, 'A'); })},
        {"31-character nonce", with([](Signed& s) { s.nonce = std::string(31, 'a'); })},
        {"33-character nonce", with([](Signed& s) { s.nonce = std::string(33, 'a'); })},
        {"non-hex nonce", with([](Signed& s) { s.nonce = std::string(32, 'g'); })},
        {"no timestamp", with([](Signed& s) { s.timestamp.reset(); })},
        {"12 digits", with([](Signed& s) { s.timestamp = "170000000000"; })},
        {"14 digits", with([](Signed& s) { s.timestamp = "17000000000000"; })},
        {"plus sign", with([](Signed& s) { s.timestamp = "+700000000000"; })},
        {"minus sign", with([](Signed& s) { s.timestamp = "-700000000000"; })},
        {"no proof", with([](Signed& s) { s.proof.reset(); })},
        {"upper-case proof", with([](Signed& s) {
             for (char& c : *s.proof) c = char(std::toupper(static_cast<unsigned char>(c)));
         })},
        {"short proof", with([](Signed& s) { s.proof->pop_back(); })},
        {"wrong proof", with([](Signed& s) { (*s.proof)[0] = (*s.proof)[0] == 'a' ? 'b' : 'a'; })},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(check(c.request));
    }
    EXPECT_EQ(verifier.rememberedCount(), 0u);
    // Most rows carried this same nonce, so its acceptance here shows that their refusals did not
    // use it up.
    EXPECT_TRUE(check(good));
}

// One signed request is checked against a different method, target, body and token in turn. Even a
// trailing "?" or space counts, because the proof covers exact text. The last call matches what
// was signed and still finds the nonce unused.
TEST_F(VerifyFixture, ProofCoversMethodTargetBodyAndToken) {
    auto s = make(signedAt);
    EXPECT_FALSE(check(s, "{}", "PUT"));
    EXPECT_FALSE(check(s, "{}", "POST", "/api/x?"));
    EXPECT_FALSE(check(s, "{} "));
    std::string otherToken(64, 'e');
    EXPECT_FALSE(check(s, "{}", "POST", "/api/x", otherToken));
    EXPECT_FALSE(check(s, "{}", "POST", "/api/x", "")) << "an empty token refuses everything";
    EXPECT_TRUE(check(s));
}

TEST_F(VerifyFixture, GetWithoutBodySignsEmptyDigest) {
    // The digest of zero bytes, written out independently.
    const std::string emptyDigest =
        "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
    // Spells out the signed text by hand: nonce, upper-case method, target, timestamp and the hex
    // SHA-256 of the body, joined by line feeds with none at the end. A change to this layout in
    // proof() alone makes the test fail.
    std::string text = nonce + "\nGET\n/api/x\n" + std::to_string(signedAt) + "\n" + emptyDigest;
    // The key is the token's 32 decoded bytes, not its hex text.
    auto key = hexDecode(challengeToken);
    auto code = hmacSha256(*key, text);
    Signed s{nonce, std::to_string(signedAt), hexEncode(code.data(), code.size())};
    EXPECT_TRUE(check(s, "", "GET"));
}

}  // namespace
}  // namespace tovren
