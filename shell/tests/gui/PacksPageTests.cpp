// Sound packs end to end in the window: the stand-in page lists the packs of
// a catalogue served by a scripted mirror, installs one and plays a piece of
// it, all through the local server and its real engine; and it says so
// when the engine refused the catalogue the mirror sent.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <gtk/gtk.h>

#include "InProcessShellTest.h"
#include "ShellLaunch.h"
#include "ShellTestSupport.h"
#include "server/StaticServer.h"
#include "shell/AppDelegate.h"
#include "shell/PageWebView.h"
#include "packs/core/catalogue/StreamStore.h"
#include "packs/core/stream/PackStream.h"
#include "packs/testkit/FakeMirror.h"
#include "packs/testkit/PackForge.h"
#include "testkit/FreePort.h"
#include "testkit/TempFolder.h"

namespace tovren {
namespace {

namespace fs = std::filesystem;

class PacksPage : public test::InProcessShellTest {
protected:
    void SetUp() override {
        InProcessShellTest::SetUp();
        if (IsSkipped()) return;
        testkit::ForgeOptions options;
        options.mode = "rain";
        options.id = "rain-one";
        options.bases = {mirror_.url("/o/")};
        build_ = testkit::ForgedBuild::make(options);
        catalogue_ = signer_.catalogue(1, Json::array({build_.entryJson()}));
        auto entry = build_.entry();
        objects_["/o/" + entry.manifest.sha256 + ".json"] = build_.manifestText();
        objects_["/o/" + entry.graph.sha256 + ".json"] = build_.graphText();
        objects_["/o/" + entry.delivery.sha256 + ".json"] = build_.deliveryText();
        objects_["/index"] = servedCatalogue();
        const auto& segments = build_.delivery.get()["segments"];
        for (std::size_t i = 0; i < segments.size(); ++i)
            objects_["/o/" + segments[i]["name"].get<std::string>()] = build_.segmentObjects[i];
        mirror_.serveObjects(objects_);
        if (keepsGoodCatalogue()) StreamStore(temp_.path() / "packs").saveIndex(catalogue_);

        PackStreamConfig config(temp_.path() / "packs", {mirror_.url("/index")},
                                signer_.publicKey());
        config.allowLoopbackHTTP = true;
        config.monitorPath = false;
        config.fillLimit = 0;
        engine_ = PackStream::make(std::move(config));

        AppSettings settings = test::shellTestSettings(temp_.path(), variables_);
        appURL_ = test::appURLOf(settings);
        const std::string secret = StaticServer::makePageSecret();
        server_ = test::startShellServer(settings, secret, engine_);
        ASSERT_TRUE(server_);

        settings.flags.isolated = true;
        LaunchContext context = test::shellLaunchContext(settings, secret, server_.get());
        context.bundleCanNotify = false;
        delegate_ = std::make_unique<AppDelegate>(std::move(context));
        application_ = test::registerApplication(*delegate_, "com.quelvarion.TovrenWeb.PacksTests");
        delegate_->applicationDidFinishLaunching();
        ASSERT_TRUE(test::waitForStandIn(*delegate_->webView(), appURL_));
    }

    void TearDown() override {
        InProcessShellTest::TearDown();
        if (engine_) engine_->stop();
    }

    // What the mirror serves as its catalogue, and whether a good one is
    // stored before the engine starts.
    virtual std::string servedCatalogue() { return catalogue_; }
    virtual bool keepsGoodCatalogue() { return false; }

    Json page(const std::string& body) { return test::runInPageJson(*delegate_->webView(), body); }

    // The state of the rain row the page last showed, after asking again.
    std::string rowState() {
        auto answer = page("return (await tovrenStandIn.showPacks()).body;");
        for (const auto& row : answer["packs"]) {
            if (row["mode"] == "rain") return row["state"];
        }
        return "";
    }

