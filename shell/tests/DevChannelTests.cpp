/*
 * Tests the development channel from its switch in the bundle information to the environment it
 * leaves behind. Seeding copies chosen production files into a separate folder once, and records
 * where they came from. The prepare step joins the parts: it checks the switch, seeds the folder,
 * then fills in variables that are not yet set. Its fixture clears those variables beforehand,
 * since values from the outer environment would win over the defaults being tested.
 */
#include <gtest/gtest.h>

#include <stdlib.h>

#include <fstream>
#include <list>
#include <map>
#include <nlohmann/json.hpp>

#include "shell/DevChannel.h"
#include "support/Environment.h"
#include "support/Log.h"
#include "testkit/ScopedVariable.h"
#include "testkit/TempFolder.h"

namespace tovren {
namespace {

namespace fs = std::filesystem;

using Folder = testkit::TempFolder;

// Creates missing parent folders, so a test can name a deep path directly. The temporary stream
// closes at the end of its statement, and the text is on disk when the call returns.
void write(const fs::path& file, const std::string& text) {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << text;
}

// A file that can't be opened reads as an empty string.
std::string read(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Every path under `root`, relative, sorted.
std::vector<std::string> listing(const fs::path& root) {
    std::vector<std::string> names;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        names.push_back(fs::relative(entry.path(), root).string());
    }
    // Directory iteration has no fixed order; sorting makes the lists comparable.
    std::sort(names.begin(), names.end());
    return names;
}

// A fixed time makes the seed record's text predictable down to the second.
const SystemTime kNow = SystemTime{} + std::chrono::seconds(1738314900);  // 2025-01-31T09:15:00Z

BundleInfo channel(Json value) {
    Json plist = Json::object();
    plist["TovrenChannel"] = std::move(value);
    return BundleInfo(plist);
}

TEST(DevChannel, OnlyTheExactTextDevTurnsItOn) {
    EXPECT_TRUE(DevChannel::enabled(channel("dev")));
    // Near misses in case, spacing and type: a JSON true or 1 does not count as the text.
    for (const Json& other : {Json("Dev"), Json("dev "), Json(""), Json(true), Json(1)}) {
        EXPECT_FALSE(DevChannel::enabled(channel(other))) << other.dump();
    }
    EXPECT_FALSE(DevChannel::enabled(BundleInfo()));
}

TEST(DevChannel, SeedsOnceFromTheProductionData) {
    Folder home;
    const auto folders = DevChannel::folders(home.path() / "data", home.path() / "state");
    EXPECT_EQ(folders.production, home.path() / "data" / "Tovren");
    EXPECT_EQ(folders.development, home.path() / "data" / "Tovren DEV");
    EXPECT_EQ(folders.logFile, home.path() / "state" / "Tovren DEV" / "logs" / "agentd.log");

    const fs::path& P = folders.production;
    // The files cover the ways of treatment: workspace JSON moves up to the top of the new folder,
    // sky.json goes into a folder of its own, and packs keeps its tree. The quarantined file and
    // the text file stay behind.
    write(P / "workspaces" / "a.json", "{\"a\":1}");
    write(P / "workspaces" / "a.quarantine-1700000000000.json", "bad");
    write(P / "workspaces" / "notes.txt", "x");
    write(P / "sky.json", "{\"sky\":true}");
    write(P / "packs" / "rain" / "pack.json", "{}");
    write(P / "calendar.json", "{}");  // not copied
    const auto before = listing(P);

    EXPECT_EQ(DevChannel::seedOnce(P, folders.development, kNow), DevChannel::Seed::copied);
    const fs::path& D = folders.development;
    EXPECT_EQ(listing(D),
              (std::vector<std::string>{".tovren-dev-seed", "a.json", "packs", "packs/rain",
                                        "packs/rain/pack.json", "sky", "sky/sky.json"}));
    EXPECT_EQ(read(D / "a.json"), "{\"a\":1}");
    EXPECT_EQ(read(D / "sky" / "sky.json"), "{\"sky\":true}");
    // The record names its source and the time of the copy in UTC, one per line, with a version in
    // the first line.
    EXPECT_EQ(read(D / ".tovren-dev-seed"),
              "tovren-dev-seed v1\nfrom " + P.string() + "\nat 2025-01-31T09:15:00Z\n");
    EXPECT_EQ(listing(P), before);  // production is only read
    // Nothing else was left beside the new folder.
    std::vector<std::string> beside;
    // Looks one level up, where a half-built copy under a temporary name would show.
    for (const auto& entry : fs::directory_iterator(home.path() / "data"))
        beside.push_back(entry.path().filename());
    std::sort(beside.begin(), beside.end());
    EXPECT_EQ(beside, (std::vector<std::string>{"Tovren", "Tovren DEV"}));

    // Once: a folder that exists, even an empty one, is left alone.
    write(P / "workspaces" / "b.json", "{}");
    // The new b.json in production must not arrive: existence of the folder decides, not a
    // comparison of contents.
    EXPECT_EQ(DevChannel::seedOnce(P, D, kNow), DevChannel::Seed::existing);
    EXPECT_FALSE(fs::exists(D / "b.json"));
    fs::remove_all(D);
    // Emptied but present. Even the seed record is gone, so the folder itself is what stops a
    // second seeding.
    fs::create_directory(D);
    EXPECT_EQ(DevChannel::seedOnce(P, D, kNow), DevChannel::Seed::existing);
    EXPECT_TRUE(fs::is_empty(D));
}

TEST(DevChannel, WithoutProductionDataOnlyTheRecordIsWritten) {
    Folder home;
    // The parent folder does not exist yet, so seeding has to create it as well.
    const fs::path D = home.path() / "deeper" / "Tovren DEV";
    EXPECT_EQ(DevChannel::seedOnce(home.path() / "missing", D, kNow), DevChannel::Seed::empty);
    EXPECT_EQ(listing(D), std::vector<std::string>{".tovren-dev-seed"});
}

TEST(DevChannel, AFailedCopyLeavesNothingBehind) {
    Folder home;
    const fs::path P = home.path() / "Tovren";
    const fs::path D = home.path() / "Tovren DEV";
    write(P / "workspaces" / "a.json", "{}");
    // The name matches the pattern for workspace files, so the copy tries it and fails part-way
    // through the seeding.
    fs::create_directories(P / "workspaces" / "folder.json");  // cannot be copied as a file
    EXPECT_THROW(DevChannel::seedOnce(P, D, kNow), std::exception);
    EXPECT_FALSE(fs::exists(D));
    // The whole tree is listed, so neither a partial target nor a temporary folder beside it can
    // go unnoticed.
    EXPECT_EQ(listing(home.path()),
              (std::vector<std::string>{"Tovren", "Tovren/workspaces", "Tovren/workspaces/a.json",
                                        "Tovren/workspaces/folder.json"}));
}

TEST(DevChannel, EnvironmentDefaults) {
    const auto environment =
        DevChannel::environment("/d/Tovren DEV", "/s/Tovren DEV/logs/agentd.log");
    const std::map<std::string, std::string> expected = {
        {"TOVREN_DATA_DIR", "/d/Tovren DEV"},
        {"TOVREN_PORT", "55190"},
        {"TOVREN_AGENT_PORT", "55191"},
        {"TOVREN_HEALTH_PORT", "55192"},
        {"TOVREN_CORS_ORIGIN", "http://127.0.0.1:55190"},
        {"TOVREN_RUNS_HOME", "/d/Tovren DEV/runs"},
        {"TOVREN_MAIL_HOME", "/d/Tovren DEV/mail"},
        {"TOVREN_RAY_HOME", "/d/Tovren DEV/ray"},
        {"TOVREN_HEALTH_STATE_FILE", "/d/Tovren DEV/health.json"},
        {"TOVREN_LEDGER", "0"},
        {"TOVREN_LEDGER_CURSOR", "/d/Tovren DEV/.tovren/ledger-cursor.json"},
        {"TOVREN_LEDGER_JUDGED", "/d/Tovren DEV/.tovren/ledger-judged.json"},
        {"TOVREN_PLAN_LIMITS", "0"},
        {"TOVREN_LOG_FILE", "/s/Tovren DEV/logs/agentd.log"},
    };
    // Counted before the conversion to a map, which would silently merge a variable listed twice.
    EXPECT_EQ(environment.size(), 14u);
    EXPECT_EQ((std::map<std::string, std::string>(environment.begin(), environment.end())),
              expected);
}

class DevChannelPrepare : public ::testing::Test {
protected:
    void SetUp() override {
        // Every variable the channel may set starts unset and gets its old
        // value back after the test.
        std::map<std::string, std::string> names;
        // The names are taken from the channel's own list, so a variable added there is cleared
        // here without a change to the fixture. The two paths passed in don't matter.
        for (const auto& [name, value] : DevChannel::environment("/", "/"))
            names.emplace(name, value);
        for (const auto& [name, value] : names) cleared_.emplace_back(name, std::nullopt);
        setLogSink([this](std::string_view line) { log.emplace_back(line); });
    }
    void TearDown() override { setLogSink({}); }
    std::vector<std::string> log;

private:
    // A list builds its elements in place and never moves them. It is destroyed with the fixture,
    // after TearDown, and the old values return then.
    std::list<testkit::ScopedVariable> cleared_;
};

TEST_F(DevChannelPrepare, SetsWhatIsNotSetAndLogsAFreshFolderOnly) {
    Folder home;
    const auto folders = DevChannel::folders(home.path() / "data", home.path() / "state");
    ::setenv("TOVREN_PORT", "56001", 1);
    ::setenv("TOVREN_LEDGER", "", 1);  // set, though empty
    // There is no production folder, so the new folder holds just its record and the log line says
    // empty.
    EXPECT_EQ(DevChannel::prepare(channel("dev"), folders), std::nullopt);
    EXPECT_EQ(log, std::vector<std::string>{"[tovren] DEV data folder created (empty): " +
                                            folders.development.string()});
    // A value from outside wins over the default, and being set to an empty text counts as being
    // set.
    EXPECT_EQ(environmentValue("TOVREN_PORT"), "56001");
    EXPECT_EQ(environmentValue("TOVREN_LEDGER"), "");
    EXPECT_EQ(environmentValue("TOVREN_AGENT_PORT"), "55191");
    EXPECT_EQ(environmentValue("TOVREN_DATA_DIR"), folders.development.string());

    log.clear();
    ::unsetenv("TOVREN_AGENT_PORT");
    EXPECT_EQ(DevChannel::prepare(channel("dev"), folders), std::nullopt);
    // The folder exists on this second start, so nothing is logged, yet the variable removed above
    // is filled in again.
    EXPECT_TRUE(log.empty());
    EXPECT_EQ(environmentValue("TOVREN_AGENT_PORT"), "55191");  // defaults apply at every start
}

TEST_F(DevChannelPrepare, NothingHappensOffTheChannelAndAFailureIsStatusEight) {
    Folder home;
    const auto folders = DevChannel::folders(home.path() / "data", home.path() / "state");
    // Differs from the switch in one capital letter: no folder is created and no variable is set.
    EXPECT_EQ(DevChannel::prepare(channel("Dev"), folders), std::nullopt);
    EXPECT_FALSE(fs::exists(home.path() / "data"));
    EXPECT_EQ(environmentValue("TOVREN_PORT"), std::nullopt);

    // A regular file in place of the parent makes creating the folder fail.
    write(home.path() / "data", "a file where the data folder's parent should be");
    const auto refusal = DevChannel::prepare(channel("dev"), folders);
    ASSERT_TRUE(refusal);
    EXPECT_EQ(refusal->status, 8);
    EXPECT_TRUE(refusal->text.starts_with("Tovren DEV could not prepare its data folder: "))
        << refusal->text;
    // The variables are set after the folder is ready, so a failed start leaves the environment as
    // it was.
    EXPECT_EQ(environmentValue("TOVREN_PORT"), std::nullopt);
}

}  // namespace
}  // namespace tovren
