/*
 * Gets a Debian root by running an external maker program, then answers package versions and
 * builds command lines for running programs inside it. One object per suite is kept for the whole
 * process, so an attempt that ended in a failure text is not repeated. The other methods rely on
 * the folder the constructor found, so failure() has to be empty before they are used.
 */
#include "testkit/desktop/DebianRoot.h"

#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>

#include "platform/ChildProcess.h"

namespace tovren::testkit {

namespace {

// Making a root from nothing takes 5 to 15 minutes on two busy cores.
constexpr auto debianRootMakingLimit = std::chrono::minutes(40);

// Steps back one newline at a time; text with fewer lines comes back whole. For "a\nb\nc" and 2 it
// finds newlines at 3 and 1, and returns "b\nc" from index 2.
std::string debianRootLastLines(const std::string& text, std::size_t count) {
    std::size_t at = text.size();
    while (count > 0 && at > 0) {
        at = text.rfind('\n', at - 1);
        if (at == std::string::npos) return text;
        --count;
    }
    // Only empty text or a count of 0 leaves at equal to the size, where at + 1 would make substr
    // throw.
    return text.substr(at == text.size() ? at : at + 1);
}

}  // namespace

const DebianRoot& DebianRoot::of(const std::string& suite) {
    static std::mutex mutex;
    static std::map<std::string, std::unique_ptr<DebianRoot>> roots;
    // Held while a root is made, so a thread asking for another suite waits too.
    std::lock_guard lock(mutex);
    auto& root = roots[suite];
    if (!root) root.reset(new DebianRoot(suite));
    return *root;
}

// The shell receives the maker as $0 and the suite as $1, so neither is parsed as shell text.
DebianRoot::DebianRoot(std::string suite) : suite_(std::move(suite)) {
    // The maker's own messages, on either stream, are the reason when it
    // fails; on success its last line is the root's folder.
    ChildProcess::Options options{
        "/bin/sh", {"-c", "exec \"$0\" \"$1\" 2>&1", TOVREN_MAKE_TEST_ROOTS, suite_}};
    options.input = ChildProcess::Input::null;
    auto made = ChildProcess::run(options, debianRootMakingLimit);
    if (!made) {
        failure_ = "the " + suite_ + " root was not made within " +
                   std::to_string(debianRootMakingLimit.count()) + " minutes (" +
                   TOVREN_MAKE_TEST_ROOTS + ")";
        return;
    }
    std::string output = made->output;
    while (!output.empty() && output.back() == '\n') output.pop_back();
    if (!made->exit.cleanExit()) {
        failure_ = debianRootLastLines(output, 30);
        if (failure_.empty()) failure_ = "the " + suite_ + " root's maker failed without a word";
        return;
    }
    const auto lastLine = output.rfind('\n');
    folder_ = lastLine == std::string::npos ? output : output.substr(lastLine + 1);
    std::error_code ec;
    // folder_ keeps its value even when this check fails, so only an empty failure_ means the root
    // is usable.
    if (folder_.empty() || !std::filesystem::is_directory(folder_ / "usr", ec))
        failure_ = "the " + suite_ + " root's maker named no root: " + output;
}

std::string DebianRoot::packageVersion(const std::string& package) const {
    // The list lies beside the root: folder /r/sid is read from /r/sid.versions. A file that
    // cannot be opened gives an empty version.
    std::ifstream versions(folder_.string() + ".versions");
    std::string line;
    while (std::getline(versions, line)) {
        std::istringstream fields(line);
        std::string name, version;
        if (fields >> name >> version && name == package) return version;
    }
    return {};
}

std::vector<std::string> DebianRoot::commandInside(
    const std::vector<std::string>& command, const std::filesystem::path& shared,
    const std::filesystem::path& layer, const std::vector<std::filesystem::path>& alsoShared) const {
    // Ended with the thread that starts it, should the test end without
    // stopping it.
    std::vector<std::string> line{"/usr/bin/setpriv", "--pdeathsig", "TERM", "/bin/bash",
                                  TOVREN_ENTER_TEST_ROOT, folder_.string()};
    if (!layer.empty()) line.insert(line.end(), {"--layer", layer.string()});
    line.insert(line.end(), {"--share", shared.string()});
    for (const auto& folder : alsoShared) line.insert(line.end(), {"--share", folder.string()});
    // Separates the options from the command, whose own arguments may begin with dashes.
    line.push_back("--");
    line.insert(line.end(), command.begin(), command.end());
    return line;
}

}  // namespace tovren::testkit
