/*
 * Compares the messages of placesTakenTwice with the expected ones: clashes come in ascending
 * order of place and takers in the order given, so 70, 20, 70, 20, 70 reports place 20 first.
 */
#include <gtest/gtest.h>

#include "testkit/PlacesTakenTwice.h"

namespace tovren::testkit {
namespace {

TEST(PlacesTakenTwice, NamesEveryTakerOfAPlaceTakenMoreThanOnce) {
    struct Case {
        std::vector<TakenPlace> taken;
        std::vector<std::string> clashes;
    };
    const Case cases[] = {
        {{}, {}},
        {{{10, "audio"}, {60, "sky"}, {110, "calendar"}}, {}},
        {{{60, "sky"}, {10, "audio"}, {60, "greeting"}}, {"place 60: sky and greeting"}},
        {{{70, "a"}, {20, "b"}, {70, "c"}, {20, "d"}, {70, "e"}},
         {"place 20: b and d", "place 70: a, c and e"}},
    };
    for (const Case& c : cases) EXPECT_EQ(placesTakenTwice(c.taken), c.clashes);
}

}  // namespace
}  // namespace tovren::testkit
