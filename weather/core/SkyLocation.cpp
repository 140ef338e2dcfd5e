/*
 * Turns what the location service and the geocoder report into one permission, fixed failure
 * messages and a place's display lines.
 */
#include "weather/core/SkyLocation.h"

#include "weather/core/SkyHelpers.h"

namespace tovren {

SkyPermission SkyLocationStatus::permission() const {
    // The service switch is tested first, so an authorized application still reports servicesOff
    // while the service is off.
    if (!servicesEnabled) return SkyPermission::servicesOff;
    switch (authorization) {
        case SkyAuthorization::notDetermined:
            return SkyPermission::notAsked;
        case SkyAuthorization::denied:
            return SkyPermission::denied;
        case SkyAuthorization::restricted:
            return SkyPermission::restricted;
        case SkyAuthorization::authorized:
            return SkyPermission::granted;
    }
    return SkyPermission::notAsked;
}

SkyLocationFailure::SkyLocationFailure(Kind kind)
    : std::runtime_error(kind == Kind::denied ? "location denied" : "location unavailable"),
      kind_(kind) {}

SkyGeocodeFailure::SkyGeocodeFailure(Kind kind)
    : std::runtime_error(kind == Kind::notFound ? "place not found" : "geocoder offline"),
      kind_(kind) {}

SkyPlacemark::Naming SkyPlacemark::naming() const {
    constexpr std::size_t limit = 80;
    const auto l = SkyText::plain(locality, limit);
    const auto a = SkyText::plain(administrativeArea, limit);
    const auto c = SkyText::plain(country, limit);
    const auto i = SkyText::plain(isoCountryCode, limit);
    Naming naming;
    // Each part is absent when plain gives nothing for it, and the next one then takes over.
    naming.name = l ? *l : a ? *a : c ? *c : "Current location";
    std::string region;
    // The area is added only beside a different locality: Lyon in Rhone with code FR gives "Rhone,
    // FR", while Paris in Paris gives "FR". Without a locality the area may already be the name,
    // so only the code is left.
    if (l && a && *a != *l) region = *a;
    if (i) region += (region.empty() ? "" : ", ") + *i;
    // The joined text passes through the same limit as its parts; an empty one becomes no region.
    naming.region = SkyText::plain(region.empty() ? std::nullopt : std::optional(region), limit);
    return naming;
}

}  // namespace tovren
