// The archive-era catalogue (version 1) and its archive URL rule.
#include "packs/core/catalogue/PackIndex.h"

#include <functional>
#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "packs/testkit/PackForge.h"

namespace tovren {
namespace {

using testkit::PackSigner;

// A valid element for the tests to spoil one field at a time. Build and digest use different
// letters, so a reader that swapped them would be caught.
Json element(std::string mode = "rain", std::string id = "rain-one") {
    return Json{{"mode", mode},
                {"id", id},
                {"player", 3},
                {"build", std::string(64, 'b')},
                {"sha256", std::string(64, 'c')},
                {"bytes", 1000},
                {"url", "https://packs.tovren.app/rain.tar"}};
}

class PackIndexTest : public ::testing::Test {
protected:
    PackSigner signer;
    // Signs with the fixture's own key and verifies against its public half, so a refusal comes
    // from the payload. Nothing means the whole catalogue was refused; a catalogue with no packs
    // gives an empty list.
    std::optional<std::vector<PackEntry>> read(const Json& payload, bool loopback = false) {
        return PackIndex::verified(signer.sign(payload.dump()), signer.publicKey(), loopback);
    }
};

TEST_F(PackIndexTest, TopLevelRules) {
    EXPECT_EQ(read(Json{{"version", 1}, {"packs", Json::array()}}), std::vector<PackEntry>{});
    // A whole number written as 1.0 counts as version 1; the boolean true further down does not.
    EXPECT_EQ(read(Json{{"version", 1.0}, {"packs", Json::array()}}), std::vector<PackEntry>{});
    // An array item that is no object refuses the whole catalogue, even beside a good one; an
    // entry of an unsupported player is merely left out.
    EXPECT_FALSE(read(Json{{"version", 1}, {"packs", {element(), 4}}}));
    EXPECT_FALSE(read(Json{{"version", 2}, {"packs", Json::array()}}));
    EXPECT_FALSE(read(Json{{"version", true}, {"packs", Json::array()}}));
    EXPECT_FALSE(read(Json{{"packs", Json::array()}}));
    EXPECT_FALSE(read(Json{{"version", 1}}));
    // The payload is acceptable; only the key is wrong.
    PackSigner stranger;
    EXPECT_FALSE(PackIndex::verified(stranger.sign(R"({"version":1,"packs":[]})"),
                                     signer.publicKey(), false));

    auto entries = read(Json{{"version", 1}, {"packs", {element()}}});
    ASSERT_TRUE(entries);
    ASSERT_EQ(entries->size(), 1u);
    const PackEntry& e = entries->front();
    // PackEntry's fields run mode, id, player, build, url, bytes, digest, which is not the order
    // of the JSON.
    EXPECT_EQ(e, (PackEntry{"rain", "rain-one", 3, std::string(64, 'b'),
                            "https://packs.tovren.app/rain.tar", 1000, std::string(64, 'c')}));
    EXPECT_EQ(e.build12(), std::string(12, 'b'));
    EXPECT_EQ(e.archiveName(), "rain-one-bbbbbbbbbbbb.tar");
}

// Player 2 is filtered out before modes are counted, so rain-old, though first, does not use up
// rain's place. Of the rest the first of each mode stays: rain-new beats rain-late, and the
// catalogue's order is kept.
TEST_F(PackIndexTest, OneEntryPerModeOfASupportedPlayer) {
    Json oldPlayer = element("rain", "rain-old");
    oldPlayer["player"] = 2;
    auto entries = read(Json{{"version", 1},
                             {"packs",
                              {oldPlayer, element("rain", "rain-new"), element("rain", "rain-late"),
                               element("focus", "focus-one")}}});
    ASSERT_TRUE(entries);
    ASSERT_EQ(entries->size(), 2u);
    EXPECT_EQ((*entries)[0].id, "rain-new");
    EXPECT_EQ((*entries)[1].id, "focus-one");
    // The player set belongs to the catalogue reader, not to one element.
    auto alone = PackIndex::entry(oldPlayer, false);
    ASSERT_TRUE(alone);
    EXPECT_EQ(alone->player, 2);
}

TEST_F(PackIndexTest, ElementRules) {
    using Change = std::function<void(Json&)>;
    struct Case {
        std::string name;
        Change change;
        std::optional<std::int64_t> bytes;  // nothing: dropped
    };
    // Bytes are cut to a whole number before the range of 1 to 2,147,483,648 is applied: 10.9
    // passes as 10, while 0.5 becomes 0 and is dropped. 1e300 has to be caught before the
    // conversion, which C++ leaves undefined for a double outside the integer's range. A player
    // gets no such cutting: 3.5 is dropped.
    const Case cases[] = {
        {"as written", [](Json&) {}, 1000},
        {"2 GiB exactly", [](Json& e) { e["bytes"] = 2'147'483'648LL; }, 2'147'483'648LL},
        {"one byte more", [](Json& e) { e["bytes"] = 2'147'483'649LL; }, std::nullopt},
        {"0 bytes", [](Json& e) { e["bytes"] = 0; }, std::nullopt},
        {"a fraction is cut", [](Json& e) { e["bytes"] = 10.9; }, 10},
        {"0.5 is cut to 0", [](Json& e) { e["bytes"] = 0.5; }, std::nullopt},
        {"beyond 64 bits", [](Json& e) { e["bytes"] = 1e300; }, std::nullopt},
        {"bytes true", [](Json& e) { e["bytes"] = true; }, std::nullopt},
        {"test id", [](Json& e) { e["id"] = "test-rain"; }, std::nullopt},
        {"mode with a capital", [](Json& e) { e["mode"] = "Rain"; }, std::nullopt},
        {"player 0", [](Json& e) { e["player"] = 0; }, std::nullopt},
        {"player 3.5", [](Json& e) { e["player"] = 3.5; }, std::nullopt},
        {"short build", [](Json& e) { e["build"] = std::string(63, 'b'); }, std::nullopt},
        {"digest in upper case", [](Json& e) { e["sha256"] = std::string(64, 'C'); }, std::nullopt},
        {"url refused", [](Json& e) { e["url"] = "http://packs.tovren.app/a.tar"; }, std::nullopt},
        {"url no text", [](Json& e) { e["url"] = 1; }, std::nullopt},
    };
    for (const auto& c : cases) {
        Json e = element();
        c.change(e);
        auto entry = PackIndex::entry(e, false);
        EXPECT_EQ(entry.has_value(), c.bytes.has_value()) << c.name;
        if (entry && c.bytes) {
            EXPECT_EQ(entry->bytes, *c.bytes) << c.name;
        }
    }
}

TEST(PackIndexUrl, ArchiveUrlRule) {
    struct Case {
        std::string url;
        bool loopback;
        bool allowed;
    };
    const Case cases[] = {
        {"https://example.com:8443/any/path.tar", false, true},
        {"https://packs.tovren.app/a.tar?x=1", false, true},
        {"https://u@example.com/a.tar", false, false},
        {"https://:p@example.com/a.tar", false, false},
        {"HTTPS://example.com/a.tar", false, false},
        {"http://localhost:8080/a.tar", false, false},
        {"http://localhost:8080/a.tar", true, true},
        {"http://127.0.0.1/a.tar", true, true},
        {"http://LOCALHOST/a.tar", true, false},
        {"http://[::1]/a.tar", true, false},
        {"http://example.com/a.tar", true, false},
        {"https:///a.tar", false, false},
        {"file:///a.tar", true, false},
        {"not a url", true, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(PackIndex::urlAllowed(c.url, c.loopback), c.allowed)
            << c.url << (c.loopback ? " (loopback allowed)" : "");
    }
}

}  // namespace
}  // namespace tovren
