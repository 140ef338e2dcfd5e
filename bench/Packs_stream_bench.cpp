// Sound packs: streaming a 256 MiB build from nginx on loopback into the
// piece cache, next to curl downloading the same segment objects to disk.
//
//   engine, urgent pieces   every piece asked for through PackStream::piece:
//                           one ranged request per piece, four at a time,
//                           each piece checked and stored; the time runs
//                           until the last piece is durable in the cache
//                           (the line under it: until the last answer)
//   engine, fill            the mode played once, the engine filling the
//                           cache in the background (whole segments, four
//                           at a time) until every piece is durable
//   segments whole          the fetch layer alone: whole segment objects,
//                           four at a time, cut, checked and committed
//   segments, not stored    the same, pieces checked but not written: the
//                           cost of the network path without the synced
//                           writes of the store
//   curl                    curl --parallel --parallel-max 4, the same
//                           segment objects written to disk as they are
//   curl, then sync         the same and a sync(1) after it: curl's bytes
//                           durable, as the engine's are
//
// The last lines compare the engine with both curl figures.
//
// Each line's files are deleted once it is measured (and as many are
// written and deleted before the first), so every line writes into page
// cache let go before it, as on a machine that has been running a while.
// Kept, they would make every later line grow the page cache by another
// 256 MiB, which on some virtual machines costs the copy into it ten times
// as much CPU, and the comparison would depend on the order of the lines.
//
// Each line gives the wall time, MB/s (10^6 bytes per second) and the CPU
// time (user + system) of the process doing the transfer; nginx's own CPU
// is not counted in any of them. TOVREN_PACKS_STREAM_MIB sets the size.
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "packs/core/catalogue/StreamIndexV2.h"
#include "packs/core/catalogue/StreamStore.h"
#include "packs/core/stream/PackSession.h"
#include "packs/core/stream/PackStream.h"
#include "packs/core/stream/SpanFetch.h"
#include "packs/testkit/NginxMirror.h"
#include "packs/testkit/PackForge.h"
#include "support/SerialQueue.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace tovren;
using Wall = std::chrono::steady_clock;

