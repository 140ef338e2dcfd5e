#pragma once
// What `tovren --help` and `tovren --version` print on standard output: the
// options the manual page lists, and the version of this build.
#include <string>

namespace tovren::CommandLineHelp {

std::string options();
// "tovren" and the version, on one line.
std::string version();

}  // namespace tovren::CommandLineHelp
