#pragma once
// Process environment and command line.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovren {

// The variable's value, nullopt when unset (an empty value is returned as "").
std::optional<std::string> environmentValue(const char* name);
// The whole environment as name/value pairs.
std::vector<std::pair<std::string, std::string>> environmentPairs();

// The process's command line, argv[0] first. Start-up records it once;
// tests may replace it.
class CommandLine {
public:
    static void set(std::vector<std::string> arguments);
    static void set(int argc, char** argv);
    static const std::vector<std::string>& arguments();
    // True when some argument equals `flag` exactly.
    static bool contains(std::string_view flag);
};

// Parses a whole text as a decimal unsigned 16-bit number other than 0, with
// an optional leading "+" and nothing else; nullopt otherwise. Used for the
// port variables.
std::optional<unsigned short> parsePort(std::string_view text);

}  // namespace tovren
