#include "packs/core/catalogue/BundledPacks.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "packs/testkit/PackForge.h"
#include "packs/core/tests/PackFiles.h"

namespace tovren {
namespace {

namespace fs = std::filesystem;
using packtest::TempFolder;
using packtest::writeFile;
using testkit::ForgedBuild;
using testkit::ForgeOptions;

class BundledPacksTest : public ::testing::Test {
protected:
    TempFolder temp;
    fs::path bundle = temp.path() / "packs";
    testkit::PackSigner signer;

    fs::path buildFolder(const ForgedBuild& b) {
        const StreamEntry e = b.entry();
        return bundle / e.mode / e.id / e.release;
    }

    // Lays the builds out as the bundle holds them, each with its opening
    // pieces, under a catalogue listing them in this order.
    void layOut(const std::vector<const ForgedBuild*>& builds) {
        Json packs = Json::array();
        for (const auto* b : builds) {
            packs.push_back(b->entryJson());
            b->writeFiles(buildFolder(*b));
            for (const auto& f : b->delivery.get()["files"]) {
                if (f["segment"] != 0) continue;
                writeFile(buildFolder(*b) / "opening" / (f["sha256"].get<std::string>() + ".opus"),
                          b->pieces.at(f["name"]));
            }
        }
        writeFile(bundle / "index.json", signer.catalogue(3, packs));
    }

    std::optional<BundledPacks::Contents> load() {
        return BundledPacks::load(bundle, signer.publicKey(), false);
    }
};

TEST_F(BundledPacksTest, NothingWithoutAVerifiedCatalogue) {
    EXPECT_FALSE(BundledPacks::load(std::nullopt, signer.publicKey(), false));
    EXPECT_FALSE(load());  // no folder at all
    fs::create_directories(bundle);
    EXPECT_FALSE(load());  // an empty folder
    testkit::PackSigner stranger;
    writeFile(bundle / "index.json", stranger.catalogue(1, Json::array()));
    EXPECT_FALSE(load());

    writeFile(bundle / "index.json", signer.catalogue(1, Json::array()));
    auto contents = load();
    ASSERT_TRUE(contents);
    EXPECT_EQ(contents->index.text, signer.catalogue(1, Json::array()));
    EXPECT_TRUE(contents->builds.empty());
    EXPECT_TRUE(contents->pieces.empty());
}

TEST_F(BundledPacksTest, ChecksEachEntryAndItsOpeningPieces) {
    ForgedBuild rain = ForgedBuild::make(ForgeOptions{.stems = {"pad", "lead", "bass"}});
    ForgedBuild focus = ForgedBuild::make(ForgeOptions{.mode = "focus", .id = "focus-one"});
    ForgedBuild waves = ForgedBuild::make(ForgeOptions{.mode = "waves", .id = "waves-one"});
    ForgedBuild missing = ForgedBuild::make(ForgeOptions{.mode = "night", .id = "night-one"});
    layOut({&missing, &rain, &focus, &waves});
    fs::remove_all(buildFolder(missing));
    // A graph one byte longer than its reference: the entry and its opening
    // pieces are left out.
    writeFile(buildFolder(focus) / "phrase-graph.json", focus.graphText() + " ");
    // Of rain's three opening pieces one is missing and one has another
    // size; a stray segment-1 piece in the opening folder is ignored; waves'
    // opening pieces hold other bytes of the right size, which is enough.
    const Json& files = rain.delivery.get()["files"];
    const fs::path opening = buildFolder(rain) / "opening";
    fs::remove(opening / (files[0]["sha256"].get<std::string>() + ".opus"));
    writeFile(opening / (files[1]["sha256"].get<std::string>() + ".opus"), "short");
    writeFile(opening / (files[3]["sha256"].get<std::string>() + ".opus"),
              rain.pieces.at(files[3]["name"]));
    for (const auto& f : waves.delivery.get()["files"]) {
        if (f["segment"] != 0) continue;
        writeFile(buildFolder(waves) / "opening" / (f["sha256"].get<std::string>() + ".opus"),
                  std::string(1000, 'z'));
    }

    auto contents = load();
    ASSERT_TRUE(contents);
    EXPECT_EQ(contents->index.entries.size(), 4u);
    ASSERT_EQ(contents->builds.size(), 2u);
    EXPECT_EQ(contents->builds[0].entry, rain.entry());
    EXPECT_EQ(contents->builds[0].directory, buildFolder(rain));
    EXPECT_TRUE(contents->builds[0].bundled);
    EXPECT_EQ(contents->builds[1].mode(), "waves");

    std::map<std::string, fs::path> expected;
    expected[files[2]["sha256"]] = opening / (files[2]["sha256"].get<std::string>() + ".opus");
    for (const auto& f : waves.delivery.get()["files"]) {
        if (f["segment"] != 0) continue;
        expected[f["sha256"]] =
            buildFolder(waves) / "opening" / (f["sha256"].get<std::string>() + ".opus");
    }
    EXPECT_EQ(contents->pieces, expected);
}

TEST_F(BundledPacksTest, ASharedOpeningPieceMapsToTheLaterEntry) {
    // Equal options give equal pieces, so both builds open with the same
    // digests.
    ForgedBuild rain = ForgedBuild::make(ForgeOptions{.mode = "rain", .id = "rain-one"});
    ForgedBuild wind = ForgedBuild::make(ForgeOptions{.mode = "wind", .id = "wind-one"});
    ASSERT_EQ(rain.delivery.get()["files"][0]["sha256"], wind.delivery.get()["files"][0]["sha256"]);
    layOut({&rain, &wind});
    auto contents = load();
    ASSERT_TRUE(contents);
    ASSERT_EQ(contents->builds.size(), 2u);
    const std::string sha = rain.delivery.get()["files"][0]["sha256"];
    EXPECT_EQ(contents->pieces.at(sha), buildFolder(wind) / "opening" / (sha + ".opus"));
    EXPECT_EQ(contents->pieces.size(), 2u);
}

}  // namespace
}  // namespace tovren
