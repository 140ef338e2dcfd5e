#pragma once
// An environment variable set or removed for the life of an object.
#include <optional>
#include <string>

namespace tovren::testkit {

// Sets `name` to `value` (or, with nullopt, unsets it) and restores the value
// it had before when destroyed.
class ScopedVariable {
public:
    ScopedVariable(std::string name, const std::optional<std::string>& value);
    ~ScopedVariable();
    ScopedVariable(const ScopedVariable&) = delete;
    ScopedVariable& operator=(const ScopedVariable&) = delete;

private:
    std::string name_;
    std::optional<std::string> old_;
};

}  // namespace tovren::testkit
