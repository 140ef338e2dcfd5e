// The proofs between the server and the health sidecar, checked from both
// ends: each side is an instance made from the same token.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "server/HealthSidecarProof.h"
#include "support/Clock.h"
#include "support/Crypto.h"
#include "support/Encoding.h"

namespace tovren {
namespace {

using std::chrono::milliseconds;

// Sixty-four hex digits in mixed case, a form derivedKey accepts; the token tests further down
// shorten, lengthen or alter it by a character to get tokens it refuses.
const std::string proofToken = "0123456789abcdef0123456789ABCDEF0123456789abcdef0123456789abcdef";
// In milliseconds this is 1800000000000, which a later test also writes as 18e11, so moving this
// moment means changing that text too.
const SystemTime start{std::chrono::seconds(1'800'000'000)};

// A proof made by hand from the token, with any time piece: what a peer
// holding the key could send.
std::string forged(const std::string& method, const std::string& target, const std::string& ms,
                   const std::string& nonce, const std::string& body) {
    // The key comes from the class's own derivation, so a forged proof differs from a signed one
    // only in the time text and nonce the caller picks.
    auto key = HealthSidecarProof::derivedKey(proofToken);
    EXPECT_TRUE(key.has_value());
    Digest digest = sha256(std::string_view(body));
    // The MAC covers five lines: method, target, time, nonce and the hex SHA-256 of the body. The
    // time goes in as text, so a stamp such as "nan" can still carry a matching MAC, and an empty
    // body still gives a digest line.
    std::string text = method + "\n" + target + "\n" + ms + "\n" + nonce + "\n" +
                       hexEncode(digest.data(), digest.size());
    Digest mac = hmacSha256(Bytes(key->begin(), key->end()), text);
    // Base64url has no dot in its alphabet, so the MAC cannot add pieces when the proof is split
    // at its dots.
    return ms + "." + nonce + "." + base64UrlEncode(Bytes(mac.begin(), mac.end()));
}

std::string msAt(SystemTime t) {
    return std::to_string(std::chrono::duration_cast<milliseconds>(t.time_since_epoch()).count());
}

// Both ends of the link, each with a clock of its own so that a test can put one side off against
// the other. The clocks stand before the proofs because members are built in order of declaration
// and each proof takes its clock when it is made.
struct Sides {
    FakeClock serverClock{start};
    FakeClock sidecarClock{start};
    HealthSidecarProof server{proofToken, serverClock};
    HealthSidecarProof sidecar{proofToken, sidecarClock};
};

// The second verify happens at the same clock reading as the first, so it is the used nonce that
// refuses it and not the proof's age.
TEST(HealthSidecarProof, ProofFromEitherSideVerifiesOnceAtTheOther) {
    Sides s;
    std::string toSidecar = s.server.sign("GET", "/api/health-data/status?x=1", "");
    EXPECT_TRUE(s.sidecar.verify(toSidecar, "GET", "/api/health-data/status?x=1", ""));
    EXPECT_FALSE(s.sidecar.verify(toSidecar, "GET", "/api/health-data/status?x=1", ""));

    std::string toServer = s.sidecar.sign("POST", "/native/health/fetch", R"({"vendor":"oura"})");
    EXPECT_TRUE(s.server.verify(toServer, "POST", "/native/health/fetch", R"({"vendor":"oura"})"));
    EXPECT_FALSE(s.server.verify(toServer, "POST", "/native/health/fetch", R"({"vendor":"oura"})"));
}

TEST(HealthSidecarProof, SignedFormIsTimeNonceAndMacOverTheRequest) {
    Sides s;
    std::string proof = s.server.sign("POST", "/a?b=c", "body");
    auto first = proof.find('.');
    auto second = proof.find('.', first + 1);
    ASSERT_NE(second, std::string::npos);
    EXPECT_EQ(proof.substr(0, first), msAt(start));
    std::string nonce = proof.substr(first + 1, second - first - 1);
    EXPECT_EQ(nonce.size(), 22u);
    // An HMAC-SHA-256 is 32 bytes: 256 bits at 6 a character is 42.67, so 43 characters without
    // padding.
    EXPECT_EQ(proof.size() - second - 1, 43u);
    // Making the proof again by hand, with the nonce read out of it, pins the layout of the signed
    // text; a change to what sign covers has to be made in forged as well.
    EXPECT_EQ(proof, forged("POST", "/a?b=c", msAt(start), nonce, "body"));
}

// The window is 60000 ms in both directions with its ends included: a stamp 60000 ms old or ahead
// passes, and one more millisecond is refused.
TEST(HealthSidecarProof, FreshnessWindowEdgesBothWays) {
    struct Case {
        long long offsetMs;
        bool accepted;
    } cases[] = {{-60001, false}, {-60000, true}, {0, true}, {60000, true}, {60001, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.offsetMs);
        Sides s;
        // The signer's clock is off by the offset; the verifier's is not.
        s.sidecarClock.set(start + milliseconds(c.offsetMs));
        std::string toServer = s.sidecar.sign("GET", "/p", "");
        EXPECT_EQ(s.server.verify(toServer, "GET", "/p", ""), c.accepted);
        s.serverClock.set(start + milliseconds(c.offsetMs));
        // The signer's role now passes to the server, so the sidecar's clock must go back to the
        // true time. Left at the offset, both clocks would agree, and the -60001 case would be
        // accepted where a refusal is expected.
        s.sidecarClock.set(start);
        std::string toSidecar = s.server.sign("GET", "/p", "");
        EXPECT_EQ(s.sidecar.verify(toSidecar, "GET", "/p", ""), c.accepted);
    }
}

TEST(HealthSidecarProof, UnreadableOrExtremeTimesAreRefusedEvenWithAGenuineMac) {
    // Not-a-number, infinities, exponents too big for a double, finite but huge values, a readable
    // time far in the past, plain text, and the right time with a stray letter after it.
    const char* stamps[] = {"nan",    "NaN",   "-nan",
                            "inf",    "-inf",  "1e400",
                            "-1e400", "1e308", "99999999999999999999999999",
                            "0",      "abc",   "1800000000000x"};
    for (const char* stamp : stamps) {
        SCOPED_TRACE(stamp);
        // New sides for each stamp: the nonce is the same every time, and a server that had
        // already used it could refuse for that reason instead.
        Sides s;
        EXPECT_FALSE(s.server.verify(forged("GET", "/p", stamp, "AAAAAAAAAAAAAAAAAAAAAA", ""),
                                     "GET", "/p", ""));
    }
    // The same forging with a current time passes, so the refusals above
    // are about the time alone.
    Sides s;
    EXPECT_TRUE(s.server.verify(forged("GET", "/p", msAt(start), "AAAAAAAAAAAAAAAAAAAAAA", ""),
                                "GET", "/p", ""));
    // 18e11 is the start time in exponent form. It passes although sign writes plain digits, so
    // the time is read as a number while the MAC is checked over the text as sent. The nonce
    // differs because this server has just used the other one.
    EXPECT_TRUE(s.server.verify(forged("GET", "/p", "18e11", "BAAAAAAAAAAAAAAAAAAAAA", ""), "GET",
                                "/p", ""));
}

TEST(HealthSidecarProof, ReplayIsCaughtForAsLongAsTheProofIsFresh) {
    // Stamped now, replayed exactly at the window's end after other traffic
    // has pruned the table.
    {
        Sides s;
        std::string proof = s.sidecar.sign("GET", "/p", "");
        ASSERT_TRUE(s.server.verify(proof, "GET", "/p", ""));
        // The proof is now exactly 60000 ms old, which still counts as fresh, so only the
        // remembered nonce can refuse it.
        s.serverClock.advance(milliseconds(60000));
        s.sidecarClock.advance(milliseconds(60000));
        ASSERT_TRUE(s.server.verify(s.sidecar.sign("GET", "/q", ""), "GET", "/q", ""));
        EXPECT_FALSE(s.server.verify(proof, "GET", "/p", ""));
    }
    // Stamped at the window's far future edge: fresh for two minutes from
    // the verifier's point of view.
    {
        Sides s;
        s.sidecarClock.set(start + milliseconds(60000));
        std::string proof = s.sidecar.sign("GET", "/p", "");
        ASSERT_TRUE(s.server.verify(proof, "GET", "/p", ""));
        // The stamp is start + 60000 and the server now stands at start + 120000, so the proof is
        // 60000 ms old and still fresh. A nonce kept for only 60000 ms after its first use would
        // be forgotten by now and the replay would pass; it has to be kept for as long as its
        // stamp is fresh.
        s.serverClock.advance(milliseconds(120000));
        s.sidecarClock.set(start + milliseconds(120000));
        ASSERT_TRUE(s.server.verify(s.sidecar.sign("GET", "/q", ""), "GET", "/q", ""));
        EXPECT_FALSE(s.server.verify(proof, "GET", "/p", ""));
    }
}

// Each case alters one part of a signed POST. Nothing is normalised before the comparison: "post"
// is not "POST", and "{ }" fails against "{}" although both are the same JSON.
TEST(HealthSidecarProof, AnyChangeToTheSignedRequestFails) {
    struct Case {
        const char* what;
        const char* method;
        const char* target;
        const char* body;
    } cases[] = {
        {"method case", "post", "/p?q=1", "{}"}, {"method", "GET", "/p?q=1", "{}"},
        {"path", "POST", "/P?q=1", "{}"},        {"query", "POST", "/p?q=2", "{}"},
        {"query dropped", "POST", "/p", "{}"},   {"body", "POST", "/p?q=1", "{ }"},
        {"body dropped", "POST", "/p?q=1", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Sides s;
        std::string proof = s.sidecar.sign("POST", "/p?q=1", "{}");
        EXPECT_FALSE(s.server.verify(proof, c.method, c.target, c.body));
        // The failed attempt did not use up the nonce.
        EXPECT_TRUE(s.server.verify(proof, "POST", "/p?q=1", "{}"));
    }
}

TEST(HealthSidecarProof, ProofPiecesSplitAtDotsIgnoringEmptyOnes) {
    Sides s;
    std::string ms = msAt(start);
    std::string good = forged("GET", "/p", ms, "CAAAAAAAAAAAAAAAAAAAAA", "");
    std::string mac = good.substr(good.rfind('.') + 1);
    // Empty pieces are dropped, and exactly three must remain. Here two are left, in the next line
    // four, and in the one after none.
    EXPECT_FALSE(s.server.verify(ms + ".." + mac, "GET", "/p", ""));
    EXPECT_FALSE(s.server.verify(good + ".extra", "GET", "/p", ""));
    EXPECT_FALSE(s.server.verify("", "GET", "/p", ""));
    // The stray dots give only empty pieces, so time, nonce and MAC remain. The nonce is still
    // unused, as the refused attempt with the extra piece did not record it.
    EXPECT_TRUE(
        s.server.verify("." + ms + ".CAAAAAAAAAAAAAAAAAAAAA.." + mac + ".", "GET", "/p", ""));
    // A wrong MAC of the right shape.
    std::string other = forged("GET", "/p", ms, "DAAAAAAAAAAAAAAAAAAAAA", "");
    // The MAC belongs to the nonce starting with D but travels with the one starting with E, so
    // only the MAC comparison can refuse it.
    EXPECT_FALSE(s.server.verify(
        ms + ".EAAAAAAAAAAAAAAAAAAAAA." + other.substr(other.rfind('.') + 1), "GET", "/p", ""));
}

TEST(HealthSidecarProof, UnusableTokensGiveAKeyNoPeerShares) {
    const std::string tokens[] = {proofToken.substr(1), proofToken + "0", "g" + proofToken.substr(1), ""};
    for (const auto& bad : tokens) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(HealthSidecarProof::derivedKey(bad).has_value());
        FakeClock clock{start};
        HealthSidecarProof weak{bad, clock};
        // Made from the same bad token and clock as the first, yet it refuses the first one's
        // proof: an unusable token gives each instance a key of its own, so two sides set up with
        // the same bad token do not trust each other.
        HealthSidecarProof weakTwin{bad, clock};
        HealthSidecarProof good{proofToken, clock};
        EXPECT_EQ(weak.token(), bad);
        std::string proof = weak.sign("GET", "/p", "");
        EXPECT_FALSE(good.verify(proof, "GET", "/p", ""));
        EXPECT_FALSE(weakTwin.verify(proof, "GET", "/p", ""));
        EXPECT_FALSE(weak.verify(good.sign("GET", "/p", ""), "GET", "/p", ""));
    }
}

// An answer is a bare MAC tied to the request's nonce, the status and the body. Either side can
// compute it, so the asker checks an answer by making its own and comparing.
TEST(HealthSidecarProof, AnswerProofsAgreeBetweenSidesAndBindStatusAndBody) {
    Sides s;
    std::string request = s.server.sign("GET", "/api/health-data/status", "");
    std::string answer = s.sidecar.response(request, 200, R"({"gen":1})");
    EXPECT_EQ(answer.size(), 43u);
    EXPECT_EQ(s.server.response(request, 200, R"({"gen":1})"), answer);
    EXPECT_NE(s.server.response(request, 201, R"({"gen":1})"), answer);
    EXPECT_NE(s.server.response(request, 200, R"({"gen":2})"), answer);
    // Only the nonce of the request proof counts.
    std::string nonce = request.substr(request.find('.') + 1);
    // The line before cut off the time; this one cuts off the MAC.
    nonce = nonce.substr(0, nonce.find('.'));
    EXPECT_EQ(s.server.response("1." + nonce + ".x", 200, R"({"gen":1})"), answer);
    EXPECT_NE(s.server.response("1.other.x", 200, R"({"gen":1})"), answer);
    // Without a nonce there is nothing to tie the answer to, and the result is an empty string
    // instead of a MAC.
    EXPECT_EQ(s.server.response("1..x", 200, "{}"), "");
    EXPECT_EQ(s.server.response("", 200, "{}"), "");
    FakeClock clock{start};
    HealthSidecarProof stranger{proofToken.substr(2), clock};
    EXPECT_NE(stranger.response(request, 200, R"({"gen":1})"), answer);
}

}  // namespace
}  // namespace tovren
