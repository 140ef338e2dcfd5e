/*
 * Reads a forged build's delivery JSON by position: names and digests come from its files, and
 * each named segment is paired with the segment object at the same index, so the two lists must
 * keep the same order.
 */
#include "packs/core/tests/EngineFixture.h"

#include <nlohmann/json.hpp>

namespace tovren::packtest {

std::map<std::string, std::string> EngineFixture::segmentsAt(const testkit::ForgedBuild& b,
                                                             const std::string& path) {
    std::map<std::string, std::string> objects;
    auto files = b.delivery.get()["segments"];
    for (std::size_t i = 0; i < files.size(); ++i) {
        objects[path + files[i]["name"].get<std::string>()] = b.segmentObjects[i];
    }
    return objects;
}

std::string EngineFixture::pieceName(const testkit::ForgedBuild& b, std::size_t i) {
    return b.delivery.get()["files"][i]["name"].get<std::string>();
}

std::string EngineFixture::pieceSha(const testkit::ForgedBuild& b, std::size_t i) {
    return b.delivery.get()["files"][i]["sha256"].get<std::string>();
}

}  // namespace tovren::packtest