    testkit::TempFolder temp_{"tovren-packs-page-"};
    testkit::FakeMirror mirror_;
    testkit::PackSigner signer_;
    testkit::ForgedBuild build_;
    std::string catalogue_;
    std::map<std::string, std::string> objects_;
    std::shared_ptr<PackStream> engine_;
    std::list<testkit::ScopedVariable> variables_;
    std::string appURL_;
};

TEST_F(PacksPage, ListsInstallsAndPlaysAPack) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (rowState() != "absent" && std::chrono::steady_clock::now() < until) {
    }
    ASSERT_EQ(rowState(), "absent");

    auto ensured = page("return (await tovrenStandIn.ensurePack('rain', false));");
    EXPECT_EQ(ensured["status"], 200) << ensured.dump();
    until = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (rowState() != "streaming" && std::chrono::steady_clock::now() < until) {
    }
    ASSERT_EQ(rowState(), "streaming");
    auto shown = page("return document.getElementById('packs').textContent;");
    EXPECT_NE(shown.get<std::string>().find("rain (rain-one): streaming"), std::string::npos)
        << shown.dump();

    auto played = page("return await tovrenStandIn.playPack('rain');");
    EXPECT_EQ(played["pack"], "rain-one") << played.dump();
    EXPECT_EQ(played["file"], "pad-0.opus");
    EXPECT_EQ(played["bytes"], 1000);
    EXPECT_EQ(page("return document.getElementById('packs-player').hidden;"), false);
    // The piece was fetched from the mirror once, and is counted in the
    // engine's cache once its writer has stored it; until then it is played
    // from memory, and a busy machine can ask before the writer's report.
    EXPECT_TRUE(test::runUntil([&] { return engine_->cachedDigests().size() == 1; },
                               std::chrono::seconds(20)))
        << engine_->cachedDigests().size() << " pieces cached";
}

// The mirror serves a catalogue signed with another key. The page says it
// was refused and why, on its own once the engine has fetched it, rather
// than showing an empty list; over a stored good catalogue, that it uses
// that one.
class RefusedCatalogue : public PacksPage, public ::testing::WithParamInterface<bool> {
protected:
    std::string servedCatalogue() override {
        return other_.catalogue(1, Json::array({build_.entryJson()}));
    }
    bool keepsGoodCatalogue() override { return GetParam(); }

    std::string shown(const char* id) {
        return page(std::string("return document.getElementById('") + id + "').textContent;")
            .get<std::string>();
    }

    testkit::PackSigner other_;
};

TEST_P(RefusedCatalogue, PageSaysTheCatalogueWasRefusedAndWhy) {
    const bool stored = GetParam();
    // Not asked again by the test: the page learns of it by itself.
    ASSERT_TRUE(test::runUntil(
        [&] { return shown("packs-catalogue").find("refused") != std::string::npos; },
        std::chrono::seconds(30)))
        << shown("packs");
    const std::string notice = shown("packs-catalogue");
    EXPECT_NE(notice.find("catalogue from the mirror was refused"), std::string::npos) << notice;
    EXPECT_NE(notice.find("signed with another key"), std::string::npos) << notice;
    EXPECT_EQ(page("return document.getElementById('packs-catalogue').hidden;"), false);
    if (stored) {
        EXPECT_NE(notice.find("Using the stored catalogue."), std::string::npos) << notice;
        EXPECT_NE(shown("packs").find("rain (rain-one): absent"), std::string::npos)
            << shown("packs");
    } else {
        EXPECT_NE(notice.find("No sound packs can be listed"), std::string::npos) << notice;
        EXPECT_EQ(shown("packs"), "No sound packs: the catalogue was refused.");
    }
}

INSTANTIATE_TEST_SUITE_P(Stored, RefusedCatalogue, ::testing::Bool(), [](const auto& info) {
    return std::string(info.param ? "OverAStoredOne" : "NothingStored");
});

}  // namespace
}  // namespace tovren
