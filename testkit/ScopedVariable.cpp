/*
 * Changes one environment variable on construction and puts its earlier state, including being
 * unset, back on destruction.
 */
#include "testkit/ScopedVariable.h"

#include <cstdlib>

#include "support/Environment.h"

namespace tovren::testkit {

namespace {

void put(const std::string& name, const std::optional<std::string>& value) {
    if (value)
        ::setenv(name.c_str(), value->c_str(), 1);
    else
        ::unsetenv(name.c_str());
}

}  // namespace

// old_ is read through name_, which is declared first, before the body changes the variable.
ScopedVariable::ScopedVariable(std::string name, const std::optional<std::string>& value)
    : name_(std::move(name)), old_(environmentValue(name_.c_str())) {
    put(name_, value);
}

ScopedVariable::~ScopedVariable() { put(name_, old_); }

}  // namespace tovren::testkit
