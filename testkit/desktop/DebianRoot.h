#pragma once
// A Debian root of a newer suite for the desktop tests: newer compositors run
// inside it while the code under test runs here and reaches them through a
// folder seen at the same path inside and out (their sockets, the buses',
// the home). The roots are made once per machine by
// scripts/make-test-roots.sh (see there where they are kept); a test asking
// for one that is not there yet waits while it is made.
//
// A program runs inside in a mount namespace of its own, made for it and
// gone with its last process (scripts/enter-test-root.sh): /dev, /proc and
// /sys as here, a /tmp of its own, the shared folder bound at its own path,
// and the root as its file system. Nothing is left mounted when the test
// ends.
#include <filesystem>
#include <string>
#include <vector>

namespace tovren::testkit {

class DebianRoot {
public:
    // The root `suite` names ("trixie", "forky", "sid", "trixie-clean":
    // the names of scripts/make-test-roots.sh), made unless this machine has
    // it; asked once per process. Check failure().
    static const DebianRoot& of(const std::string& suite);

    const std::string& suite() const { return suite_; }
    // Why the root could not be made (the maker's own words); empty when
    // it is there.
    const std::string& failure() const { return failure_; }
    const std::filesystem::path& folder() const { return folder_; }

    // The version of `package` installed in the root ("48.7-1~deb13u1");
    // empty when it is not installed.
    std::string packageVersion(const std::string& package) const;

    // What runs `command` (a program inside the root and its arguments)
    // there, with `shared` bound at the same path: the command line to
    // start in its place. The environment and the working folder (when it
    // lies in the shared folder, else "/") are kept; it ends with the thread
    // that starts it. With a `layer` (a folder of its own), what the command
    // writes into the root goes there and the root stays as it was; one
    // command at a time uses a layer. `alsoShared` are bound at their own
    // path too.
    std::vector<std::string> commandInside(
        const std::vector<std::string>& command, const std::filesystem::path& shared,
        const std::filesystem::path& layer = {},
        const std::vector<std::filesystem::path>& alsoShared = {}) const;

private:
    explicit DebianRoot(std::string suite);
    std::string suite_;
    std::string failure_;
    std::filesystem::path folder_;
};

}  // namespace tovren::testkit
