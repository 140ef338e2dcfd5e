#include "support/TimeZones.h"

#include <memory>

#include <unicode/timezone.h>
#include <unicode/unistr.h>

namespace tovren {

bool isKnownTimeZone(std::string_view identifier) {
    if (identifier.empty()) return false;
    const icu::UnicodeString id = icu::UnicodeString::fromUTF8(
        icu::StringPiece(identifier.data(), static_cast<int32_t>(identifier.size())));
    icu::UnicodeString canonical;
    UBool isSystemId = false;
    UErrorCode status = U_ZERO_ERROR;
    icu::TimeZone::getCanonicalID(id, canonical, isSystemId, status);
    if (U_FAILURE(status) || !isSystemId) return false;
    // Round-trip to make sure the text was exactly what ICU read (no lossy
    // conversion of invalid UTF-8).
    std::string back;
    id.toUTF8String(back);
    return back == identifier;
}

std::string currentTimeZoneId() {
    // detectHostTimeZone looks at TZ and /etc/localtime each time, unlike the
    // cached default zone.
    std::unique_ptr<icu::TimeZone> zone(icu::TimeZone::detectHostTimeZone());
    if (!zone) return "UTC";
    icu::UnicodeString id;
    zone->getID(id);
    std::string out;
    id.toUTF8String(out);
    if (out.empty() || out == "Etc/Unknown") return "UTC";
    return out;
}

}  // namespace tovren
