// The cache policy's orderings and tie rules.
#include "packs/core/catalogue/CacheLimits.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/Json.h"

namespace tovren {
namespace {

using CacheLimits::Mode;
using Names = std::vector<std::string>;

// Drops the stamps and pieces so that a test compares the order alone.
Names namesOf(const std::vector<Mode>& modes) {
    Names out;
    for (const auto& m : modes) out.push_back(m.mode);
    return out;
}

TEST(CacheFillSet, WindowWantedAndTies) {
    // The window includes its far edge: 1,000,000 less 1,000 is 999,000, which counts, while
    // 998,999 does not. A stamp ahead of the clock counts too.
    const std::int64_t now = 1'000'000;
    const std::int64_t window = 1000;
    struct Case {
        std::string name;
        std::set<std::string> wanted;
        std::map<std::string, std::int64_t> played;
        Names expected;
    };
    const Case cases[] = {
        {"exactly at the window's edge", {"a"}, {{"a", now - window}}, {"a"}},
        {"one millisecond older", {"a"}, {{"a", now - window - 1}}, {}},
        {"a stamp in the future", {"a"}, {{"a", now + 5000}}, {"a"}},
        {"wanted without a stamp", {"a", "b"}, {{"b", now}}, {"b"}},
        {"stamped but not wanted", {"a"}, {{"a", now}, {"b", now}}, {"a"}},
        {"most recent first",
         {"a", "b", "c"},
         {{"a", now - 10}, {"b", now}, {"c", now - 5}},
         {"b", "c", "a"}},
        {"equal stamps by name",
         {"rain", "focus", "waves"},
         {{"rain", now - 1}, {"focus", now - 1}, {"waves", now - 1}},
         {"focus", "rain", "waves"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(CacheLimits::fillSet(c.wanted, c.played, now, window), c.expected) << c.name;
    }
}

TEST(CacheEvictionRank, NeverPlayedFirstThenOldestWithLaterNameOnTies) {
    // Ties go two ways. Never-played modes go by name, a-never first although z-never is listed
    // earlier, while of two modes stamped 200 the later name, b-played, goes first. The fill set
    // puts equal stamps the other way round.
    const std::vector<Mode> modes = {
        {"b-played", 200, {}}, {"z-never", std::nullopt, {}}, {"a-played", 200, {}},
        {"old", 100, {}},      {"a-never", std::nullopt, {}}, {"new", 300, {}},
    };
    EXPECT_EQ(namesOf(CacheLimits::evictionRank(modes)),
              (Names{"a-never", "z-never", "old", "b-played", "a-played", "new"}));
}

TEST(CacheOrder, OrphansOwnersProtectionAndListOrder) {
    // Rank: never (unplayed), then old, then recent.
    const std::vector<Mode> modes = {
        {"recent", 500, {"s1", "r1", "r2"}},
        {"never", std::nullopt, {"n1", "s1", "n2", "gone", "n1"}},
        {"old", 100, {"o1", "o2", "keep"}},
    };
    const CacheLimits::Cached cached = {{"n1", 1},     {"n2", 2},         {"s1", 4},
                                        {"o1", 8},     {"o2", 16},        {"r1", 32},
                                        {"r2", 64},    {"orphan-b", 128}, {"orphan-a", 256},
                                        {"keep", 512}, {"orphan-p", 1024}};
    // One of these has an owner and the other is an orphan; protection keeps both kinds out of the
    // result.
    const CacheLimits::Protected protect = {"keep", "orphan-p"};
    using Pair = std::pair<std::string, std::optional<std::string>>;
    // The second of each pair is the owner, empty for an orphan. Going back through the list of
    // "never" meets the last n1 first, skips gone, takes n2, then passes over s1 and the earlier
    // n1, hence n1 before n2.
    const std::vector<Pair> expected = {
        {"orphan-a", std::nullopt},
        {"orphan-b", std::nullopt},
        // "never" gives up its own pieces from the end back; the shared s1
        // belongs to "recent", which ranks last; "gone" is not cached; the
        // repeated n1 is listed once.
        {"n1", "never"},
        {"n2", "never"},
        {"o2", "old"},
        {"o1", "old"},
        {"r2", "recent"},
        {"r1", "recent"},
        {"s1", "recent"},
    };
    EXPECT_EQ(CacheLimits::order(modes, cached, protect), expected);
}

TEST(CacheEvict, StopsAtTheCapAndNeverTakesProtectedPieces) {
    const std::vector<Mode> modes = {{"rain", 10, {"a", "b", "c"}}};
    const CacheLimits::Cached cached = {{"a", 10}, {"b", 20}, {"c", 30}};
    struct Case {
        std::string name;
        std::int64_t cap;
        CacheLimits::Protected protect;
        Names expected;
    };
    // The cached sizes add up to 60. For a cap of 20, dropping c leaves 30, still over, so b goes
    // too and 10 remains. With c protected, b and a go and 30 remains: the result can fall short
    // of the cap.
    const Case cases[] = {
        {"exactly at the cap", 60, {}, {}},
        {"one byte over", 59, {}, {"c"}},
        {"two pieces needed", 20, {}, {"c", "b"}},
        {"all of them", 0, {}, {"c", "b", "a"}},
        {"protected skipped", 20, {"c"}, {"b", "a"}},
        {"only protected left", 0, {"a", "b", "c"}, {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(CacheLimits::evict(c.cap, modes, cached, c.protect), c.expected) << c.name;
    }
}

TEST(CacheRoom, CountsOrphansAndModesRankedEarlier) {
    const std::vector<Mode> modes = {
        {"first", std::nullopt, {"f"}},
        {"middle", 100, {"m", "shared"}},
        {"last", 200, {"l", "shared"}},
    };
    // Each size is a different power of ten, so every piece has its own digit in the sum and a
    // wrongly counted one shows in a failure.
    const CacheLimits::Cached cached = {{"f", 1},         {"m", 10},         {"l", 100},
                                        {"shared", 1000}, {"orphan", 10000}, {"held", 100000}};
    const CacheLimits::Protected protect = {"held"};
    // All six pieces, held included: protected bytes use up room though they cannot be freed. Room
    // for "first" is 200,000 - 111,111 + 10,000 = 98,889.
    const std::int64_t total = 111111;
    const std::int64_t cap = 200000;
    struct Case {
        std::string mode;
        std::int64_t freeable;
    };
    // A mode can displace only orphans and what ranks before it, so "middle" does not count
    // shared, which belongs to "last". A mode not in the list counts as coming after all the
    // others.
    const Case cases[] = {
        {"first", 10000},                            // only orphans
        {"middle", 10000 + 1},                       // orphans and "first"
        {"last", 10000 + 1 + 10},                    // "shared" is its own
        {"elsewhere", 10000 + 1 + 10 + 100 + 1000},  // every unprotected piece
    };
    for (const auto& c : cases) {
        EXPECT_EQ(CacheLimits::room(c.mode, cap, modes, cached, protect), cap - total + c.freeable)
            << c.mode;
    }
    // Over the cap with nothing to free: negative.
    EXPECT_EQ(CacheLimits::room("x", 50, {}, {{"p", 80}}, {"p"}), -30);
}

TEST(CachePlayed, KeepsPositiveWholeStampsOfSlugs) {
    auto parsed = CacheLimits::parsePlayed;
    // The largest stamp kept is one below 9,000,000,000,000,000, which is under 2 to the 53rd, so
    // whole doubles in range convert exactly. A float without a fraction passes; true and "12" are
    // dropped, not converted.
    const auto document = json::parseObject(
        R"({"ok": 1700000000000, "float": 1700000000000.0, "zero": 0, "negative": -5,
            "half": 1.5, "yes": true, "text": "12", "Upper": 7, "max": 8999999999999999,
            "over": 9000000000000000, "huge": 1e300, "null": null})");
    ASSERT_TRUE(document);
    const std::map<std::string, std::int64_t> expected = {
        {"ok", 1'700'000'000'000}, {"float", 1'700'000'000'000}, {"max", 8'999'999'999'999'999}};
    EXPECT_EQ(parsed(&*document), expected);
    // An array or a null pointer reads as no stamps at all, not as an error.
    const Json array = Json::array({1, 2});
    EXPECT_TRUE(parsed(&array).empty());
    EXPECT_TRUE(parsed(nullptr).empty());
}

}  // namespace
}  // namespace tovren