double cpuSeconds(int who) {
    rusage usage{};
    ::getrusage(who, &usage);
    auto seconds = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

double report(const char* name, std::int64_t bytes, double wall, double cpu) {
    std::printf("%-22s %8.1f MiB  %7.3f s  %8.1f MB/s  cpu %6.3f s\n", name,
                static_cast<double>(bytes) / (1 << 20), wall,
                static_cast<double>(bytes) / wall / 1e6, cpu);
    return static_cast<double>(bytes) / wall;
}

void drop(const fs::path& folder) {
    std::error_code ignored;
    fs::remove_all(folder, ignored);
}

void writeFile(const fs::path& path, const std::string& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace

int run() {
    std::int64_t mib = 256;
    if (const char* text = std::getenv("TOVREN_PACKS_STREAM_MIB")) mib = std::atoll(text);
    const fs::path work =
        fs::temp_directory_path() / ("tovren-stream-bench-" + std::to_string(::getpid()));
    fs::create_directories(work);
    struct Cleanup {
        fs::path folder;
        ~Cleanup() {
            std::error_code ignored;
            fs::remove_all(folder, ignored);
        }
    } cleanup{work};
    {
        testkit::PackSigner signer;
        // 512 KiB pieces, four to a segment (the opening segment must stay
        // under 3 MiB).
        testkit::ForgeOptions options;
        options.mode = "rain";
        options.id = "rain-one";
        options.stems = {"pad", "lead", "bass", "air"};
        options.pieceBytes = 1 << 19;
        options.segments = static_cast<int>(std::max<std::int64_t>(1, mib / 2));
        fs::path www = work / "www";
        testkit::NginxMirror nginx(www, work / "nginx");
        options.bases = {nginx.url("/o/")};
        auto build = testkit::ForgedBuild::make(options);
        std::vector<std::string> segmentNames;
        std::int64_t total = 0;
        for (std::size_t i = 0; i < build.segmentObjects.size(); ++i) {
            auto name = build.delivery.get()["segments"][i]["name"].get<std::string>();
            writeFile(www / "o" / name, build.segmentObjects[i]);
            segmentNames.push_back(name);
            total += static_cast<std::int64_t>(build.segmentObjects[i].size());
        }
        // The mirror's files reach the disk before any timing starts: every
        // line below that flushes the file system would otherwise pay for
        // them, and the first one more than the others.
        ::sync();
        // And a line's worth of page cache is written and let go, so the
        // first line, like the others, writes into pages let go before it.
        for (std::size_t i = 0; i < build.segmentObjects.size(); ++i)
            writeFile(work / "warm" / segmentNames[i], build.segmentObjects[i]);
        ::sync();
        drop(work / "warm");
        double engineRate = 0, fillRate = 0, curlRate = 0, curlSyncedRate = 0;
        Json packs = Json::array({build.entryJson()});
        auto catalogue = signer.catalogue(1, packs);

        // The engine, every piece asked for at once.
        {
            fs::path root = work / "engine";
            StreamStore store(root);
            store.saveIndex(catalogue);
            store.install(build.entry(), build.files(), catalogue, signer.publicKey(), true);
            PackStreamConfig config(root, {}, signer.publicKey());
            config.allowLoopbackHTTP = true;
            config.monitorPath = false;
            config.urgentWait = 600;
            config.freeBytes = [] { return std::int64_t{1} << 40; };
            auto engine = PackStream::make(config);
            engine->start();
            std::vector<std::future<PieceAnswer>> answers;
            auto cpu = cpuSeconds(RUSAGE_SELF);
            auto started = Wall::now();
            for (const auto& file : build.delivery.get()["files"]) {
                auto promise = std::make_shared<std::promise<PieceAnswer>>();
                answers.push_back(promise->get_future());
                engine->piece(
                    "rain", "rain-one", file["name"].get<std::string>(),
                    [promise](PieceAnswer answer) { promise->set_value(std::move(answer)); });
            }
            std::int64_t got = 0;
            for (auto& answer : answers)
                got += static_cast<std::int64_t>(answer.get().bytes().size());
            const double answered = std::chrono::duration<double>(Wall::now() - started).count();
            // Answered from memory; done once every piece is durable.
            const std::size_t pieces = build.delivery.get()["files"].size();
            while (engine->cachedDigests().size() < pieces &&
                   Wall::now() - started < std::chrono::minutes(10)) {
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
            double wall = std::chrono::duration<double>(Wall::now() - started).count();
            engineRate = report("engine, urgent pieces", got, wall, cpuSeconds(RUSAGE_SELF) - cpu);
            std::printf("  (every piece answered after %.3f s)\n", answered);
            if (got != total)
                std::printf("  (%lld bytes missing)\n", static_cast<long long>(total - got));
            engine->stop();
            engine.reset();
            answers.clear();
            drop(root);
        }

        // The engine filling the cache in the background: whole segments,
        // `fillLimit` at a time, until every piece is durable.
        {
            fs::path root = work / "engine-fill";
            StreamStore store(root);
            store.saveIndex(catalogue);
            store.install(build.entry(), build.files(), catalogue, signer.publicKey(), true);
            store.saveWanted({"rain"}, {});
            PackStreamConfig config(root, {}, signer.publicKey());
            config.allowLoopbackHTTP = true;
            config.monitorPath = false;
            config.cacheCap = total * 2;
            config.fillLimit = 4;
            config.freeBytes = [] { return std::int64_t{1} << 40; };
            auto engine = PackStream::make(config);
            engine->start();
            const std::size_t pieces = build.delivery.get()["files"].size();
            auto cpu = cpuSeconds(RUSAGE_SELF);
            auto started = Wall::now();
            engine->ensure("rain", false);  // a play: the mode joins the fill set
            while (engine->cachedDigests().size() < pieces &&
                   Wall::now() - started < std::chrono::minutes(10)) {
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
            double wall = std::chrono::duration<double>(Wall::now() - started).count();
            fillRate = report("engine, fill", total, wall, cpuSeconds(RUSAGE_SELF) - cpu);
            engine->stop();
            engine.reset();
            drop(root);
        }

        // The fetch layer alone, whole segments; once committing each piece
        // to the store (synced to disk, as the cache does), once only
        // checking it.
        for (bool commit : {true, false}) {
            const fs::path root = work / (commit ? "segments" : "segments-unstored");
            StreamStore store(root);
            SerialQueue queue("bench.packs.stream");
            auto session = std::make_unique<PackSession>(queue);
            std::promise<void> finished;
            std::size_t next = 0, running = 0, failures = 0;
            std::int64_t got = 0;
            auto cpu = cpuSeconds(RUSAGE_SELF);
            auto started = Wall::now();
            std::function<void()> launch = [&] {
                while (running < 4 && next < segmentNames.size()) {
                    auto index = static_cast<int>(next++);
                    SpanFetch::Order order;
                    order.url = nginx.url("/o/" + segmentNames[static_cast<std::size_t>(index)]);
                    order.segmentBytes = static_cast<std::int64_t>(
                        build.segmentObjects[static_cast<std::size_t>(index)].size());
                    for (const auto& file : build.delivery.get()["files"]) {
                        if (file["segment"] != index) continue;
                        order.pieces.push_back(
                            {file["name"], file["bytes"], file["sha256"], index, file["offset"]});
                    }
                    order.deadlines = {15, 30};
                    order.allowLoopbackHTTP = true;
                    ++running;
                    auto fetch = SpanFetch::make(
                        std::move(order), *session, [](const std::string&) { return false; },
                        [&](const DeliveryPiece& piece, std::string bytes) {
                            if (commit) store.commit(bytes, piece.sha256);
                            got += piece.bytes;
                        },
                        [&](const DeliveryPiece&) { ++failures; },
                        [&](const SpanFetch::Outcome& outcome) {
                            if (!(outcome.ending == FetchEnding::done())) ++failures;
                            --running;
                            launch();
                            if (running == 0 && next == segmentNames.size()) finished.set_value();
                        });
                    fetch->start();
                }
            };
            queue.async(launch);
            finished.get_future().wait();
            double wall = std::chrono::duration<double>(Wall::now() - started).count();
            report(commit ? "segments whole" : "segments, not stored", got, wall,
                   cpuSeconds(RUSAGE_SELF) - cpu);
            if (failures) std::printf("  (%zu failures)\n", failures);
            queue.sync([&] { session.reset(); });
            drop(root);
        }

        // curl, the same objects to disk.
        {
            fs::path out = work / "curl";
            fs::create_directories(out);
            std::vector<std::string> args = {"curl",           "-s", "-S", "--parallel",
                                             "--parallel-max", "4"};
            for (const auto& name : segmentNames) {
                args.push_back("-o");
                args.push_back((out / name).string());
                args.push_back(nginx.url("/o/" + name));
            }
            std::vector<char*> argv;
            for (auto& arg : args) argv.push_back(arg.data());
            argv.push_back(nullptr);
            auto cpu = cpuSeconds(RUSAGE_CHILDREN);
            auto started = Wall::now();
            pid_t pid = -1;
            if (::posix_spawnp(&pid, "curl", nullptr, nullptr, argv.data(), environ) == 0) {
                int status = 0;
                ::waitpid(pid, &status, 0);
                double wall = std::chrono::duration<double>(Wall::now() - started).count();
                std::int64_t got = 0;
                for (const auto& name : segmentNames)
                    got += static_cast<std::int64_t>(fs::file_size(out / name));
                curlRate = report("curl to disk", got, wall, cpuSeconds(RUSAGE_CHILDREN) - cpu);
                ::sync();
                wall = std::chrono::duration<double>(Wall::now() - started).count();
                curlSyncedRate =
                    report("curl, then sync", got, wall, cpuSeconds(RUSAGE_CHILDREN) - cpu);
            }
            drop(out);
        }
        if (curlRate > 0 && curlSyncedRate > 0) {
            std::printf("engine, urgent / curl to disk      %.2fx\n", engineRate / curlRate);
            std::printf("engine, urgent / curl, then sync   %.2fx\n", engineRate / curlSyncedRate);
            std::printf("engine, fill / curl to disk        %.2fx\n", fillRate / curlRate);
            std::printf("engine, fill / curl, then sync     %.2fx\n", fillRate / curlSyncedRate);
        }
    }
    return 0;
}

int main() {
    // Unwinding stops the nginx instance and removes the work folder.
    try {
        return run();
    } catch (const std::exception& error) {
        std::fprintf(stderr, "packs stream bench: %s\n", error.what());
        return 1;
    }
}
