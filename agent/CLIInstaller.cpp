/*
 * Copies the bundled tool into the application's folder, then points a link in the user's bin
 * folder at that copy. The copy comes first, so a failed copy leaves the link as it was.
 * File-system exceptions from both steps, installManagedLink() included, end in one catch that
 * logs them.
 */
#include "agent/CLIInstaller.h"

#include <sys/stat.h>
#include <unistd.h>

#include "platform/BuildContents.h"
#include "support/AtomicFile.h"
#include "support/Log.h"

namespace tovren::CLIInstaller {

namespace fs = std::filesystem;

void installManagedLink(const fs::path& link, const fs::path& target) {
    struct stat info {};
    // lstat looks at the link itself, so a link whose target is gone is found and replaced too.
    if (::lstat(link.c_str(), &info) == 0) {
        if (S_ISLNK(info.st_mode)) {
            // Wherever it points, also nowhere: ours to replace.
            fs::remove(link);
        } else if (S_ISREG(info.st_mode)) {
            const FileRead read = readWholeFile(link);
            // An unreadable file counts as empty: the needle is not found and the file stays where
            // it is.
            const std::string text = read.status == FileRead::Status::ok ? read.bytes : "";
            if (text.find(legacyNeedle) == std::string::npos) {
                logLine("leaving unrelated CLI file untouched: " + link.string());
                return;
            }
            const fs::path aside = link.parent_path() / "tovren.legacy-repo-wrapper";
            std::error_code ignored;
            fs::remove(aside, ignored);
            fs::rename(link, aside);
        } else {
            return;  // a folder or anything else is not ours
        }
    }
    if (!fs::exists(link)) fs::create_symlink(target, link);
}

void installBundledCLI(const std::optional<fs::path>& resources, const fs::path& support,
                       const fs::path& home, bool skip) {
    // A build without the tool: start-up has said so.
    if (skip || !BuildContents::of(resources).commandLineTool) return;
    const fs::path bundled = resources ? *resources / "bin" / "tovren" : fs::path();
    struct stat info {};
    // The test for resources comes first because bundled is an empty path without them. stat
    // follows links, so a link to an executable regular file passes.
    if (!resources || ::stat(bundled.c_str(), &info) != 0 || !S_ISREG(info.st_mode) ||
        ::access(bundled.c_str(), X_OK) != 0) {
        logLine("bundled CLI is missing");
        return;
    }
    const fs::path folder = support / "Tovren" / "bin";
    const fs::path installed = folder / "tovren";
    const fs::path temporary = folder / ".tovren.new";
    const fs::path linkFolder = home / ".local" / "bin";
    const fs::path link = linkFolder / "tovren";
    try {
        fs::create_directories(folder);
        std::error_code ignored;
        // copy_file fails when its target exists, so a copy left by an interrupted run has to go
        // first.
        fs::remove(temporary, ignored);
        fs::copy_file(bundled, temporary);
        // Set before the rename, so the tool is executable from the moment it appears under its
        // final name.
        fs::permissions(temporary, fs::perms(0755));
        // One rename, whether or not a tool was installed before.
        fs::rename(temporary, installed);
        fs::create_directories(linkFolder);
        installManagedLink(link, installed);
    } catch (const fs::filesystem_error& failure) {
        logLine(std::string("CLI installation failed: ") + failure.what());
        return;
    }
    logLine("CLI installed at " + link.string());
}

}  // namespace tovren::CLIInstaller
