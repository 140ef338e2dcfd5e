// Golden table of the catalogue's URL rules: catalogue URLs, bases and
// redirect targets. A rule that lets too much through fetches from hosts
// nobody signed for; one that refuses too much drops whole catalogue entries.
#include <gtest/gtest.h>

#include "packs/core/catalogue/StreamIndexV2.h"

namespace tovren {
namespace {

// This and the next constant are passed to baseAllowed for each row, and mirrorFolder spells out
// the same two values.
constexpr const char* id = "rain-one";
constexpr const char* release12 = "0123456789ab";
// Written out by hand, so it must change together with id and release12: "pack-" + "rain-one" +
// "-" + "0123456789ab". If they drift apart, the GitHub rows that expect a base to pass will fail.
// It starts with a slash so that it can follow a bare host, and ends with one because a base is a
// folder.
const std::string mirrorFolder =
    "/z8m-yard/tovren-releases/releases/download/pack-rain-one-0123456789ab/";

// One row: an address, the flag it is tried with, and the four expected answers. Rows are filled
// by position, so swapping two of the booleans still compiles and silently tests something else.
struct UrlCase {
    std::string url;
    // An input, not an expectation. It goes to three of the four checks; isMirror takes no flag.
    bool loopback;
    bool redirect;
    // In this table a catalogue address passes only where a redirect does, and a "?" is what
    // separates them: "/index-v2.json?" is a good redirect target but no catalogue address, even
    // though the query is empty.
    bool index;
    // The narrowest answer. On the CDN "/o/" passes while "/o", "/o/sub/" and an explicit ":443"
    // do not; on GitHub the folder must name this very pack and release, so
    // "pack-rain-one-ffffffffffff/" is refused.
    bool base;
    bool mirror;
};

TEST(StreamUrlRules, GoldenTable) {
    // Some addresses appear twice, once with the flag and once without, to show that the flag
    // alone changes the outcome.
    const UrlCase cases[] = {
        // The pack CDN.
        {"https://packs.tovren.app/o/", false, true, true, true, false},
        {"https://packs.tovren.app:443/o/", false, true, true, false, false},
        {"https://packs.tovren.app:8443/o/", false, false, false, false, false},
        {"https://PACKS.Tovren.App/o/", false, true, true, true, false},
        {"HTTPS://packs.tovren.app/o/", false, false, false, false, false},
        {"https://packs.tovren.app/o/sub/", false, true, true, false, false},
        {"https://packs.tovren.app/o", false, true, true, false, false},
        {"https://packs.tovren.app/o%2F", false, true, true, false, false},
        {"https://packs.tovren.app", false, true, true, false, false},
        {"https://packs.tovren.app/index-v2.json", false, true, true, false, false},
        {"https://packs.tovren.app/index-v2.json?", false, true, false, false, false},
        {"https://packs.tovren.app/index-v2.json?v=2", false, true, false, false, false},
        {"https://packs.tovren.app/o/?", false, true, false, false, false},
        {"https://packs.tovren.app/o/#top", false, true, true, false, false},
        // User information, even empty, is refused everywhere.
        {"https://@packs.tovren.app/o/", false, false, false, false, false},
        {"https://:@packs.tovren.app/o/", false, false, false, false, false},
        {"https://u:p@packs.tovren.app/o/", false, false, false, false, false},
        // The host is what follows the last "@", as a connection would go.
        {"https://packs.tovren.app@example.com/o/", false, false, false, false, false},
        {"https://example.com@github.com" + mirrorFolder, false, false, false, false, true},
        // Other hosts and schemes.
        {"https://example.com/o/", false, false, false, false, false},
        {"https://packs.tovren.app.example.com/o/", false, false, false, false, false},
        {"http://packs.tovren.app/o/", true, false, false, false, false},
        {"ftp://packs.tovren.app/o/", false, false, false, false, false},
        {"https:///o/", false, false, false, false, false},
        {"not a url", false, false, false, false, false},
        {"", false, false, false, false, false},
        // The release mirror and its download hosts.
        {"https://github.com" + mirrorFolder, false, true, true, true, true},
        {"https://GitHub.com" + mirrorFolder, false, true, true, true, true},
        {"https://github.com/z8m-yard/tovren-releases/releases/download/"
         "pack-rain-one-ffffffffffff/",
         false, true, true, false, true},
        {"https://github.com/z8m-yard/tovren-releases/releases/download/", false, true, true, false,
         true},
        {"https://github.com/anything", false, true, true, false, true},
        {"https://objects.githubusercontent.com/any/folder/", false, true, true, true, false},
        {"https://release-assets.githubusercontent.com/", false, true, true, true, false},
        {"https://objects.githubusercontent.com:443/a/", false, true, true, false, false},
        // Loopback, only with the flag, over plain http.
        {"http://localhost:8080/x/", false, false, false, false, false},
        {"http://localhost:8080/x/", true, true, true, true, false},
        {"http://LOCALHOST/x/", true, true, true, true, false},
        {"http://127.0.0.1:1/x/?", true, true, false, false, false},
        {"http://[::1]:9000/o/", true, true, true, true, false},
        {"http://[::1]:9000/o/", false, false, false, false, false},
        {"http://127.0.0.1" + mirrorFolder, true, true, true, true, true},
        {"http://127.0.0.1" + mirrorFolder, false, false, false, false, true},
        {"http://127.0.0.1/z8m-yard/tovren-releases/releases/download/pack-other-0123456789ab/",
         true, true, true, false, true},
        {"http://127.0.0.1/z8m-yard/tovren-releases/", true, true, true, true, false},
        {"http://@127.0.0.1/x/", true, false, false, false, false},
        {"https://localhost/o/", true, false, false, false, false},
        {"http://example.com/o/", true, false, false, false, false},
        {"http://127.0.0.2/o/", true, false, false, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url + (c.loopback ? " (loopback allowed)" : ""));
        // EXPECT rather than ASSERT, so one wrong answer hides neither the other three for this
        // row nor the rows after it.
        EXPECT_EQ(StreamIndexV2::redirectAllowed(c.url, c.loopback), c.redirect) << "redirect";
        EXPECT_EQ(StreamIndexV2::indexURLAllowed(c.url, c.loopback), c.index) << "catalogue URL";
        EXPECT_EQ(StreamIndexV2::baseAllowed(c.url, id, release12, c.loopback), c.base) << "base";
        EXPECT_EQ(StreamIndexV2::isMirror(c.url), c.mirror) << "mirror";
    }
}

TEST(StreamUrlRules, DefaultCatalogueUrlPassesItsOwnRule) {
    // Must stop the test here on failure, because front() on an empty list is undefined.
    ASSERT_EQ(StreamIndexV2::defaultIndexURLs().size(), 1u);
    const std::string& url = StreamIndexV2::defaultIndexURLs().front();
    EXPECT_EQ(url, "https://" + std::string(StreamIndexV2::r2Host) + "/index-v2.json");
    // Checked without the loopback flag, as in a normal run. PackHost::make falls back to this
    // list and returns no engine if an address in it is refused.
    EXPECT_TRUE(StreamIndexV2::indexURLAllowed(url, false));
    // The table accepts https on four hosts: the CDN, github.com and the two githubusercontent.com
    // names. Adding a host breaks this count, and the new host needs rows above as well.
    EXPECT_EQ(StreamIndexV2::assetHosts().size(), 4u);
}

}  // namespace
}  // namespace tovren
