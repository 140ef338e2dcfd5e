/*
 * Checks which folders, ports and variables QAIsolation accepts for a test run, and how the run
 * mark, calendar title and workspace folder come out. The fixture builds a real folder and an
 * environment that passes, and the tests then spoil one part of it and compare the refusal text
 * word for word. Where several things are wrong at once, the expected text also pins which check
 * speaks first. Nothing is read from the process environment here: the checks get env_ and temp_
 * as arguments.
 */
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>

#include "guards/QAIsolation.h"
#include "support/AtomicFile.h"
#include "testkit/TempFolder.h"

namespace tovren {
namespace {

namespace fs = std::filesystem;

// A private "system temporary folder" T with a data folder F inside it.
class QARunFolder : public ::testing::Test {
protected:
    // The two ports are the lowest and highest allowed, so this starting point also tests both
    // ends of the range.
    void SetUp() override {
        fs::create_directory(data_);
        env_ = {{"TOVREN_DATA_DIR", data_.string()},
                {"TOVREN_PORT", "56000"},
                {"TOVREN_AGENT_PORT", "65000"}};
    }
    std::optional<std::string> reason(bool agentd = false, bool health = false,
                                      bool resume = false) const {
        return QAIsolation::invalidReason(env_, temp_, agentd, health, resume);
    }
    // The stream is a temporary, so the file is closed and its bytes written out by the end of
    // that statement. The mode is then set explicitly, which makes it independent of the umask.
    void write(const fs::path& file, const std::string& bytes, fs::perms mode = fs::perms(0644)) {
        std::ofstream(file, std::ios::binary) << bytes;
        fs::permissions(file, mode);
    }
    // The command-line stub for runs with the test-mode agent daemon.
    void writeStub(const std::string& bytes = "#!/bin/sh\nTOVREN_QA_STUB=1\n",
                   fs::perms mode = fs::perms(0755)) {
        // Sets the file and the variable together, because the stub check wants the variable to
        // name this very file.
        write(data_ / "qa-cli", bytes, mode);
        env_["TOVREN_QA_CLI_BIN"] = (data_ / "qa-cli").string();
    }

