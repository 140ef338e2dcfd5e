/*
 * Turns a bundled folder into memory in one pass: the signed index is read and verified first, and
 * only its entries decide which build folders are opened. A failure of the index ends the load
 * with nothing, while a failing build or opening piece drops just itself. Builds are appended in
 * index order.
 */
#include "packs/core/catalogue/BundledPacks.h"

#include "packs/core/catalogue/DeliveryCheck.h"
#include "packs/core/catalogue/StoreFiles.h"
#include "packs/core/catalogue/StreamIndexV2.h"
#include "packs/core/catalogue/StreamStore.h"
#include "support/AtomicFile.h"

namespace tovren::BundledPacks {

namespace fs = std::filesystem;

std::optional<Contents> load(const std::optional<fs::path>& folder, const Bytes& publicKey,
                             bool allowLoopbackHTTP) {
    if (!folder) return std::nullopt;
    FileRead indexFile = readWholeFile(*folder / "index.json");
    if (indexFile.status != FileRead::Status::ok) return std::nullopt;
    auto index = StreamIndexV2::verified(std::move(indexFile.bytes), publicKey, allowLoopbackHTTP);
    if (!index) return std::nullopt;

    Contents contents;
    contents.index = std::move(*index);
    for (const StreamEntry& entry : contents.index.entries) {
        const fs::path buildFolder = *folder / entry.mode / entry.id / entry.release;
        // The same file checks as an installed build, without a catalogue copy.
        auto build = StreamStore::readBuild(buildFolder, entry, true);
        if (!build) continue;
        for (const DeliveryPiece& piece : build->delivery.pieces(0)) {
            const fs::path file = buildFolder / "opening" / (piece.sha256 + ".opus");
            // The length must match the delivery's figure before the path is recorded. When two
            // builds share a digest they share one key, and the later entry's path replaces the
            // earlier one.
            auto bytes = StoreFiles::size(file);
            if (bytes && *bytes == piece.bytes) contents.pieces[piece.sha256] = file;
        }
        contents.builds.push_back(std::move(*build));
    }
    return contents;
}

}  // namespace tovren::BundledPacks
