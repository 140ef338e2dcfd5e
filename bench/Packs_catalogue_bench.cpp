// Sound packs: verifying a signed catalogue of 200 packs, and checking the
// piece digests of a 1 GiB build read from disk, next to sha256sum over the
// same files (the yardstick for the digest rate).
//
// TOVREN_PACKS_BENCH_MIB sets the build's size (default 1024); the pieces are
// written once under TMPDIR and removed at exit.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "packs/core/catalogue/PackArchive.h"
#include "packs/core/catalogue/StreamIndexV2.h"
#include "packs/testkit/PackForge.h"

namespace {

namespace fs = std::filesystem;
using namespace tovren;

// Keeps the signer beside the text it signed, because the text is verified against this same
// signer's public key.
struct Catalogue {
    testkit::PackSigner signer;
    std::string text;

    // Forges 200 entries with distinct names, from mode-000 with id mode-000-pack to mode-199 with
    // id mode-199-pack. Only each build's entry is kept, so one segment and 16-byte pieces keep
    // the forging small.
    Catalogue() {
        Json packs = Json::array();
        for (int i = 0; i < 200; ++i) {
            char mode[16];
            std::snprintf(mode, sizeof mode, "mode-%03d", i);
            testkit::ForgeOptions options;
            options.mode = mode;
            options.id = std::string(mode) + "-pack";
            options.segments = 1;
            options.pieceBytes = 16;
            options.bases = {"https://packs.tovren.app/o/",
                             "https://objects.githubusercontent.com/a/",
                             "https://release-assets.githubusercontent.com/b/"};
            packs.push_back(testkit::ForgedBuild::make(options).entryJson());
        }
        text = signer.catalogue(1, packs);
    }
};

// Built on the first call and shared afterwards, so repeated runs of the benchmark function don't
// forge and sign again.
const Catalogue& catalogue() {
    static const Catalogue made;
    return made;
}

void verifyCatalogue(benchmark::State& state) {
    const Catalogue& c = catalogue();
    for (auto _ : state) {
        auto index = StreamIndexV2::verified(c.text, c.signer.publicKey(), false);
        // The 200 must match the loop in Catalogue's constructor.
        if (!index || index->entries.size() != 200) {
            state.SkipWithError("the catalogue did not verify with 200 entries");
            return;
        }
        benchmark::DoNotOptimize(index);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(c.text.size()));
    state.counters["catalogue_bytes"] = static_cast<double>(c.text.size());
}
BENCHMARK(verifyCatalogue)->Unit(benchmark::kMicrosecond);

// The pieces of a large build on disk: 8 MiB each, as the delivery file
// allows at most.
struct BuildOnDisk {
    fs::path folder;
    std::vector<std::pair<fs::path, std::string>> pieces;  // file, digest
    std::int64_t bytes = 0;

    // Writes whole pieces until the requested size is reached, so the size rounds up: 1024 gives
    // 128 pieces, 20 gives 3 pieces or 24 MiB. Text that doesn't start with a number counts as 0
    // and gives no pieces.
    BuildOnDisk() {
        std::int64_t mib = 1024;
        if (const char* text = std::getenv("TOVREN_PACKS_BENCH_MIB")) mib = std::atoll(text);
        std::string pattern = (fs::temp_directory_path() / "tovren-packs-bench-XXXXXX").string();
        // mkdtemp replaces the X's inside the string itself, so pattern holds the real folder name
        // afterwards.
        if (::mkdtemp(pattern.data()) == nullptr) std::abort();
        folder = pattern;
        const std::int64_t pieceBytes = 8 * 1024 * 1024;
        for (std::int64_t written = 0, i = 0; written < mib * 1024 * 1024; ++i) {
            const std::string data =
                testkit::fillerBytes(pieceBytes, static_cast<std::uint32_t>(i + 1));
            // The file is named by its digest, which stem() gives back below. Pieces with equal
            // content would share one file, hence a different number for each piece.
            const fs::path file = folder / (StreamIndexV2::sha256(data) + ".opus");
            std::ofstream(file, std::ios::binary) << data;
            pieces.emplace_back(file, file.stem().string());
            written += pieceBytes;
            // Counts what was written, not what was asked for; both digest benchmarks take their
            // rate from it.
            bytes += pieceBytes;
        }
    }
    ~BuildOnDisk() {
        std::error_code ignored;
        fs::remove_all(folder, ignored);
    }
};

// The pieces are written only when a digest benchmark first asks for them, and the static's
// destructor removes them at normal exit.
const BuildOnDisk& build() {
    static const BuildOnDisk made;
    return made;
}

void checkPieceDigests(benchmark::State& state) {
    const BuildOnDisk& b = build();
    for (auto _ : state) {
        for (const auto& [file, digest] : b.pieces) {
            if (PackArchive::sha256Hex(file) != digest) {
                state.SkipWithError("a piece does not hold its digest");
                return;
            }
        }
    }
    state.SetBytesProcessed(state.iterations() * b.bytes);
}
// Wall time, to compare with the manually timed sha256sum run.
BENCHMARK(checkPieceDigests)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// sha256sum over the same files, timed from outside.
void sha256sumSameBytes(benchmark::State& state) {
    const BuildOnDisk& b = build();
    // One process gets every file, and the command is put together before timing starts.
    std::string command = "sha256sum";
    for (const auto& [file, digest] : b.pieces) command += " '" + file.string() + "'";
    command += " > /dev/null";
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        if (std::system(command.c_str()) != 0) {
            state.SkipWithError("sha256sum failed");
            return;
        }
        // The work happens in a child process, so its wall time is handed over by hand; it
        // includes starting the shell and sha256sum.
        state.SetIterationTime(
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    state.SetBytesProcessed(state.iterations() * b.bytes);
}
BENCHMARK(sha256sumSameBytes)->Unit(benchmark::kMillisecond)->Iterations(3)->UseManualTime();

}  // namespace
