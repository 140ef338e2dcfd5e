/*
 * Gives a development bundle a data folder and environment of its own before the rest of start-up
 * reads either. prepare() drives the work: it takes the paths that userFolders() found, lets
 * seedOnce() create the folder if it is absent, and only then puts the values of environment()
 * into the process. A failure on the way becomes a refusal and leaves the environment untouched.
 * setenv() is not safe beside threads that read the environment, so prepare() has to run before
 * such threads start.
 */
#include "shell/DevChannel.h"

#include <stdlib.h>

#include <cerrno>
#include <fstream>
#include <system_error>

#include "platform/AppPaths.h"
#include "platform/ItemMove.h"
#include "support/AppDataFolder.h"
#include "support/Crypto.h"
#include "support/Log.h"

namespace tovren::DevChannel {
namespace {

namespace fs = std::filesystem;

constexpr unsigned short kPort = 55190;
constexpr unsigned short kAgentPort = 55191;
constexpr unsigned short kHealthPort = 55192;

void writeSeedRecord(const fs::path& file, const fs::path& production, SystemTime now) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << "tovren-dev-seed v1\n"
        << "from " << production.string() << "\n"
        << "at " << iso8601::format(now) << "\n";
    // Buffered bytes may reach the file only at close(), so the stream is tested after it. Streams
    // need not set errno; EIO stands in for 0, which would read as success.
    out.close();
    if (!out)
        throw std::system_error(errno ? errno : EIO, std::generic_category(),
                                "cannot write the seed record");
}

}  // namespace

bool enabled(const BundleInfo& info) { return info.string("TovrenChannel") == "dev"; }

std::string_view name(Seed seed) {
    switch (seed) {
        case Seed::existing:
            return "existing";
        case Seed::copied:
            return "copied";
        case Seed::empty:
            return "empty";
    }
    return "";
}

Folders folders(const fs::path& dataHome, const fs::path& stateHome) {
    return {dataHome / "Tovren", dataHome / "Tovren DEV",
            stateHome / "Tovren DEV" / "logs" / "agentd.log"};
}

std::optional<Folders> userFolders() {
    const auto stateHome = AppPaths::stateHome();
    if (!stateHome) return std::nullopt;
    try {
        // The application's folder is taken only for its parent, the data home, to which folders()
        // adds both names.
        return folders(applicationDataFolder().parent_path(), *stateHome);
    } catch (const std::runtime_error&) {
        return std::nullopt;
    }
}

Seed seedOnce(const fs::path& production, const fs::path& development, SystemTime now) {
    std::error_code probe;
    // symlink_status() does not follow links, so a dangling link at this path counts as existing
    // too. So does a probe that fails for another reason than absence: nothing is copied when the
    // state is unclear.
    if (fs::symlink_status(development, probe).type() != fs::file_type::not_found)
        return Seed::existing;

    // Staging beside the target keeps the final move within one parent folder. The UUID keeps two
    // starts at the same time out of each other's files.
    const fs::path staging = development.parent_path() /
                             ("." + development.filename().string() + ".seeding-" + makeUuid());
    fs::create_directories(staging);
    try {
        bool copied = false;
        // A missing or unreadable workspaces folder counts as empty.
        std::error_code listing;
        for (fs::directory_iterator entry(production / "workspaces", listing), end;
             !listing && entry != end; entry.increment(listing)) {
            const std::string name = entry->path().filename().string();
            // "plan.json" passes; "plan.json.quarantine-1" fails the first test and
            // "plan.quarantine-1.json" the second.
            if (!name.ends_with(".json") || name.find(".quarantine-") != std::string::npos)
                continue;
            // Workspace files land at the top of the new folder, not in a workspaces subfolder.
            fs::copy_file(entry->path(), staging / name);
            copied = true;
        }
        if (fs::exists(production / "sky.json")) {
            fs::create_directories(staging / "sky");
            fs::copy_file(production / "sky.json", staging / "sky" / "sky.json");
            copied = true;
        }
        if (fs::exists(production / "packs")) {
            // Links inside packs are copied as links, not as the content they point to.
            fs::copy(production / "packs", staging / "packs",
                     fs::copy_options::recursive | fs::copy_options::copy_symlinks);
            copied = true;
        }
        // The record goes in before the move, so a folder that appears at its final path already
        // holds it.
        writeSeedRecord(staging / ".tovren-dev-seed", production, now);
        moveItem(staging, development);
        return copied ? Seed::copied : Seed::empty;
    } catch (...) {
        // Clean-up reports into its own error code, so it cannot throw in place of the error that
        // is passed on.
        std::error_code ignored;
        fs::remove_all(staging, ignored);
        throw;
    }
}

std::vector<std::pair<std::string, std::string>> environment(const fs::path& development,
                                                             const fs::path& logFile) {
    const std::string root = development.string();
    return {
        {"TOVREN_DATA_DIR", root},
        {"TOVREN_PORT", std::to_string(kPort)},
        {"TOVREN_AGENT_PORT", std::to_string(kAgentPort)},
        {"TOVREN_HEALTH_PORT", std::to_string(kHealthPort)},
        {"TOVREN_CORS_ORIGIN", "http://127.0.0.1:" + std::to_string(kPort)},
        {"TOVREN_RUNS_HOME", (development / "runs").string()},
        {"TOVREN_MAIL_HOME", (development / "mail").string()},
        {"TOVREN_RAY_HOME", (development / "ray").string()},
        {"TOVREN_HEALTH_STATE_FILE", (development / "health.json").string()},
        {"TOVREN_LEDGER", "0"},
        {"TOVREN_LEDGER_CURSOR", (development / ".tovren" / "ledger-cursor.json").string()},
        {"TOVREN_LEDGER_JUDGED", (development / ".tovren" / "ledger-judged.json").string()},
        {"TOVREN_PLAN_LIMITS", "0"},
        {"TOVREN_LOG_FILE", logFile.string()},
    };
}

std::optional<StartupRefusal> prepare(const BundleInfo& info,
                                      const std::optional<Folders>& folders) {
    if (!enabled(info)) return std::nullopt;
    const std::string failed = "Tovren DEV could not prepare its data folder: ";
    if (!folders)
        return StartupRefusal{failed + "no home folder is known", StartupGate::unavailableStatus};
    Seed seed = Seed::existing;
    try {
        seed =
            seedOnce(folders->production, folders->development, systemNow());
    } catch (const std::exception& error) {
        return StartupRefusal{failed + error.what(), StartupGate::unavailableStatus};
    }
    if (seed != Seed::existing) {
        logLine("DEV data folder created (" + std::string(name(seed)) +
                "): " + folders->development.string());
    }
    // This runs on every start, not just the seeding one, since the variables end with the
    // process.
    for (const auto& [variable, value] : environment(folders->development, folders->logFile)) {
        ::setenv(variable.c_str(), value.c_str(), 0);  // an existing value, even empty, wins
    }
    return std::nullopt;
}

}  // namespace tovren::DevChannel
