/*
 * Checks how vendor tokens are encoded, kept and wiped, and how outdated work on them is refused,
 * without a running service. Tokens pass through JSON with strict decoding, the store keeps one
 * record per vendor, and the wipeable holder zeroes its copy and reports that through a hook.
 * Generations and blocks then decide whether an operation may still act for a vendor.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "health/HealthNativeError.h"
#include "health/HealthTokens.h"
#include "health/HealthVendorOperations.h"
#include "health/HealthWipeableTokens.h"
#include "health/QAHealthTokenStore.h"

namespace tovren {
namespace {

// The fractions .5 and .25 are exact in binary, so the round trip can be compared for equality
// while still showing that parts of a second survive.
const HealthTokens kTokens{"access-1", "refresh-1", 1700000300.5, "offline read:sleep",
                           1700000000.25};

TEST(HealthTokens, JsonRoundTripKeepsEveryField) {
    EXPECT_EQ(HealthTokens::fromJson(kTokens.toJson()), kTokens);
}

TEST(HealthTokens, DecodingRequiresAllFiveKeysWithTheirTypes) {
    // Covers text that is empty, not an object or not JSON, then a missing key, then wrong types.
    // A numeric string and a boolean are both refused as times.
    const char* bad[] = {
        "",
        "[]",
        "not json",
        R"({"accessToken":"a","refreshToken":"r","expiresAt":1,"scope":"s"})",
        R"({"accessToken":"a","refreshToken":"r","expiresAt":"1","scope":"s","obtainedAt":1})",
        R"({"accessToken":1,"refreshToken":"r","expiresAt":1,"scope":"s","obtainedAt":1})",
        R"({"accessToken":"a","refreshToken":null,"expiresAt":1,"scope":"s","obtainedAt":1})",
        R"({"accessToken":"a","refreshToken":"r","expiresAt":true,"scope":"s","obtainedAt":1})",
    };
    for (const char* text : bad)
        EXPECT_THROW(HealthTokens::fromJson(text), HealthTokensDecodingError) << text;
    // The counterpart to the list above: whole numbers are accepted as times, and a scope may be
    // empty as long as its key is there.
    EXPECT_EQ(
        HealthTokens::fromJson(
            R"({"accessToken":"a","refreshToken":"r","expiresAt":2,"scope":"","obtainedAt":1})")
            .expiresAt,
        2);
}

TEST(HealthTokens, NonFiniteTimesCannotBeEncoded) {
    HealthTokens tokens = kTokens;
    tokens.expiresAt = std::numeric_limits<double>::infinity();
    EXPECT_THROW(tokens.toJson(), HealthTokensEncodingError);
    // Made finite again, so that the second throw can come from obtainedAt alone.
    tokens.expiresAt = 1;
    tokens.obtainedAt = std::nan("");
    EXPECT_THROW(tokens.toJson(), HealthTokensEncodingError);
}

TEST(QAHealthTokenStore, ReadWriteReplaceAndRemove) {
    QAHealthTokenStore store;
    EXPECT_FALSE(store.read("whoop"));
    store.write("whoop", kTokens);
    HealthTokens second = kTokens;
    second.accessToken = "access-2";
    store.write("whoop", second);
    EXPECT_EQ(store.read("whoop"), second);
    EXPECT_FALSE(store.read("oura"));
    store.remove("whoop");
    // Removing a vendor that is no longer stored must do nothing.
    store.remove("whoop");
    EXPECT_FALSE(store.read("whoop"));
}

TEST(HealthWipeableTokens, WipesOnceAndReportsTheAllZeroFlag) {
    std::vector<std::pair<std::string, bool>> reports;
    auto hook = [&](const std::string& label, bool allZero) {
        reports.emplace_back(label, allZero);
    };
    {
        HealthWipeableTokens copy("access", "refresh", "refresh", hook);
        EXPECT_EQ(copy.accessText(), "access");
        copy.wipe();
        EXPECT_TRUE(copy.wiped());
        // Wiping keeps the length: the six letters of "access" become six zero bytes.
        EXPECT_EQ(copy.accessText(), std::string(6, '\0'));
        copy.wipe();
    }  // destroying a wiped holder reports nothing more
    {
        // With no bytes to clear, the all-zero flag still has to be true.
        HealthWipeableTokens empty("", "", "revoke", hook);
    }  // destroying an unwiped holder wipes it
    // Asserted before the indexing below. Two holders give two reports, although the first was
    // wiped twice and then destroyed.
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[0], std::make_pair(std::string("refresh"), true));
    EXPECT_EQ(reports[1], std::make_pair(std::string("revoke"), true));
}

TEST(HealthVendorOperations, GenerationsBlocksAndChecks) {
    HealthVendorOperations operations;
    EXPECT_EQ(operations.generation("whoop"), 0);
    EXPECT_NO_THROW(operations.check("whoop", 0, false));
    EXPECT_EQ(operations.invalidate("whoop", false), 1);
    // Generation 0 is outdated after the raise to 1, and passing true does not excuse that.
    EXPECT_THROW(operations.check("whoop", 0, true), HealthNativeError);
    EXPECT_EQ(operations.invalidate("whoop", true), 2);
    // Generation 2 is current, so this throws because of the block; the same check with true
    // passes it.
    EXPECT_THROW(operations.check("whoop", 2, false), HealthNativeError);
    EXPECT_NO_THROW(operations.check("whoop", 2, true));
    EXPECT_EQ(operations.generation("oura"), 0);  // the other vendor is untouched
    EXPECT_NO_THROW(operations.check("oura", 0, false));
    // An unknown vendor has no generation, so every check of it is stale.
    EXPECT_EQ(operations.generation("fitbit"), 0);
    EXPECT_THROW(operations.check("fitbit", 0, true), HealthNativeError);
    // Unblocking and raising happen under one lock, so no other caller sees the step between them.
    // The raise takes 2 to 3, the generation checked next.
    operations.withLock([](HealthVendorOperations::Locked& ops) {
        ops.unblock("whoop");
        ops.raise("whoop");
    });
    EXPECT_NO_THROW(operations.check("whoop", 3, false));
}

}  // namespace
}  // namespace tovren
