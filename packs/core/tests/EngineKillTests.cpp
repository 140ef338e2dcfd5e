// An engine killed with SIGKILL while checked pieces still wait in their
// batch for the flush that makes them durable. The page must have been told
// only of pieces on the disk: what it was told is kept is what the engine
// finds there after a restart. The engine runs in a child process (this
// test program, running the helper case below) against a mirror in this
// one that holds the build's last segment back, so the batch cannot fill
// and its gathering time is far off when the kill comes.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "packs/core/tests/EngineFixture.h"
#include "packs/core/tests/Gate.h"

extern char** environ;

namespace tovren::packtest {
namespace {

constexpr const char* kRootVariable = "TOVREN_TEST_PACK_ROOT";
constexpr const char* kKeyVariable = "TOVREN_TEST_PACK_KEY";
constexpr const char* kHelperCase = "EngineKillHelper.DISABLED_FillsUntilKilled";

// What the page is told of the one mode: pieces and bytes of its row, and
// the bytes of the whole cache.
struct Told {
    std::int64_t pieces = -1;
    std::int64_t bytes = -1;
    std::int64_t cacheBytes = -1;

    static Told of(const nlohmann::json& status) {
        const auto& row = status["packs"].at(0);
        return {row["pieces"]["cached"].get<std::int64_t>(),
                row["bytes"]["cached"].get<std::int64_t>(),
                status["cache"]["bytes"].get<std::int64_t>()};
    }
    friend bool operator==(const Told&, const Told&) = default;
};

std::ostream& operator<<(std::ostream& out, const Told& told) {
    return out << told.pieces << " pieces, " << told.bytes << " bytes, cache "
               << told.cacheBytes;
}

// Runs only in the child: fills the mode and says on standard output, at
// every change, how many pieces have arrived checked and what the page is
// told, until it is killed.
TEST(EngineKillHelper, DISABLED_FillsUntilKilled) {
    const char* root = std::getenv(kRootVariable);
    const char* key = std::getenv(kKeyVariable);
    ASSERT_TRUE(root && key);
    PackStreamConfig config(root, {}, hexDecode(key).value());
    config.allowLoopbackHTTP = true;
    config.monitorPath = false;
    config.freeBytes = [] { return std::int64_t{1} << 40; };
    config.fillLimit = 2;
    config.batchWait = 600;  // no flush for want of more pieces before the kill
    auto engine = PackStream::make(std::move(config));
    engine->start();
    engine->ensure("rain", false);
    std::string last;
    for (;;) {
        const auto served = engine->snapshot().served.size();
        const Told told = Told::of(engine->status());
        std::ostringstream line;
        line << "told " << served << ' ' << told.pieces << ' ' << told.bytes << ' '
             << told.cacheBytes << '\n';
        if (line.str() != last) {
            last = line.str();
            std::fputs(last.c_str(), stdout);
            std::fflush(stdout);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// This test program again, running the helper case on `root`; its standard
// output comes through a pipe. Killed and reaped when the object goes.
class EngineChild {
public:
    EngineChild(const std::filesystem::path& root, const Bytes& key) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        output_ = fds[0];
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
        std::vector<std::string> args = {"/proc/self/exe", std::string("--gtest_filter=") + kHelperCase,
                                         "--gtest_also_run_disabled_tests"};
        std::vector<std::string> variables = {std::string(kRootVariable) + "=" + root.string(),
                                              std::string(kKeyVariable) + "=" + hexEncode(key)};
        for (char** entry = environ; *entry; ++entry) variables.emplace_back(*entry);
        std::vector<char*> argv, envp;
        for (auto& arg : args) argv.push_back(arg.data());
        for (auto& variable : variables) envp.push_back(variable.data());
        argv.push_back(nullptr);
        envp.push_back(nullptr);
        const int failed =
            ::posix_spawn(&pid_, "/proc/self/exe", &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[1]);
        if (failed != 0) {
            pid_ = -1;
            throw std::runtime_error("cannot start the engine's child");
        }
    }
    ~EngineChild() {
        kill();
        if (output_ >= 0) ::close(output_);
    }
    EngineChild(const EngineChild&) = delete;
    EngineChild& operator=(const EngineChild&) = delete;

    // The next line the child wrote that begins with `prefix`; none when it
    // ended or wrote none within `wait`.
    std::optional<std::string> lineStarting(const std::string& prefix,
                                            std::chrono::milliseconds wait) {
        const auto until = std::chrono::steady_clock::now() + wait;
        for (;;) {
            for (auto end = pending_.find('\n'); end != std::string::npos;
                 end = pending_.find('\n')) {
                std::string line = pending_.substr(0, end);
                pending_.erase(0, end + 1);
                if (line.starts_with(prefix)) return line;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                until - std::chrono::steady_clock::now());
            if (left.count() <= 0) return std::nullopt;
            pollfd ready{output_, POLLIN, 0};
            if (::poll(&ready, 1, static_cast<int>(left.count())) <= 0) continue;
            char buffer[4096];
            const ssize_t got = ::read(output_, buffer, sizeof buffer);
            if (got <= 0) return std::nullopt;
            pending_.append(buffer, static_cast<std::size_t>(got));
        }
    }

    // SIGKILL, then the child is reaped: until then its id cannot go to
    // another process. True when the kill is what ended it.
    bool kill() {
        if (pid_ <= 0) return false;
        ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
        return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
    }

private:
    pid_t pid_ = -1;
    int output_ = -1;
    std::string pending_;
};

class EngineKillTest : public EngineFixture {
protected:
    // Shared with the mirror's threads, which may still be leaving it.
    std::shared_ptr<Gate> lastSegment = std::make_shared<Gate>();

    void TearDown() override {
        lastSegment->release();
        EngineFixture::TearDown();
    }
};

TEST_F(EngineKillTest, WhatThePageWasToldIsKeptIsOnTheDiskAfterAKill) {
    testkit::ForgeOptions options;
    options.mode = "rain";
    options.id = "rain-one";
    options.stems = {"pad", "lead", "bass", "keys"};  // four pieces a segment
    options.bases = {mirror.url("/o/")};
    auto rain = testkit::ForgedBuild::make(options);
    installAll({&rain});
    // The opening segment is on the disk already.
    for (std::size_t i = 0; i < 4; ++i) {
        store.commit(rain.pieces.at(pieceName(rain, i)), pieceSha(rain, i));
    }
    auto objects = segmentsAt(rain);
    const std::string held = "/o/" + rain.delivery.get()["segments"][2]["name"].get<std::string>();
    mirror.setHandler([gate = lastSegment, objects, held](const testkit::MirrorRequest& request) {
        auto found = objects.find(request.target);
        if (found == objects.end()) return testkit::MirrorReply::answer(404);
        if (request.target == held) gate->wait();
        return testkit::MirrorReply::object(request, found->second);
    });

    EngineChild child(root, signer.publicKey());
    // The second segment's four pieces have arrived and been checked; the
    // third is held back, so the fill runs on and their batch waits.
    std::optional<Told> told;
    while (auto line = child.lineStarting("told ", std::chrono::seconds(20))) {
        std::istringstream fields(line->substr(5));
        std::size_t served = 0;
        Told now;
        fields >> served >> now.pieces >> now.bytes >> now.cacheBytes;
        if (served >= 4) {
            told = now;
            break;
        }
    }
    ASSERT_TRUE(told) << "the child did not get the second segment";
    ASSERT_TRUE(child.kill());

    // Started again on what the killed engine left.
    startEngine(config());
    EXPECT_EQ(Told::of(engine->status()), *told);
    EXPECT_EQ(static_cast<std::int64_t>(store.cachedPieces().size()), told->pieces);
}

}  // namespace
}  // namespace tovren::packtest
