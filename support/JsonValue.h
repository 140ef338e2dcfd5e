#pragma once
// One JSON value kept inside a record whose header names JSON through
// <nlohmann/json_fwd.hpp> alone (a member needs the whole type; a holder of
// it does not). It copies, moves and compares as the value it holds, and
// reads as that value wherever a Json reference is wanted; get() is for
// calling the value's own members. A new or moved-from holder holds null.
#include <memory>

#include "support/Json.h"

namespace tovren {

class JsonValue {
public:
    JsonValue() noexcept;
    JsonValue(const Json& value);
    JsonValue(Json&& value);
    JsonValue(const JsonValue& other);
    JsonValue(JsonValue&& other) noexcept;
    JsonValue& operator=(const JsonValue& other);
    JsonValue& operator=(JsonValue&& other) noexcept;
    ~JsonValue();

    const Json& get() const;
    Json& get();
    operator const Json&() const { return get(); }
    operator Json&() { return get(); }

    friend bool operator==(const JsonValue& a, const JsonValue& b);
    friend bool operator==(const JsonValue& a, const Json& b);

private:
    // Empty until first written: null is shared, and a move leaves the
    // source holding null without allocating.
    std::unique_ptr<Json> value_;
};

}  // namespace tovren
