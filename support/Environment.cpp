/*
 * Gives access to environment variables and to a stored copy of the command line, and parses port
 * numbers. Both set overloads end in the same locked assignment to one process-wide vector, which
 * arguments and contains then read without the lock, so recording must come before reading.
 */
#include "support/Environment.h"
#include "support/Ascii.h"

#include <cstdlib>
#include <mutex>

extern char** environ;

namespace tovren {

namespace {

// Written once at start-up (or by a test before the code under test runs) and
// read afterwards; the mutex only keeps two writers apart.
std::mutex commandLineMutex;
std::vector<std::string>& commandLineStorage() {
    static std::vector<std::string> arguments;
    return arguments;
}

}  // namespace

std::optional<std::string> environmentValue(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr) {
        return std::nullopt;
    }
    return std::string(value);
}

std::vector<std::pair<std::string, std::string>> environmentPairs() {
    std::vector<std::pair<std::string, std::string>> pairs;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        std::string_view text(*entry);
        // Splits at the first "=", so a value may contain more of them: "A=b=c" gives "A" and
        // "b=c".
        auto equals = text.find('=');
        if (equals == std::string_view::npos) {
            continue;  // not a name=value entry
        }
        pairs.emplace_back(std::string(text.substr(0, equals)),
                           std::string(text.substr(equals + 1)));
    }
    return pairs;
}

void CommandLine::set(std::vector<std::string> arguments) {
    std::lock_guard lock(commandLineMutex);
    commandLineStorage() = std::move(arguments);
}

void CommandLine::set(int argc, char** argv) {
    std::vector<std::string> arguments;
    for (int i = 0; i < argc && argv != nullptr && argv[i] != nullptr; ++i) {
        arguments.emplace_back(argv[i]);
    }
    set(std::move(arguments));
}

// Hands out a reference to the stored vector itself, so a later set changes what the holder sees
// and invalidates references to its elements.
const std::vector<std::string>& CommandLine::arguments() { return commandLineStorage(); }

bool CommandLine::contains(std::string_view flag) {
    for (const auto& argument : arguments()) {
        if (argument == flag) {
            return true;
        }
    }
    return false;
}

std::optional<unsigned short> parsePort(std::string_view text) {
    // Only one sign is removed; a second one fails the digit check below.
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
    }
    if (text.empty()) {
        return std::nullopt;
    }
    unsigned value = 0;
    for (char c : text) {
        if (!ascii::isDigit(c)) {
            return std::nullopt;
        }
        value = value * 10 + static_cast<unsigned>(c - '0');
        // Testing after each digit keeps the value at 65535 or less before the next
        // multiplication, so long input cannot overflow. Leading zeros pass: "0080" gives 80.
        if (value > 65535) {
            return std::nullopt;
        }
    }
    if (value == 0) {
        return std::nullopt;
    }
    return static_cast<unsigned short>(value);
}

}  // namespace tovren
