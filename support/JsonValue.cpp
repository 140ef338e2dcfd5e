/*
 * Holds a JSON value behind a pointer, deep-copying it on copy and letting an empty pointer read
 * as null through get().
 */
#include "support/JsonValue.h"

#include <nlohmann/json.hpp>

namespace tovren {

namespace {

const Json& sharedNull() {
    // Built on first use, so static initialisers can already read it.
    static const Json null;
    return null;
}

}  // namespace

JsonValue::JsonValue() noexcept = default;
JsonValue::JsonValue(const Json& value) : value_(std::make_unique<Json>(value)) {}
JsonValue::JsonValue(Json&& value) : value_(std::make_unique<Json>(std::move(value))) {}
JsonValue::JsonValue(const JsonValue& other)
    : value_(other.value_ ? std::make_unique<Json>(*other.value_) : nullptr) {}
JsonValue::JsonValue(JsonValue&& other) noexcept = default;
JsonValue::~JsonValue() = default;

JsonValue& JsonValue::operator=(const JsonValue& other) {
    if (this != &other) value_ = other.value_ ? std::make_unique<Json>(*other.value_) : nullptr;
    return *this;
}

JsonValue& JsonValue::operator=(JsonValue&& other) noexcept {
    value_ = std::move(other.value_);
    return *this;
}

const Json& JsonValue::get() const { return value_ ? *value_ : sharedNull(); }

// Allocates even for a mere read, because the caller may write through the reference and must not
// reach the shared null.
Json& JsonValue::get() {
    if (!value_) value_ = std::make_unique<Json>();
    return *value_;
}

// An empty holder equals one holding an allocated null.
bool operator==(const JsonValue& a, const JsonValue& b) { return a.get() == b.get(); }
bool operator==(const JsonValue& a, const Json& b) { return a.get() == b; }

}  // namespace tovren
