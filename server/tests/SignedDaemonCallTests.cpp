// The daemon's calls into the local API: accepted only with a fresh, valid
// proof made with the sidecar token.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "server/http/SidecarChallenges.h"
#include "server/tests/ServerHarness.h"
#include "support/Clock.h"

namespace tovren::linktest {
namespace {

// Unix milliseconds. No test here moves the fake clock, so a proof's age is exactly the offset it
// was signed with.
constexpr std::int64_t serverNow = 1750000000000;
const std::string target = "/api/workspace/w/agent-connections/commit";
const std::string body = "{\"connections\":{}}";

struct SignedCallTest : ::testing::Test {
    // Declared before the harness, which is given its address, so that it is destroyed after the
    // harness.
    FakeClock clock{fromUnixMillis(serverNow)};
    std::unique_ptr<ServerHarness> harness;

    void SetUp() override {
        HarnessOptions options;
        options.settings.clock = &clock;
        harness = std::make_unique<ServerHarness>(options);
    }

    // The defaults describe exactly what put() sends, so a test overrides only the part it wants
    // signed differently. An empty token means the harness's own, which cannot be a default
    // argument because it comes from a member.
    HeaderList proofHeaders(std::int64_t at, const std::string& nonce,
                            const std::string& method = "PUT",
                            const std::string& signedTarget = target,
                            const std::string& signedBody = body, const std::string& token = "") {
        auto proof = SidecarChallenges::proof(token.empty() ? harness->token() : token, nonce,
                                              method, signedTarget, at, signedBody);
        // The order matters: BadProofsAreRefused takes the proof from index 2.
        return {{"x-tovren-nonce", nonce},
                {"x-tovren-timestamp", std::to_string(at)},
                {"x-tovren-proof", *proof},
                {"content-type", "application/json"}};
    }
    // Method and body are fixed, so a proof signed for others no longer fits the request.
    RawAnswer put(const HeaderList& headers, const std::string& sentTarget = target) {
        return harness->call("PUT", sentTarget, headers, body);
    }
};

// Pads with zeros to 32 characters, so 7 becomes 31 zeros and a "7". Different numbers give
// different nonces.
std::string nonceNumber(int i) {
    std::string n = std::to_string(i);
    return std::string(32 - n.size(), '0') + n;
}

// The window includes both edges: 10000 ms early or late passes, 10001 ms fails. Each row has a
// new nonce, so a 403 cannot come from a repeat.
TEST_F(SignedCallTest, WindowEdgesOverTheWire) {
    struct Case {
        std::int64_t offset;
        int status;
    } cases[] = {{-10000, 200}, {-10001, 403}, {10000, 200}, {10001, 403}, {0, 200}};
    int i = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.offset);
        auto answer = put(proofHeaders(serverNow + c.offset, nonceNumber(++i)));
        EXPECT_EQ(answer.status, c.status);
        if (c.status == 403) {
            EXPECT_EQ(answer.json(), Json({{"error", "sidecar token required"}}));
        }
    }
}

// The clock has not moved, so the second refusal is due to the nonce alone.
TEST_F(SignedCallTest, ReplayedNonceIsRefused) {
    auto headers = proofHeaders(serverNow, nonceNumber(1));
    EXPECT_EQ(put(headers).status, 200);
    EXPECT_EQ(put(headers).status, 403);
}

TEST_F(SignedCallTest, BadProofsAreRefused) {
    auto good = proofHeaders(serverNow, nonceNumber(7));
    // Edits one header without signing again, so the others still belong to the good proof.
    auto change = [&](const std::string& name, const std::string& value) {
        HeaderList headers = good;
        for (auto& [n, v] : headers)
            if (n == name) v = value;
        return headers;
    };
    std::string upperProof = good[2].second;
    // The cast is needed because toupper is undefined for negative char values.
    for (char& c : upperProof) c = char(std::toupper(static_cast<unsigned char>(c)));
    // "+750000000000" has the usual 13 characters, so a length check alone would let it through.
    struct Case {
        const char* name;
        HeaderList headers;
        // Qualified because the member's own name hides the constant inside this struct.
        std::string target = ::tovren::linktest::target;
    } cases[] = {
        {"no proof headers", {{"content-type", "application/json"}}},
        {"12-digit timestamp", change("x-tovren-timestamp", "175000000000")},
        {"timestamp with plus", change("x-tovren-timestamp", "+750000000000")},
        {"upper-case nonce", change("x-tovren-nonce", std::string(32, 'A'))},
        {"upper-case proof", change("x-tovren-proof", upperProof)},
        {"proof of another body", proofHeaders(serverNow, nonceNumber(8), "PUT", target, "{}")},
        {"proof of another method", proofHeaders(serverNow, nonceNumber(9), "POST")},
        {"proof of the target without its query", proofHeaders(serverNow, nonceNumber(10)),
         target + "?x=1"},
        {"proof with another token",
         proofHeaders(serverNow, nonceNumber(11), "PUT", target, body, std::string(64, 'e'))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(put(c.headers, c.target).status, 403);
    }
    // Several refused rows carried this same nonce, yet the untouched proof still passes: only an
    // accepted call uses a nonce up.
    EXPECT_EQ(put(good).status, 200) << "refusals spend no nonce";
}

// Counterpart of the refused row above: the query is signed and sent alike.
TEST_F(SignedCallTest, QueryIsPartOfTheSignedTarget) {
    auto answer =
        put(proofHeaders(serverNow, nonceNumber(3), "PUT", target + "?x=1"), target + "?x=1");
    EXPECT_EQ(answer.status, 200);
}

// The proof is well formed, and its time comes from the system clock because no fake one is set,
// so age does not explain the refusal.
TEST(SignedCallEmptyToken, EveryDaemonCallIsRefused) {
    HarnessOptions options;
    options.sidecarToken = "";
    ServerHarness harness(options);
    const std::string someToken(64, '7');
    const std::int64_t now = toUnixMillis(SystemClock::shared().now());
    const std::string nonce(32, 'a');
    auto proof = SidecarChallenges::proof(someToken, nonce, "PUT", target, now, body);
    auto answer = harness.call("PUT", target,
                               {{"x-tovren-nonce", nonce},
                                {"x-tovren-timestamp", std::to_string(now)},
                                {"x-tovren-proof", *proof}},
                               body);
    EXPECT_EQ(answer.status, 403);
}

}  // namespace
}  // namespace tovren::linktest
