// The weather's page bridge, handed to the shell by the build (tovren_register
// in this folder's build file).
#include <span>

#include "guards/PageBridgeRow.h"
#include "weather/desktop/SkyLaunch.h"

namespace tovren {
namespace {

constexpr PageBridgeRow skyRows[] = {
    {.place = 60,
     .slot = "sky",
     .name = "tovrenSky",
     .replies = true,
     .refusal = "invalid",
     .make = SkyLaunch::makePageBridge},
};

}  // namespace

std::span<const PageBridgeRow> weatherBridgeRows() { return skyRows; }

}  // namespace tovren