    // Members are initialised in the order they are declared: temp_ reads folder_ and data_ reads
    // temp_, so these three must stay in this order.
    testkit::TempFolder folder_{"tovren-isolation-tests-"};
    const fs::path temp_ = folder_.path();
    const fs::path data_ = temp_ / "tovren-qa-run1";
    QAIsolation::Environment env_;
};

// The expected texts are compared whole, so a change of wording in QAIsolation has to be repeated
// here.
const std::string kNotNew =
    "TOVREN_DATA_DIR must be a new tovren-qa-* directory under the system temporary directory";
const std::string kStub = "QA agentd requires only an executable qa-cli file in TOVREN_DATA_DIR";
const std::string kPorts =
    "TOVREN_PORT and TOVREN_AGENT_PORT must be distinct ports from 56000 to 65000";
const std::string kHealthPort =
    "QA health requires a distinct TOVREN_HEALTH_PORT from 56000 to 65000";
const std::string kResume =
    "QA resume needs a workspace this QA copy created (.tovren-qa-profile is missing)";

TEST_F(QARunFolder, AFreshEmptyFolderWithPrivatePortsPasses) {
    EXPECT_EQ(reason(), std::nullopt);
    env_["TOVREN_DATA_DIR"] = data_.string() + "/";  // a directory path with its slash
    EXPECT_EQ(reason(), std::nullopt);
}

TEST_F(QARunFolder, ReasonsInTheirOrder) {
    // No stub and no health port are set either, yet the forbidden combination is what gets
    // reported: it is checked before both.
    EXPECT_EQ(reason(true, true), "QA health cannot be combined with agentd");
    // An empty value still counts as set, so the presence of this variable is enough for a
    // refusal.
    env_["TOVREN_WEB_URL"] = "";
    EXPECT_EQ(reason(), "TOVREN_WEB_URL is not allowed");
    env_.erase("TOVREN_WEB_URL");
    // For the data folder it is the other way round: empty and unset give the same reason.
    env_["TOVREN_DATA_DIR"] = "";
    EXPECT_EQ(reason(), "TOVREN_DATA_DIR is required");
    env_.erase("TOVREN_DATA_DIR");
    EXPECT_EQ(reason(), "TOVREN_DATA_DIR is required");
}

TEST_F(QARunFolder, TheFolderMustLieInsideTheTemporaryFolderAndBeNamedForTests) {
    // The sibling's path begins with the same characters as temp_, so a plain text prefix test
    // would wrongly take it for a folder inside.
    const auto outside = fs::path(temp_.string() + "-sibling") / "tovren-qa-x";
    fs::create_directories(outside);
    const std::vector<std::string> refused = {
        temp_.string(),                            // the temporary folder itself
        outside.string(),                          // right name, wrong place
        (temp_ / "other-name").string(),           // right place, wrong name
        (temp_ / "tovren-qa-run1/../x").string(),  // resolves to temp_/x
    };
    // Created so that the name is the one thing wrong with it. The last entry, temp_/x, does not
    // exist and still gets this reason, which shows that place and name are judged before
    // existence.
    fs::create_directory(temp_ / "other-name");
    for (const auto& folder : refused) {
        env_["TOVREN_DATA_DIR"] = folder;
        EXPECT_EQ(reason(), kNotNew) << folder;
    }
    // The sibling lies outside folder_, so the test removes it itself.
    fs::remove_all(outside.parent_path());
}

TEST_F(QARunFolder, ASymbolicLinkIntoTheTemporaryFolderIsResolved) {
    const auto links = fs::path(temp_.string() + "-links");
    fs::create_directories(links);
    // The link has neither the right place nor the right name; it passes because its target has
    // both.
    fs::create_directory_symlink(data_, links / "anything");
    env_["TOVREN_DATA_DIR"] = (links / "anything").string();
    EXPECT_EQ(reason(), std::nullopt);
    // And a link named for tests that points at a badly named folder is refused.
    fs::create_directory(temp_ / "plain");
    fs::create_directory_symlink(temp_ / "plain", temp_ / "tovren-qa-link");
    env_["TOVREN_DATA_DIR"] = (temp_ / "tovren-qa-link").string();
    EXPECT_EQ(reason(), kNotNew);
    fs::remove_all(links);
}

TEST_F(QARunFolder, TheFolderMustExistAndBeEmpty) {
    // Place and name are right here, so the check gets as far as existence. A regular file gives
    // the same reason as a missing folder.
    env_["TOVREN_DATA_DIR"] = (temp_ / "tovren-qa-missing").string();
    EXPECT_EQ(reason(), "TOVREN_DATA_DIR must exist");
    write(temp_ / "tovren-qa-file", "x");
    env_["TOVREN_DATA_DIR"] = (temp_ / "tovren-qa-file").string();
    EXPECT_EQ(reason(), "TOVREN_DATA_DIR must exist");

    env_["TOVREN_DATA_DIR"] = data_.string();
    // The mark alone makes the folder non-empty, so a used folder is refused unless the run asks
    // to resume.
    QAIsolation::markWorkspace(data_);  // the mark of an earlier run
    EXPECT_EQ(reason(), "TOVREN_DATA_DIR must exist and be empty");
}

TEST_F(QARunFolder, ResumingNeedsTheExactRunMark) {
    EXPECT_EQ(reason(false, false, true), kResume);
    // One newline too many, 22 bytes instead of 21: the mark must match exactly, not just begin
    // correctly.
    write(data_ / ".tovren-qa-profile", "tovren-qa-profile v1\n\n");
    EXPECT_EQ(reason(false, false, true), kResume);
    // markWorkspace leaves an existing file alone, so the bad mark has to go first.
    fs::remove(data_ / ".tovren-qa-profile");
    QAIsolation::markWorkspace(data_);
    // Unlike a fresh run, a resumed one may find other files beside the mark.
    write(data_ / "workspace.json", "{}");
    EXPECT_EQ(reason(false, false, true), std::nullopt);
    EXPECT_EQ(reason(true, false, true), "QA resume cannot be combined with agentd");
}

TEST_F(QARunFolder, TheAgentDaemonStub) {
    writeStub();
    EXPECT_EQ(reason(true), std::nullopt);

    // The two text lines take 10 and 17 bytes, 27 together, so the padding brings the file to
    // exactly 65536 bytes, the largest size accepted. One byte more is refused below.
    writeStub("#!/bin/sh\nTOVREN_QA_STUB=1\n" + std::string(65536 - 27, '#'));
    ASSERT_EQ(fs::file_size(data_ / "qa-cli"), 65536u);
    EXPECT_EQ(reason(true), std::nullopt);
    writeStub("#!/bin/sh\nTOVREN_QA_STUB=1\n" + std::string(65537 - 27, '#'));
    EXPECT_EQ(reason(true), kStub);

    // Each entry breaks one condition and leaves the others met where it can, so that a failure
    // points at the condition named by its label.
    const std::vector<std::pair<std::string, std::function<void()>>> spoilers = {
        {"not executable", [&] { writeStub("TOVREN_QA_STUB=1", fs::perms(0644)); }},
        {"no stub mark", [&] { writeStub("#!/bin/sh\n"); }},
        {"not UTF-8", [&] { writeStub("TOVREN_QA_STUB=1\xff\xfe"); }},
        {"another file beside it",
         [&] {
             writeStub();
             write(data_ / "extra", "x");
         }},
        {"variable names another path",
         [&] {
             writeStub();
             env_["TOVREN_QA_CLI_BIN"] = "/bin/true";
         }},
        {"variable missing",
         [&] {
             writeStub();
             env_.erase("TOVREN_QA_CLI_BIN");
         }},
        {"a symbolic link",
         [&] {
             // The target is executable and carries the stub mark, so the refusal can come only
             // from qa-cli being a link.
             write(temp_ / "real-cli", "TOVREN_QA_STUB=1", fs::perms(0755));
             fs::create_symlink(temp_ / "real-cli", data_ / "qa-cli");
             env_["TOVREN_QA_CLI_BIN"] = (data_ / "qa-cli").string();
         }},
        {"missing", [&] { env_["TOVREN_QA_CLI_BIN"] = (data_ / "qa-cli").string(); }},
    };
    for (const auto& [label, spoil] : spoilers) {
        // The folder is rebuilt for each case, but env_ carries over. Each spoiler therefore has
        // to leave TOVREN_QA_CLI_BIN in the state it needs.
        fs::remove_all(data_);
        fs::create_directory(data_);
        spoil();
        EXPECT_EQ(reason(true), kStub) << label;
    }
}

TEST_F(QARunFolder, PrivatePorts) {
    // A null agent port means the variable is not set. The first port must not be null, since it
    // is assigned to a string directly.
    const std::vector<std::tuple<const char*, const char*, bool>> cases = {
        {"56000", "65000", true},  {"60000", "60001", true},  {"55999", "60000", false},
        {"60000", "65001", false}, {"60000", "60000", false}, {"", "60000", false},
        {"abc", "60000", false},   {"60000", nullptr, false},
    };
    for (const auto& [port, agent, ok] : cases) {
        env_["TOVREN_PORT"] = port;
        if (agent)
            env_["TOVREN_AGENT_PORT"] = agent;
        else
            env_.erase("TOVREN_AGENT_PORT");
        EXPECT_EQ(reason(), ok ? std::nullopt : std::optional<std::string>(kPorts))
            << port << " " << (agent ? agent : "-");
    }
    env_["TOVREN_PORT"] = "56000";
    env_["TOVREN_AGENT_PORT"] = "56001";
    // The health port must differ from both other ports as well as lie in the range; 56000 and
    // 56001 fail for the first reason, 65001 for the second.
    for (const auto& [health, ok] : std::vector<std::pair<const char*, bool>>{
             {"56002", true}, {"56000", false}, {"56001", false}, {"65001", false}}) {
        env_["TOVREN_HEALTH_PORT"] = health;
        EXPECT_EQ(reason(false, true), ok ? std::nullopt : std::optional<std::string>(kHealthPort))
            << health;
    }
    // With the health flag a missing port is an error; the earlier runs without the flag passed
    // without one.
    env_.erase("TOVREN_HEALTH_PORT");
    EXPECT_EQ(reason(false, true), kHealthPort);
}

TEST_F(QARunFolder, TheRunMark) {
    EXPECT_FALSE(QAIsolation::hasOwnMarker(data_));
    QAIsolation::markWorkspace(data_);
    const auto read = readWholeFile(data_ / ".tovren-qa-profile");
    EXPECT_EQ(read.bytes, "tovren-qa-profile v1\n");
    EXPECT_EQ(read.bytes.size(), 21u);
    EXPECT_TRUE(QAIsolation::hasOwnMarker(data_));

    // Something already there is left as it is.
    const auto other = temp_ / "tovren-qa-run2";
    fs::create_directory(other);
    write(other / ".tovren-qa-profile", "mine");
    QAIsolation::markWorkspace(other);
    EXPECT_EQ(readWholeFile(other / ".tovren-qa-profile").bytes, "mine");
    EXPECT_FALSE(QAIsolation::hasOwnMarker(other));

    // A link to a good mark is not the folder's own mark.
    const auto linked = temp_ / "tovren-qa-run3";
    fs::create_directory(linked);
    // The bytes behind the link are a correct mark, so following it would wrongly give true.
    fs::create_symlink(data_ / ".tovren-qa-profile", linked / ".tovren-qa-profile");
    EXPECT_FALSE(QAIsolation::hasOwnMarker(linked));

    // An existing mark is passed over silently, but a folder that cannot take one must raise an
    // error.
    EXPECT_THROW(QAIsolation::markWorkspace(temp_ / "missing-folder"), std::system_error);
}

TEST(QAIsolation, CalendarTitleAndWorkspaceFolder) {
    // std::filesystem gives an empty file name for a path ending in a slash, so the slash must be
    // dropped before the title takes the last part.
    const std::optional<std::string> data = "/private/tmp/tovren-qa-abc/";
    EXPECT_EQ(QAIsolation::calendarTitle(data), "Tovren QA tovren-qa-abc");
    EXPECT_EQ(QAIsolation::workspaceDirectory(data), fs::path("/private/tmp/tovren-qa-abc"));
    EXPECT_EQ(QAIsolation::calendarTitle(std::nullopt), "Tovren QA unknown");
    EXPECT_EQ(QAIsolation::workspaceDirectory(std::nullopt), std::nullopt);
}

}  // namespace
}  // namespace tovren
