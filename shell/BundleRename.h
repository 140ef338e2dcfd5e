#pragma once
// Moves an installed legacy bundle (TovrenWeb.app) to its final name
// (Tovren.app) once, at the very first step of start-up, and starts the moved
// copy so the user goes on working in it. Only an ordinary user launch of a
// release build in an applications folder moves, with no other copy running
// and nothing at the final name; every other case keeps the bundle where it
// is and logs why. "Open at Login" carries over to the moved copy.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/BundleInfo.h"

namespace tovren::BundleRename {

inline constexpr std::string_view legacyName = "TovrenWeb.app";
inline constexpr std::string_view finalName = "Tovren.app";
// Passed to the relaunched copy when "Open at Login" was on.
inline constexpr std::string_view renamedLoginFlag = "--tovren-renamed-login-on";

// Why a bundle stays where it is; in the order decide() tests them.
enum class Refusal {
    notLegacyName,
    debugBuild,
    qaIsolated,
    qaOnlyBundle,
    selfcheck,
    notInApplications,
    destinationExists,
    otherInstanceRunning,
};

std::string_view text(Refusal refusal);
// The refusal whose text this is, if any.
std::optional<Refusal> refusalFromText(std::string_view text);

// The facts for one decision.
struct Launch {
    std::filesystem::path bundle;          // where the running bundle is
    std::filesystem::path homeDirectory;   // the user's home folder
    std::vector<std::string> arguments;    // program path first
    bool qaOnly = false;                   // Info.plist TovrenQAOnly true
    bool calendarSelfcheckBundle = false;  // Info.plist TovrenCalendarSelfcheck true
    bool isDebugBuild = false;
    bool destinationExists = false;     // something at Tovren.app beside the bundle
    bool otherInstanceRunning = false;  // another process of this bundle identifier
};

struct Rename {
    std::filesystem::path to;
    bool operator==(const Rename&) const = default;
};
struct Keep {
    Refusal refusal;
    bool operator==(const Keep&) const = default;
};
using Decision = std::variant<Rename, Keep>;

// Pure.
Decision decide(const Launch& launch);

// The path without "." and ".." components and without a trailing slash;
// symbolic links are not resolved.
std::filesystem::path standardized(const std::filesystem::path& path);

// What the rename does to the system; the real one is below, tests use fakes.
class System {
public:
    virtual ~System() = default;
    // Any kind of item, a dangling symbolic link too.
    virtual bool pathExists(const std::filesystem::path& path) = 0;
    virtual bool otherInstanceRunning() = 0;
    // "Open at Login" is on for this application.
    virtual bool loginItemEnabled() = 0;
    // Registers this copy as the login item again; logs a failure.
    virtual void reRegisterLogin() = 0;
    // nullopt on success, else the failure's description.
    virtual std::optional<std::string> move(const std::filesystem::path& from,
                                            const std::filesystem::path& to) = 0;
    // Starts the bundle at `bundle`; answers whether it started.
    virtual bool relaunch(const std::filesystem::path& bundle, bool loginOn) = 0;
};

// The rename for one launch. Answers the status to end the process with
// (0 after a started relaunch, 1 when the relaunch failed and the bundle
// could not be moved back), or nullopt when start-up goes on.
std::optional<int> run(const std::filesystem::path& bundle,
                       const std::filesystem::path& homeDirectory,
                       const std::vector<std::string>& arguments, const BundleInfo& info,
                       System& system);

// The system of this process: the file system, the process table, the
// autostart entry and a detached start of the moved bundle's executable.
class ProcessSystem final : public System {
public:
    explicit ProcessSystem(std::string bundleIdentifier);
    bool pathExists(const std::filesystem::path& path) override;
    bool otherInstanceRunning() override;
    bool loginItemEnabled() override;
    void reRegisterLogin() override;
    std::optional<std::string> move(const std::filesystem::path& from,
                                    const std::filesystem::path& to) override;
    bool relaunch(const std::filesystem::path& bundle, bool loginOn) override;

private:
    std::string bundleIdentifier_;
};

// Start-up's first step for the running bundle; may end the process.
void runAtLaunch();

}  // namespace tovren::BundleRename
