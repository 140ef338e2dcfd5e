// Building the engine from the bundle's entries and the settings, and
// reading the pack paths.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "packs/host/PackHost.h"
#include "packs/core/stream/PackHostPaths.h"
#include "packs/core/catalogue/StreamIndexV2.h"
#include "packs/core/stream/PackStream.h"
#include "settings/AppSettings.h"
#include "support/Encoding.h"
#include "testkit/TempFolder.h"

namespace tovren {
namespace {

// Base64 text of a key with the given number of bytes, all alike; only the length matters to these
// tests.
std::string keyOf(std::size_t bytes) { return base64Encode(std::string(bytes, '\x07')); }

// Each test gets its own temporary data folder, and build() runs the real settings reader on a
// made-up environment, so the tests cover the way from variable to engine.
class PackHostMake : public ::testing::Test {
protected:
    testkit::TempFolder temp;
    // Uses temp, so it must stay declared after it: members are initialised in order of
    // declaration.
    AppSettings::Environment environment{{"TOVREN_DATA_DIR", temp.path().string()}};

    std::shared_ptr<PackStream> build(const Json& info, bool qa,
                                      AppSettings::Environment extra = {}) {
        auto env = environment;
        // merge keeps entries that already exist, so extra can add variables but cannot move the
        // data folder away from temp.
        env.merge(extra);
        PackHost::Options options;
        // Keeps GIO's network monitor out of these tests.
        options.monitorPath = false;
        return PackHost::make(info, AppSettings::read(env, {"tovren"}), std::nullopt, qa,
                              options);
    }
};

TEST_F(PackHostMake, KeyMustDecodeToThirtyTwoBytes) {
    struct Case {
        std::string key;
        bool engine;
    };
    // With padding, 31, 32 and 33 bytes all encode to 44 characters, so only the decoded size can
    // tell the first three apart. The last two hold a good key with one stray character, which the
    // decoder must refuse rather than skip.
    for (const auto& c : std::vector<Case>{{keyOf(32), true},
                                           {keyOf(31), false},
                                           {keyOf(33), false},
                                           {keyOf(32) + "!", false},
                                           {" " + keyOf(32), false}}) {
        SCOPED_TRACE(c.key);
        EXPECT_EQ(build({{"TovrenPacksPublicKey", c.key}}, false) != nullptr, c.engine);
    }
    EXPECT_EQ(build(Json::object(), false), nullptr);
    // An entry of the wrong type counts as absent; it must not throw.
    EXPECT_EQ(build({{"TovrenPacksPublicKey", 5}}, false), nullptr);
}

TEST_F(PackHostMake, AddressesFromTheBundleOrTheDefault) {
    // The second entry is a string but no URL, so it is dropped and the first one survives alone.
    auto engine =
        build({{"TovrenPacksPublicKey", keyOf(32)},
               {"TovrenPacksIndexURLs", {"https://packs.tovren.app/v/index-v2.json", "not a url"}}},
              false);
    ASSERT_TRUE(engine);
    EXPECT_EQ(engine->config().indexURLs,
              std::vector<std::string>{"https://packs.tovren.app/v/index-v2.json"});
    EXPECT_EQ(engine->config().root, temp.path() / "packs");
    EXPECT_FALSE(engine->config().allowLoopbackHTTP);

    // An entry that is not a list is treated like a missing one, which brings in the defaults.
    engine = build({{"TovrenPacksPublicKey", keyOf(32)}, {"TovrenPacksIndexURLs", 3}}, false);
    ASSERT_TRUE(engine);
    EXPECT_EQ(engine->config().indexURLs, StreamIndexV2::defaultIndexURLs());

    // One address with a query spoils the list.
    EXPECT_EQ(build({{"TovrenPacksPublicKey", keyOf(32)},
                     {"TovrenPacksIndexURLs",
                      {"https://packs.tovren.app/a.json", "https://packs.tovren.app/b.json?x=1"}}},
                    false),
              nullptr);
}

TEST_F(PackHostMake, EnvironmentCountsOnlyInATestRun) {
    // The comma and the space after it both split, and the empty part between them is dropped, so
    // this yields exactly two addresses.
    AppSettings::Environment extra{
        {"TOVREN_PACKS_PUBLIC_KEY", keyOf(32)},
        {"TOVREN_PACKS_INDEX_URL", "http://127.0.0.1:9/a.json, http://127.0.0.1:9/b.json"}};
    // The bundle is empty and the variables are ignored, so there is no key and hence no engine.
    EXPECT_EQ(build(Json::object(), false, extra), nullptr);
    auto engine = build(Json::object(), true, extra);
    ASSERT_TRUE(engine);
    EXPECT_EQ(engine->config().indexURLs,
              (std::vector<std::string>{"http://127.0.0.1:9/a.json", "http://127.0.0.1:9/b.json"}));
    EXPECT_TRUE(engine->config().allowLoopbackHTTP);

    // A replacement that keeps nothing leaves no address, and no engine.
    extra["TOVREN_PACKS_INDEX_URL"] = "%%%";
    // extra still supplies a valid key, so the null result comes from the addresses. The bundle's
    // good address does not help, because a non-empty setting clears the list before its own parts
    // are added.
    EXPECT_EQ(
        build({{"TovrenPacksIndexURLs", {"https://packs.tovren.app/index-v2.json"}}}, true, extra),
        nullptr);
}

TEST(PackHostPaths, AudioPaths) {
    using PackHost::File;
    using PackHost::Listing;
    struct Case {
        std::string path;
        std::optional<PackHost::Request> request;
    };
    // The accepted forms are a mode with packs.json, or a mode, a pack and a file name. The
    // refused ones each break one thing: a capital letter, an empty segment, one segment too many,
    // "..", the missing "produced", and a mode with nothing after it.
    std::vector<Case> cases{
        {"/audio/produced/rain/packs.json", Listing{"rain"}},
        {"/audio/produced/rain/rain-one/manifest.json", File{"rain", "rain-one", "manifest.json"}},
        {"/audio/produced/rain/rain-one/pad-0.opus", File{"rain", "rain-one", "pad-0.opus"}},
        {"/audio/produced/Rain/packs.json", std::nullopt},
        {"/audio/produced/rain//pad-0.opus", std::nullopt},
        {"/audio/produced/rain/rain-one/x/pad-0.opus", std::nullopt},
        {"/audio/produced/rain/rain-one/../x", std::nullopt},
        {"/audio/rain/packs.json", std::nullopt},
        {"/audio/produced/rain", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(PackHost::request(c.path), c.request);
    }
}

TEST(PackHostPaths, ModeRoutesAndTheRetryFlag) {
    using Route = std::optional<std::pair<std::string, std::string>>;
    EXPECT_EQ(PackHost::modeRoute("/api/packs/rain/ensure"), Route({"rain", "ensure"}));
    EXPECT_EQ(PackHost::modeRoute("/api/packs/rain/cached"), Route({"rain", "cached"}));
    // The match is exact: a trailing slash, a capital letter, an unknown action, a missing segment
    // and an empty mode each give no route.
    for (const char* path : {"/api/packs/rain/ensure/", "/api/packs/Rain/ensure",
                             "/api/packs/rain/other", "/api/packs/clear", "/api/packs//ensure"}) {
        SCOPED_TRACE(path);
        EXPECT_EQ(PackHost::modeRoute(path), std::nullopt);
    }
    EXPECT_TRUE(PackHost::isRetry(R"({"retry":true})"));
    // Only the JSON boolean true under "retry" counts. Empty or broken JSON, an array and the
    // string "true" must read as no retry, without an exception.
    for (const char* body :
         {"", "{", "[true]", R"({"retry":"true"})", R"({"retry":false})", R"({"other":true})"}) {
        SCOPED_TRACE(body);
        EXPECT_FALSE(PackHost::isRetry(body));
    }
}

}  // namespace
}  // namespace tovren
