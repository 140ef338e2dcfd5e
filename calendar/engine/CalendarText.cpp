/*
 * Compares texts under canonical equivalence; the optional and list forms reduce to the
 * string_view one.
 */
#include "calendar/engine/CalendarText.h"

#include "support/Text.h"

namespace tovren::calendartext {

bool equal(std::string_view a, std::string_view b) {
    // Equal bytes are always equivalent; only differing texts need ICU.
    return a == b || text::canonicallyEqual(a, b);
}

// Without this overload a std::string would convert equally well to string_view and to optional,
// making the call ambiguous.
bool equal(const std::string& a, const std::string& b) {
    return equal(std::string_view(a), std::string_view(b));
}

bool equal(const std::optional<std::string>& a, const std::optional<std::string>& b) {
    // Two absent texts are equal; an absent one never equals a present one.
    if (!a || !b) return !a && !b;
    return equal(*a, *b);
}

bool equal(const std::vector<std::string>& a, const std::vector<std::string>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (!equal(a[i], b[i])) return false;
    }
    return true;
}

}  // namespace tovren::calendartext
