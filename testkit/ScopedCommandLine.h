#pragma once
// The process's recorded command line replaced for the life of an object.
#include <string>
#include <vector>

namespace tovren::testkit {

class ScopedCommandLine {
public:
    explicit ScopedCommandLine(std::vector<std::string> arguments);
    ~ScopedCommandLine();
    ScopedCommandLine(const ScopedCommandLine&) = delete;
    ScopedCommandLine& operator=(const ScopedCommandLine&) = delete;

private:
    std::vector<std::string> old_;
};

}  // namespace tovren::testkit
