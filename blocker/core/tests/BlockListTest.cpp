/*
 * Checks which block lists and windows validation accepts, mostly through tables of labelled
 * cases. Two helpers turn a validation that throws into a bool, so a table row can state its
 * outcome, and they also insist that the error thrown is `invalid`. Further tests cover size
 * limits and duplicates across a whole list, the case-blind lookup of protected apps, and the two
 * spellings of error codes.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "blocker/core/BlockList.h"
#include "blocker/core/BlockerError.h"
#include "blocker/core/ProtectedApps.h"

namespace tovren {
namespace {

// An exception of another type is not caught here and fails the test that called it.
bool windowPasses(const BlockWindow& window) {
    try {
        window.validate();
        return true;
    } catch (const BlockerError& error) {
        EXPECT_EQ(error.code(), BlockerError::Code::invalid);
        return false;
    }
}

bool listPasses(const BlockList& list) {
    try {
        list.validate();
        return true;
    } catch (const BlockerError& error) {
        EXPECT_EQ(error.code(), BlockerError::Code::invalid);
        return false;
    }
}

// The default name is a valid one, so a rejected list points to the id.
BlockList listWithItem(std::string id, std::string name = "Name") {
    return BlockList{true, {BlockItem{std::move(id), std::move(name)}}, {}, 0};
}

TEST(BlockWindowTest, Rules) {
    struct Case {
        const char* label;
        BlockWindow window;
        bool passes;
    };
    // Starts and ends are minutes of the day: 1425 is 23:45, and an end of 0 is the midnight that
    // closes the day, which is why 1440 is refused. The rows for -15 and 1440 use multiples of 15,
    // so they fail on range and not on the quarter-hour rule.
    const std::vector<Case> cases{
        {"over midnight", {"w", {1}, 1425, 0}, true},
        {"all days", {"w", {1, 2, 3, 4, 5, 6, 7}, 540, 1020}, true},
        {"id of 64 units", {std::string(64, 'w'), {1}, 0, 15}, true},
        {"empty id", {"", {1}, 0, 15}, false},
        {"id of 65 units", {std::string(65, 'w'), {1}, 0, 15}, false},
        {"no days", {"w", {}, 0, 15}, false},
        {"repeated day", {"w", {1, 1}, 0, 15}, false},
        {"day 0", {"w", {0}, 0, 15}, false},
        {"day 8", {"w", {8}, 0, 15}, false},
        {"end 1440", {"w", {1}, 0, 1440}, false},
        {"start equals end", {"w", {1}, 15, 15}, false},
        {"start not on a quarter", {"w", {1}, 10, 30}, false},
        {"end not on a quarter", {"w", {1}, 0, 20}, false},
        {"negative start", {"w", {1}, -15, 30}, false},
        {"start past 23:45", {"w", {1}, 1440, 30}, false},
    };
    for (const auto& c : cases) EXPECT_EQ(windowPasses(c.window), c.passes) << c.label;
}

TEST(BlockListTest, ItemRules) {
    // 251 letters plus the four of ".com". With "app:" in front the whole id has 259 units and
    // still passes, so the limit of 255 counts what follows the prefix.
    const std::string bundle255 = std::string(251, 'a') + ".com";  // 255 units
    struct Case {
        const char* label;
        std::string id;
        std::string name;
        bool passes;
    };
    const std::vector<Case> cases{
        {"app", "app:org.mozilla.firefox", "Firefox", true},
        {"app with digits and dashes", "app:com.example.App-2", "App", true},
        {"bare app prefix", "app:", "x", false},
        {"protected app", "app:org.gnome.Terminal", "Terminal", false},
        {"protected app in upper case", "app:COM.QUELVARION.TOVRENWEB", "Tovren", false},
        {"underscore in app id", "app:com.example_app", "x", false},
        {"255-unit app id", "app:" + bundle255, "x", true},
        {"256-unit app id", "app:" + bundle255 + "a", "x", false},
        {"site", "site:example.com", "Example", true},
        {"site on a subdomain", "site:news.example.co.uk", "News", true},
        {"site not normalised (case)", "site:Example.com", "x", false},
        {"site not normalised (www)", "site:www.example.com", "x", false},
        {"site with path", "site:example.com/path", "x", false},
        {"local host", "site:localhost", "x", false},
        {"address literal", "site:192.168.1.1", "x", false},
        {"bare public suffix", "site:co.uk", "x", false},
        {"other prefix", "url:example.com", "x", false},
        {"no prefix", "example.com", "x", false},
        {"empty name", "site:example.com", "", true},
        {"name in Cyrillic", "site:example.com", "Новости", true},
        {"name of one emoji", "site:example.com", "\xF0\x9F\x98\x80", true},
        {"name with right-to-left mark", "site:example.com",
         "a\xE2\x80\x8F"
         "b",
         false},
        {"name with joined emoji (ZWJ)", "site:example.com",
         "\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x92\xBB", false},
        {"name with a line feed", "site:example.com", "a\nb", false},
        {"name of 200 units", "site:example.com", std::string(200, 'n'), true},
        {"name of 201 units", "site:example.com", std::string(201, 'n'), false},
        // Each emoji is two UTF-16 units: 100 pass, 101 fail.
        {"name of 100 emoji", "site:example.com",
         [] {
             // These 100 emoji take 400 bytes in UTF-8 but 200 UTF-16 units, so a limit counted in
             // bytes would wrongly refuse them.
             std::string s;
             for (int i = 0; i < 100; ++i) s += "\xF0\x9F\x98\x80";
             return s;
         }(),
         true},
        {"name of 101 emoji", "site:example.com",
         [] {
             std::string s;
             for (int i = 0; i < 101; ++i) s += "\xF0\x9F\x98\x80";
             return s;
         }(),
         false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(listPasses(listWithItem(c.id, c.name)), c.passes) << c.label;
}

TEST(BlockListTest, Limits) {
    BlockList full;
    // The counter keeps the ids distinct; repeated ids would fail for a different reason than the
    // count.
    for (int i = 0; i < 200; ++i)
        full.items.push_back({"site:s" + std::to_string(i) + ".example.com", "s"});
    for (int i = 0; i < 20; ++i) full.windows.push_back({"w" + std::to_string(i), {1}, 0, 15});
    EXPECT_TRUE(listPasses(full));

    // Starts from the accepted list and adds one item with a new id, so the 201st item is the sole
    // cause of the failure. The windows below do the same with a 21st.
    BlockList tooManyItems = full;
    tooManyItems.items.push_back({"site:extra.example.com", "s"});
    EXPECT_FALSE(listPasses(tooManyItems));

    BlockList tooManyWindows = full;
    tooManyWindows.windows.push_back({"extra", {1}, 0, 15});
    EXPECT_FALSE(listPasses(tooManyWindows));
}

TEST(BlockListTest, DuplicateIdsAndBadWindows) {
    // The two names differ, so the id alone makes items duplicates.
    BlockList items{true, {{"site:a.com", "A"}, {"site:a.com", "B"}}, {}, 0};
    EXPECT_FALSE(listPasses(items));

    // Different days do not make two windows with one id acceptable.
    BlockList windows{true, {}, {{"w", {1}, 0, 15}, {"w", {2}, 0, 15}}, 0};
    EXPECT_FALSE(listPasses(windows));

    // "é" precomposed and decomposed are the same id.
    BlockList equivalent{true, {}, {{"caf\xC3\xA9", {1}, 0, 15}, {"cafe\xCC\x81", {2}, 0, 15}}, 0};
    // The first id spells the letter in two bytes and the second in three, so a plain byte
    // comparison would miss this duplicate.
    EXPECT_FALSE(listPasses(equivalent));

    // Validating a list also validates its windows: a start of 10 is off the quarter hour.
    BlockList badWindow{true, {}, {{"w", {1}, 10, 30}}, 0};
    EXPECT_FALSE(listPasses(badWindow));
}

TEST(ProtectedAppsTest, MembershipIgnoresCase) {
    EXPECT_TRUE(ProtectedApps::contains("org.gnome.Settings"));
    EXPECT_TRUE(ProtectedApps::contains("ORG.KDE.KONSOLE"));
    EXPECT_TRUE(ProtectedApps::contains("com.quelvarion.TovrenWeb"));
    EXPECT_FALSE(ProtectedApps::contains("org.mozilla.firefox"));
    // Entries must be stored in lower case, since mixed-case queries such as those above match by
    // being compared without regard to case.
    for (const auto& id : ProtectedApps::bundleIDs()) {
        std::string lower = id;
        // The cast to unsigned char matters because tolower is undefined for negative char values
        // other than EOF.
        for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        EXPECT_EQ(id, lower);
    }
}

// Raw values are matched exactly, in camel case, while the page gets hyphenated codes. The two
// forms are not interchangeable: "other-session" is no raw value.
TEST(BlockerErrorTest, RawValuesAndPageCodes) {
    EXPECT_EQ(BlockerError::fromRawValue("otherSession"), BlockerError::Code::otherSession);
    EXPECT_EQ(BlockerError::fromRawValue("missingToken"), BlockerError::Code::missingToken);
    EXPECT_EQ(BlockerError::fromRawValue("other-session"), std::nullopt);
    EXPECT_EQ(BlockerError::fromRawValue("Invalid"), std::nullopt);
    EXPECT_EQ(BlockerError::pageCode(BlockerError::Code::otherSession), "other-session");
    EXPECT_EQ(BlockerError::pageCode(BlockerError::Code::missingToken), "missing-token");
}

}  // namespace
}  // namespace tovren
