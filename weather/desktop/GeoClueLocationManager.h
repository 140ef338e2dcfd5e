#pragma once
// The system's location manager on Linux: GeoClue2 over D-Bus. The
// permission is decided by GeoClue's agent when a location is asked for, so
// the status is "authorized" until GeoClue has refused this application.
#include <memory>

#include "weather/desktop/DeviceLocation.h"

namespace tovren {

// A new manager; on the main queue.
std::unique_ptr<SkyLocationManaging> makeGeoClueLocationManager();
// Whether GeoClue can be reached on the system bus (running or activatable).
// Blocks on the bus; call it off the main queue.
bool geoClueAvailable();

}  // namespace tovren
