#pragma once
// A pack root with builds from a forged, signed catalogue, a scripted mirror
// serving their segments, and engines with short deadlines over them.
#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "packs/core/catalogue/StreamIndexV2.h"
#include "packs/core/catalogue/StreamStore.h"
#include "packs/core/stream/PackStream.h"
#include "packs/testkit/FakeMirror.h"
#include "packs/testkit/PackForge.h"
#include "packs/core/tests/PackFiles.h"

namespace tovren::packtest {

class EngineFixture : public ::testing::Test {
protected:
    TempFolder temp;
    testkit::PackSigner signer;
    testkit::FakeMirror mirror;
    testkit::FakeMirror second;
    std::filesystem::path root = temp.path() / "packs";
    StreamStore store{root};
    // Before the engine, which may log until it goes.
    std::mutex logLock_;
    std::vector<std::string> logLines_;
    std::shared_ptr<PackStream> engine;

    // Before the members of a derived fixture go: the engine's hooks may
    // point at them.
    void TearDown() override {
        if (engine) engine->stop();
        engine.reset();
    }

    testkit::ForgedBuild forge(const std::string& mode, std::vector<std::string> bases = {},
                               int segments = 3) {
        testkit::ForgeOptions options;
        options.mode = mode;
        options.id = mode + "-one";
        options.segments = segments;
        options.bases = bases.empty() ? std::vector<std::string>{mirror.url("/o/")} : bases;
        return testkit::ForgedBuild::make(options);
    }

    std::string catalogue(const std::vector<const testkit::ForgedBuild*>& builds,
                          std::int64_t sequence = 1) {
        return signer.catalogue(sequence, builds);
    }

    StreamBuild install(const testkit::ForgedBuild& b, const std::string& catalogueText) {
        return store.install(b.entry(), b.files(), catalogueText, signer.publicKey(), true);
    }

    // Installs the builds under one stored catalogue and marks their modes
    // wanted.
    void installAll(const std::vector<const testkit::ForgedBuild*>& builds) {
        auto text = catalogue(builds);
        store.saveIndex(text);
        std::set<std::string> modes;
        for (const auto* b : builds) {
            install(*b, text);
            modes.insert(b->options.mode);
        }
        store.saveWanted(modes, {});
    }

    std::map<std::string, std::string> segmentsAt(const testkit::ForgedBuild& b,
                                                  const std::string& path = "/o/");

    PackStreamConfig config() {
        PackStreamConfig config(root, {}, signer.publicKey());
        config.allowLoopbackHTTP = true;
        config.monitorPath = false;
        config.urgentDeadlines = {2, 2};
        config.urgentWait = 5;
        config.freeBytes = [] { return std::int64_t{1} << 40; };
        // Background fill stays off unless a test turns it on, so a test sees
        // only the fetches it asks for.
        config.fillLimit = 0;
        return config;
    }

    // `settings` with the engine's log kept for logged().
    PackStreamConfig logging(PackStreamConfig settings) {
        settings.log = [this](const std::string& line) {
            std::lock_guard<std::mutex> hold(logLock_);
            logLines_.push_back(line);
        };
        return settings;
    }

    std::vector<std::string> logged() {
        std::lock_guard<std::mutex> hold(logLock_);
        return logLines_;
    }

    void forgetLogged() {
        std::lock_guard<std::mutex> hold(logLock_);
        logLines_.clear();
    }

    std::shared_ptr<PackStream> startEngine(PackStreamConfig settings,
                                            PackStreamEnvironment environment = {}) {
        engine = PackStream::make(std::move(settings), std::move(environment));
        engine->start();
        return engine;
    }

    std::future<PieceAnswer> ask(const std::string& mode, const std::string& pack,
                                 const std::string& name) {
        auto promise = std::make_shared<std::promise<PieceAnswer>>();
        auto future = promise->get_future();
        engine->piece(mode, pack, name,
                      [promise](PieceAnswer answer) { promise->set_value(std::move(answer)); });
        return future;
    }

    static PieceAnswer await(std::future<PieceAnswer>& future) {
        if (future.wait_for(std::chrono::seconds(15)) != std::future_status::ready) {
            ADD_FAILURE() << "no answer";
            return PieceAnswer::notListed();
        }
        return future.get();
    }

    // The answer, once the pieces it brought are on the disk: the engine
    // answers from memory first, and the tests look at the store after.
    PieceAnswer answerFor(const std::string& mode, const std::string& pack,
                          const std::string& name) {
        auto future = ask(mode, pack, name);
        auto answer = await(future);
        if (engine) engine->settleFileWorkForTests();
        return answer;
    }

    // For effects of real network exchanges on the engine's own threads:
    // true once the condition holds, false after ten seconds without.
    static bool eventually(const std::function<bool()>& condition) {
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < until) {
            if (condition()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return condition();
    }

    static std::string pieceName(const testkit::ForgedBuild& b, std::size_t i);
    static std::string pieceSha(const testkit::ForgedBuild& b, std::size_t i);
};

}  // namespace tovren::packtest
