// Naming a geocoder result and the permission a location status shows.
#include <gtest/gtest.h>

#include "weather/core/SkyLocation.h"

namespace tovren {
namespace {

// The name is the first of the leading three fields that still has text after cleaning, cut to 80
// characters. The region joins the second field and the country code, leaving out whichever is
// absent and the second field when it equals the name: Monaco in Monaco gives just "MC". Lyon has
// no code, and the country's name does not stand in for it, so its region is empty.
TEST(SkyPlacemark, Naming) {
    using Naming = SkyPlacemark::Naming;
    const std::optional<std::string> none;
    struct Case {
        SkyPlacemark placemark;
        Naming naming;
    };
    const Case cases[] = {
        {{"Paris", "Île-de-France", "France", "FR"}, {"Paris", "Île-de-France, FR"}},
        {{"Monaco", "Monaco", "Monaco", "MC"}, {"Monaco", "MC"}},
        {{none, "Bavaria", "Germany", "DE"}, {"Bavaria", "DE"}},
        {{none, none, "Iceland", "IS"}, {"Iceland", "IS"}},
        {{}, {"Current location", none}},
        {{" Lyon\n", "Lyon ", "France", none}, {"Lyon", none}},  // equal once cleaned
        {{std::string(120, 'x'), none, none, none}, {std::string(80, 'x'), none}},
        {{"\u200b", " ", "\t", none}, {"Current location", none}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.placemark.naming(), c.naming) << c.naming.name;
    }
}

TEST(SkyLocationStatus, Permission) {
    using A = SkyAuthorization;
    // Switched-off services win over the authorization, even an authorized one. The extra
    // parentheses keep the macro from splitting its argument at the comma inside the braces.
    EXPECT_EQ((SkyLocationStatus{false, A::authorized}).permission(), SkyPermission::servicesOff);
    EXPECT_EQ((SkyLocationStatus{true, A::notDetermined}).permission(), SkyPermission::notAsked);
    EXPECT_EQ((SkyLocationStatus{true, A::denied}).permission(), SkyPermission::denied);
    EXPECT_EQ((SkyLocationStatus{true, A::restricted}).permission(), SkyPermission::restricted);
    EXPECT_EQ((SkyLocationStatus{true, A::authorized}).permission(), SkyPermission::granted);
}

}  // namespace
}  // namespace tovren
