/*
 * Holds a parsed delivery and answers questions about its pieces; the name index is built once in
 * the constructor, so piece() doesn't follow later changes to the public `files`.
 */
#include "packs/core/catalogue/Delivery.h"

namespace tovren {

Delivery::Delivery(std::string build, std::int64_t openingPhrase,
                   std::vector<DeliverySegment> segments, std::vector<DeliveryPiece> files)
    : build(std::move(build)),
      openingPhrase(openingPhrase),
      segments(std::move(segments)),
      files(std::move(files)) {
    // The parameter `files` has been moved from by now, hence the explicit member. Storing
    // positions instead of pointers keeps the index valid in copies of the object. A repeated name
    // ends up at its last position.
    for (std::size_t i = 0; i < this->files.size(); ++i) {
        byName_[this->files[i].name] = i;
    }
}

const DeliveryPiece* Delivery::piece(std::string_view name) const {
    auto found = byName_.find(name);
    return found == byName_.end() ? nullptr : &files[found->second];
}

std::vector<DeliveryPiece> Delivery::pieces(int segment) const {
    std::vector<DeliveryPiece> out;
    for (const auto& p : files) {
        if (p.segment == segment) out.push_back(p);
    }
    return out;
}

std::set<std::string> Delivery::digests() const {
    std::set<std::string> out;
    for (const auto& p : files) out.insert(p.sha256);
    return out;
}

std::int64_t Delivery::totalBytes() const {
    std::int64_t total = 0;
    for (const auto& p : files) total += p.bytes;
    return total;
}

}  // namespace tovren
