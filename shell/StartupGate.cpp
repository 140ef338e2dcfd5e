/*
 * Each check returns nullopt to let the launch go on, or a StartupRefusal holding the text and
 * exit status; nothing here prints or exits, which is left to the caller. runTovren calls
 * checkOptions, then checkFlags, and checkTestRun just for isolated runs. Within a check the first
 * failed condition decides the message.
 */
#include "shell/StartupGate.h"

#include <algorithm>
#include <system_error>

namespace tovren::StartupGate {
namespace {

StartupRefusal refused(std::string text) { return {std::move(text), refusedStatus}; }

const std::string kIsolationRefused = "Tovren QA isolation refused: ";

}  // namespace

// Control bytes become '?', so an argument holding a newline between a and b is reported as a?b.
// The unsigned cast keeps bytes from 0x80 up out of the below-0x20 range, leaving UTF-8 text
// intact.
std::optional<StartupRefusal> checkOptions(const std::vector<std::string>& arguments) {
    auto unknown = LaunchFlags::unknownOption(arguments);
    if (!unknown) return std::nullopt;
    // One line, whatever the argument holds.
    std::replace_if(
        unknown->begin(), unknown->end(),
        [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }, '?');
    return StartupRefusal{
        "tovren: unknown option '" + *unknown + "'; 'tovren --help' lists the options",
        unknownOptionStatus};
}

std::optional<StartupRefusal> checkFlags(const LaunchFlags& flags, const BundleInfo& info) {
    if (info.isTrue("TovrenQAOnly") && !flags.isolated && !flags.skySelfcheck) {
        return refused("Tovren QA copy requires --qa-isolated");
    }
    if (flags.agentd && !flags.isolated) return refused("Tovren QA agentd requires --qa-isolated");
    // MCP needs both flags: isolated without agentd is refused here, while agentd without isolated
    // was already refused above.
    if (flags.mcp && !(flags.isolated && flags.agentd)) {
        return refused("Tovren QA MCP requires --qa-isolated and --qa-agentd");
    }
    if (flags.health && !flags.isolated) return refused("Tovren QA health requires --qa-isolated");
    if (flags.calendar && !flags.isolated)
        return refused("Tovren QA calendar requires --qa-isolated");
    if (flags.weatherOffline && !flags.isolated) {
        return refused("Tovren QA weather failure requires --qa-isolated");
    }
    if (flags.resume && !flags.isolated) return refused("Tovren QA resume requires --qa-isolated");
    // The bundle key counts like the flag, because runTovren starts the calendar self-check on
    // either.
    if (flags.isolated &&
        (flags.skySelfcheck || flags.calendarSelfcheck || info.isTrue("TovrenCalendarSelfcheck"))) {
        return refused(kIsolationRefused + "selfcheck modes cannot be combined");
    }
    return std::nullopt;
}

std::optional<StartupRefusal> checkTestRun(const LaunchFlags& flags,
                                           const QAIsolation::Environment& environment,
                                           const std::filesystem::path& temporaryDirectory) {
    // Validation precedes marking, so a rejected folder or port set leaves no run mark behind.
    if (auto reason = QAIsolation::invalidReason(environment, temporaryDirectory, flags.agentd,
                                                 flags.health, flags.resume)) {
        return refused(kIsolationRefused + *reason);
    }
    if (!flags.resume) {
        const auto dataDir = environment.find("TOVREN_DATA_DIR");
        if (dataDir != environment.end()) {
            // Only std::system_error turns into a refusal; another exception type would leave this
            // function.
            try {
                QAIsolation::markWorkspace(dataDir->second);
            } catch (const std::system_error& error) {
                return refused(kIsolationRefused + "cannot mark the workspace (" +
                               error.code().message() + ")");
            }
        }
    }
    return std::nullopt;
}

}  // namespace tovren::StartupGate
