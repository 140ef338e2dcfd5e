// The engine against nginx as the mirror: a signed pack whose segments
// nginx serves with real byte ranges, every piece fetched, verified, cached
// and served back.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <set>

#include "packs/testkit/NginxMirror.h"
#include "packs/core/tests/EngineFixture.h"
#include "testkit/MissingComponent.h"

namespace tovren::packtest {
namespace {

TEST_F(EngineFixture, NginxMirrorServesEveryPieceOfASignedPack) {
    if (!testkit::NginxMirror::available()) TOVREN_SKIP_MISSING("nginx is not installed");
    auto www = temp.path() / "www";
    testkit::NginxMirror nginx(www, temp.path() / "nginx");

    testkit::ForgeOptions options;
    options.mode = "rain";
    options.id = "rain-one";
    options.segments = 4;
    options.stems = {"pad", "lead", "bass", "air"};
    options.pieceBytes = 40'000;
    options.bases = {nginx.url("/o/")};
    auto rain = testkit::ForgedBuild::make(options);
    for (const auto& [path, bytes] : segmentsAt(rain)) writeFile(www / path.substr(1), bytes);
    installAll({&rain});

    startEngine(config());
    for (const auto& file : rain.delivery.get()["files"]) {
        auto name = file["name"].get<std::string>();
        SCOPED_TRACE(name);
        auto answer = answerFor("rain", "rain-one", name);
        ASSERT_EQ(answer.kind, PieceAnswer::Kind::bytes);
        EXPECT_EQ(answer.bytes(), rain.pieces.at(name));
    }
    auto state = engine->snapshot();
    EXPECT_EQ(state.cached.size(), rain.pieces.size());
    EXPECT_EQ(engine->listing("rain")["packs"][0]["stream"]["complete"], true);

    // One ranged request per piece, each answered 206 by nginx.
    auto logged = [&] {
        std::ifstream log(nginx.accessLog());
        std::string line;
        std::size_t partial = 0, lines = 0;
        while (std::getline(log, line)) {
            ++lines;
            if (line.find("\" 206 ") != std::string::npos) ++partial;
        }
        return std::pair{partial, lines};
    };
    EXPECT_EQ(logged(), std::pair(rain.pieces.size(), rain.pieces.size()));
    // Asked one after another, the pieces share one kept-alive connection
    // rather than opening one each (the log line ends with its serial).
    std::set<std::string> connections;
    {
        std::ifstream log(nginx.accessLog());
        std::string line;
        while (std::getline(log, line)) connections.insert(line.substr(line.rfind(' ') + 1));
    }
    EXPECT_EQ(connections.size(), 1u);

    // After a restart the pieces come from the cache: nginx sees nothing new.
    engine->stop();
    engine.reset();
    startEngine(config());
    auto again = answerFor("rain", "rain-one", pieceName(rain, 5));
    EXPECT_EQ(again.bytes(), rain.pieces.at(pieceName(rain, 5)));
    EXPECT_EQ(logged().second, rain.pieces.size());
}

}  // namespace
}  // namespace tovren::packtest
