/*
 * Checks the link parser and the mapping between kinds and their raw text, using plain values and
 * no fixture. One table pairs each input with the link it must give, or with nullopt when it must
 * be refused, and a single loop sends every row through parse. The second test goes from kind to
 * text and back.
 */
#include <gtest/gtest.h>

#include "partners/core/PartnerDeepLink.h"

namespace tovren {
namespace {

using Kind = PartnerDeepLink::Kind;

struct Case {
    const char* url;
    std::optional<PartnerDeepLink> expected;
};

TEST(PartnerDeepLink, ReadsOnlyWellFormedLinksOfBothKinds) {
    const Case cases[] = {
        {"tovren://s/s_ABCDEFGHJKLMNPQR", PartnerDeepLink{Kind::session, "s_ABCDEFGHJKLMNPQR"}},
        {"tovren://s/s_STUVWXYZ23456789", PartnerDeepLink{Kind::session, "s_STUVWXYZ23456789"}},
        {"tovren://i/p_ABCD2345", PartnerDeepLink{Kind::personal, "p_ABCD2345"}},
        // Code lengths at their limits: 15 and 17 after "s_", 7 and 9 after "p_".
        {"tovren://s/s_ABCDEFGHJKLMNPQ", std::nullopt},
        {"tovren://s/s_ABCDEFGHJKLMNPQRS", std::nullopt},
        {"tovren://i/p_ABCD234", std::nullopt},
        {"tovren://i/p_ABCD23456", std::nullopt},
        // The prefix must match the host.
        {"tovren://i/s_ABCDEFGH", std::nullopt},
        {"tovren://s/p_ABCDEFGHJKLMNPQR", std::nullopt},
        {"tovren://i/x_ABCD2345", std::nullopt},
        // Characters outside the alphabet.
        {"tovren://i/p_ABCd2345", std::nullopt},
        {"tovren://i/p_ABCI2345", std::nullopt},
        {"tovren://i/p_ABCO2345", std::nullopt},
        {"tovren://i/p_ABC02345", std::nullopt},
        {"tovren://i/p_ABC12345", std::nullopt},
        {"tovren://i/p_ABC-2345", std::nullopt},
        // Wrong scheme or host, case included.
        {"TOVREN://i/p_ABCD2345", std::nullopt},
        {"Tovren://i/p_ABCD2345", std::nullopt},
        {"https://i/p_ABCD2345", std::nullopt},
        {"tovren://I/p_ABCD2345", std::nullopt},
        {"tovren://x/p_ABCD2345", std::nullopt},
        {"tovren:i/p_ABCD2345", std::nullopt},
        {"tovren://trelmar?link=abc", std::nullopt},
        // Extra parts.
        {"tovren://i:80/p_ABCD2345", std::nullopt},
        {"tovren://user@i/p_ABCD2345", std::nullopt},
        {"tovren://user:pw@i/p_ABCD2345", std::nullopt},
        {"tovren://i/p_ABCD2345?", std::nullopt},
        {"tovren://i/p_ABCD2345?a=b", std::nullopt},
        {"tovren://i/p_ABCD2345#", std::nullopt},
        {"tovren://i/p_ABCD2345#top", std::nullopt},
        {"tovren://i/p_ABCD2345/", std::nullopt},
        {"tovren://i/x/p_ABCD2345", std::nullopt},
        {"tovren://i/", std::nullopt},
        {"tovren://i", std::nullopt},
        // Percent-encoding, even of characters that would be allowed.
        {"tovren://i/p_ABCD234%35", std::nullopt},
        {"tovren://i/p%5FABCD2345", std::nullopt},
        {"tovren://i/%70_ABCD2345", std::nullopt},
        {"", std::nullopt},
        {"not a url", std::nullopt},
    };
    for (const auto& c : cases) {
        // EXPECT rather than ASSERT lets later rows run after a failure, and the streamed URL
        // names the row that failed.
        EXPECT_EQ(PartnerDeepLink::parse(c.url), c.expected) << c.url;
    }
}

TEST(PartnerDeepLink, KindsHaveTheirRawValues) {
    EXPECT_EQ(PartnerDeepLink::rawValue(Kind::session), "session");
    EXPECT_EQ(PartnerDeepLink::rawValue(Kind::personal), "personal");
    EXPECT_EQ(PartnerDeepLink::kindFromRawValue("session"), Kind::session);
    EXPECT_EQ(PartnerDeepLink::kindFromRawValue("personal"), Kind::personal);
    // The lookup is case-sensitive, and an unknown text gives nullopt instead of falling back to a
    // kind.
    EXPECT_EQ(PartnerDeepLink::kindFromRawValue("Session"), std::nullopt);
}

}  // namespace
}  // namespace tovren
