#pragma once
// Reading "delivery.json" and checking it against its catalogue entry, the
// manifest and the phrase graph before a build is installed, read back or
// loaded from the bundle. Every failure throws DeliveryError with a short
// fixed text; nothing partial is ever returned.
#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "packs/core/catalogue/Delivery.h"
#include "packs/core/catalogue/StreamIndex.h"

namespace tovren::DeliveryCheck {

inline constexpr std::int64_t pieceBytesMax = 8'388'608;
inline constexpr std::int64_t segmentBytesMax = 16'777'216;
inline constexpr std::int64_t openingBytesMax = 3'145'728;

// Throws DeliveryError::shape.
Delivery parse(std::string_view deliveryJson);

// Throws DeliveryError::consistency; the checks run in a fixed order and the
// first failure wins.
void check(const Delivery& delivery, const StreamEntry& entry, std::string_view manifestJson,
           std::string_view graphJson);

// The piece files that the opening phrase sounds. Throws
// DeliveryError::consistency.
std::set<std::string> openingPieces(std::int64_t phrase, const nlohmann::json& manifest,
                                    std::string_view graphJson);

}  // namespace tovren::DeliveryCheck
