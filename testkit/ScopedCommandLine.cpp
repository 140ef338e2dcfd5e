/*
 * Saves CommandLine's arguments, sets the test's, and puts the saved ones back on destruction;
 * nested objects must end innermost first.
 */
#include "testkit/ScopedCommandLine.h"

#include "support/Environment.h"

namespace tovren::testkit {

ScopedCommandLine::ScopedCommandLine(std::vector<std::string> arguments)
    : old_(CommandLine::arguments()) {
    CommandLine::set(std::move(arguments));
}

ScopedCommandLine::~ScopedCommandLine() { CommandLine::set(old_); }

}  // namespace tovren::testkit
