/*
 * Tests a holder that owns one Json and behaves like a plain value. Copies are changed on one side
 * and checked on the other, so shared storage would be noticed in either direction. After a move
 * the source must read as null and accept new writes. The helpers read and write take plain Json
 * references, which makes the tests use the holder's implicit conversions.
 */
#include "support/JsonValue.h"

#include <nlohmann/json.hpp>
#include <utility>

#include <gtest/gtest.h>

namespace tovren {
namespace {

const Json& read(const Json& value) { return value; }
// On a null value the subscript creates an object first, so this also works on empty and
// moved-from holders.
void write(Json& value) { value["written"] = true; }

TEST(JsonValue, CopiesOwnTheirValue) {
    const Json original{{"tags", {"a", "b"}}, {"n", 1}};
    JsonValue first = original;
    JsonValue copied(first);
    copied.get()["n"] = 2;
    copied.get()["tags"].push_back("c");
    EXPECT_EQ(first.get(), original);
    EXPECT_EQ(copied.get()["tags"].size(), 3u);

    JsonValue assigned;
    assigned = first;
    write(assigned);
    EXPECT_EQ(first.get(), original);
    EXPECT_TRUE(assigned.get().value("written", false));

    // Writing through the source after the copy leaves the copy alone too.
    write(first);
    EXPECT_FALSE(copied.get().contains("written"));

    // The reference makes this a self-assignment; a holder that released its value before copying
    // would lose it here.
    JsonValue& self = assigned;
    assigned = self;
    EXPECT_EQ(assigned.get().value("n", 0), 1);
    EXPECT_TRUE(assigned.get().value("written", false));
}

TEST(JsonValue, MovedFromHoldsNullAndStaysUsable) {
    JsonValue source = Json{{"n", 1}};
    JsonValue moved(std::move(source));
    EXPECT_EQ(moved.get(), (Json{{"n", 1}}));
    // NOLINTNEXTLINE(bugprone-use-after-move): the moved-from state is the point.
    EXPECT_TRUE(std::as_const(source).get().is_null());
    // The const and the non-const get are checked separately, since both must cope with the
    // moved-from state.
    EXPECT_TRUE(source.get().is_null());

    JsonValue target = Json::array({1});
    target = std::move(moved);
    EXPECT_EQ(target.get(), (Json{{"n", 1}}));
    // NOLINTNEXTLINE(bugprone-use-after-move)
    EXPECT_TRUE(std::as_const(moved).get().is_null());
    write(moved);
    EXPECT_EQ(moved.get(), (Json{{"written", true}}));
    EXPECT_EQ(target.get(), (Json{{"n", 1}}));

    // A copy of an empty holder is a second, independent null.
    const JsonValue empty;
    JsonValue copyOfEmpty = empty;
    write(copyOfEmpty);
    EXPECT_TRUE(empty.get().is_null());
    JsonValue overwritten = Json(1);
    overwritten = empty;
    EXPECT_TRUE(overwritten.get().is_null());
}

TEST(JsonValue, ReadsAsItsValueAndComparesByIt) {
    const JsonValue held = Json{{"a", 1}};
    // Equal addresses show that the conversion hands out the held value itself and not a temporary
    // copy.
    EXPECT_EQ(&read(held), &held.get());
    EXPECT_EQ(read(held), (Json{{"a", 1}}));

    struct Case {
        Json left;
        Json right;
        bool equal;
    };
    // The rows are compared holder to holder and with a plain Json on either side, and the three
    // answers must agree.
    const Case cases[] = {
        {Json{{"a", 1}}, Json{{"a", 1}}, true},
        {Json{{"a", 1}}, Json{{"a", 2}}, false},
        {Json(1), Json(1.0), true},  // as nlohmann compares numbers
        {Json(), Json::object(), false},
        {Json::array(), Json::object(), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.left.dump() + " vs " + c.right.dump());
        EXPECT_EQ(JsonValue(c.left) == JsonValue(c.right), c.equal);
        EXPECT_EQ(JsonValue(c.left) == c.right, c.equal);
        EXPECT_EQ(c.right == JsonValue(c.left), c.equal);
    }
    EXPECT_TRUE(JsonValue() == Json());
    EXPECT_TRUE(JsonValue() == JsonValue(Json()));
    EXPECT_FALSE(JsonValue() == Json::object());
}

}  // namespace
}  // namespace tovren
