/*
 * Starts a real Firefox or Chromium on a given profile folder and describes how it is doing. The
 * constructor turns its options into arguments and environment entries, and start() wraps them in
 * a shell that becomes the browser, so pid(), state() and report() speak of the browser process
 * itself. Further windows are asked for by starting a browser again on the same profile, through
 * the same start(), and what those helpers print lands in the same log that report() reads.
 */
#include "TestBrowser.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <fstream>
#include <sstream>

#include "platform/ChildProcess.h"
#include "testkit/FirefoxProfile.h"
#include "testkit/desktop/PrivateDesktop.h"

namespace tovren::hosttest {

namespace {

// The browsers themselves, not Debian's wrapper scripts: their windows carry
// these processes' ids.
constexpr const char* firefoxProgram = "/usr/lib/firefox-esr/firefox-esr";
constexpr const char* chromiumProgram = "/usr/lib/chromium/chromium";
// Debian's launcher script, which a person's launcher runs: it runs the
// program in its own process (exec), whose id the windows carry.
constexpr const char* chromiumLauncher = "/usr/bin/chromium";

// Given entries win over inherited ones of the same name. The name is compared with its "="
// included, so a given "HOME=/a" keeps out "HOME=/b" but not "HOMEDIR=/c".
std::vector<std::string> withInherited(const std::vector<std::string>& given) {
    std::vector<std::string> all = given;
    for (char** e = environ; *e; ++e) {
        const std::string entry(*e);
        const std::string name = entry.substr(0, entry.find('=') + 1);
        if (std::none_of(given.begin(), given.end(),
                         [&](const std::string& g) { return g.starts_with(name); }))
            all.push_back(entry);
    }
    return all;
}

}  // namespace

TestBrowser::TestBrowser(Kind kind, std::filesystem::path folder, const std::string& firstURL,
                         std::vector<std::string> environment, bool privately, Display display,
                         std::vector<std::string> arguments, Accessibility accessibility)
    : kind_(kind),
      display_(display),
      accessibility_(accessibility),
      profile_(std::move(folder)),
      output_(profile_ / "browser-output.log"),
      environment_(std::move(environment)) {
    // The folder must exist before the shell in start() opens the log inside it.
    std::filesystem::create_directories(profile_);
    if (kind_ == Kind::firefox) {
        // Kept in the member and not passed once, so that helpers started later get the same
        // environment.
        environment_.push_back("MOZ_CRASHREPORTER_DISABLE=1");
        if (display_ == Display::wayland) environment_.push_back("MOZ_ENABLE_WAYLAND=1");
        testkit::writeFirefoxProfile(profile_, {"example.org", "other.example.net"});
        // Firefox's window options take the address that follows them, so the pair stays together
        // at the end, after the caller's arguments.
        arguments.insert(arguments.end(), {"--width", "1100", "--height", "700",
                                           privately ? "--private-window" : "--new-tab", firstURL});
        browser_ = start(std::move(arguments));
    } else {
        if (accessibility_ == Accessibility::forced)
            environment_.push_back("ACCESSIBILITY_ENABLED=1");
        // Both names resolve to this machine inside Chromium, so a local server can answer for
        // pages under different host names.
        arguments.insert(arguments.end(),
                         {"--host-resolver-rules=MAP example.org 127.0.0.1, MAP "
                          "other.example.net 127.0.0.1",
                          "--window-position=100,80", "--window-size=1200,800",
                          privately ? "--incognito" : "--new-window", firstURL});
        browser_ = start(std::move(arguments));
    }
}

TestBrowser::~TestBrowser() {
    if (browser_ && browser_->isRunning()) browser_->stop(std::chrono::seconds(3));
}

pid_t TestBrowser::pid() const { return browser_->pid(); }

bool TestBrowser::running() const { return browser_ && browser_->isRunning(); }

std::string TestBrowser::state() const {
    if (!browser_) return "not started";
    if (browser_->isRunning()) return "running";
    const auto end = browser_->reap(false);
    if (!end) return "ended";
    // `status` is an exit code or a signal number, and `kind` tells which.
    return end->kind == ChildExit::Kind::exited ? "exited " + std::to_string(end->status)
                                                : "killed by signal " + std::to_string(end->status);
}

std::string TestBrowser::report() const {
    std::ostringstream out;
    out << "browser " << (browser_ ? std::to_string(browser_->pid()) : std::string("-")) << ", "
        << state();
    if (running()) {
        const std::string proc = "/proc/" + std::to_string(browser_->pid());
        std::string stat;
        // The name may itself hold a ")", so the last one is looked for: in "12 (a) b) S 1" the
        // state is two places after it, S.
        std::getline(std::ifstream(proc + "/stat"), stat);
        // The state letter follows the parenthesised name.
        if (const auto close = stat.rfind(')'); close != std::string::npos && close + 2 < stat.size())
            out << " (state " << stat[close + 2] << ")";
        std::size_t children = 0;
        std::error_code ignored;
        // Each thread's list names only the children that thread started, so the lists are added
        // up; grandchildren are not counted. A task folder that cannot be opened gives no entries
        // instead of throwing.
        for (const auto& task : std::filesystem::directory_iterator(proc + "/task", ignored)) {
            std::ifstream list(task.path() / "children");
            for (pid_t child; list >> child;) ++children;
        }
        out << ", " << children << " child processes";
    }
    std::ifstream output(output_);
    // Holds at most twelve lines, each cut to 240 bytes, so that a talkative browser does not
    // flood the report: the thirteenth line pushes out the first.
    std::deque<std::string> last;
    for (std::string line; std::getline(output, line);) {
        last.push_back(line.substr(0, 240));
        if (last.size() > 12) last.pop_front();
    }
    if (last.empty()) {
        out << "; it printed nothing";
    } else {
        out << "; the last lines it printed:";
        for (const auto& line : last) out << "\n  " << line;
    }
    return out.str();
}

std::shared_ptr<ChildProcess> TestBrowser::start(std::vector<std::string> arguments) {
    std::vector<std::string> all;
    if (kind_ == Kind::firefox) {
        all = {"--profile", profile_.string()};
    } else {
        // Chromium is kept from showing first-run and default-browser prompts, which no one would
        // answer, and from using the desktop's keyring, which might ask for a password.
        all = {"--no-sandbox",          "--no-first-run",
               "--no-default-browser-check", "--disable-gpu",
               "--password-store=basic",     "--force-renderer-accessibility",
               "--user-data-dir=" + profile_.string()};
        if (display_ == Display::wayland) all.push_back("--ozone-platform=wayland");
    }
    // The given arguments follow the fixed ones. Of the words put in front next, the shell takes
    // the one after the script as $0, the log, and the rest as "$@", the program and its options.
    // They are never parsed as shell text, so spaces or quotes in an address reach the browser
    // unchanged.
    all.insert(all.end(), arguments.begin(), arguments.end());
    // The shell hands its own process to the browser (exec), so the
    // browser's windows still carry the id started here; what the browser
    // prints goes to its output file for report().
    all.insert(all.begin(), {"-c", "exec \"$@\" >>\"$0\" 2>&1", output_.string(),
                             kind_ == Kind::firefox ? firefoxProgram
                             : accessibility_ == Accessibility::asAPersonStartsIt
                                 ? chromiumLauncher
                                 : chromiumProgram});
    // A test that ends without its destructor (its display gone) takes the
    // browser with it.
    auto options = testkit::endedWithTheTest({"/bin/sh", std::move(all)});
    options.environment = withInherited(environment_);
    return ChildProcess::spawn(options);
}

// While the profile is in use, the new process hands the address to the running browser, which
// opens the window. Its handle goes to helpers_ and not to browser_, so pid() and state() still
// speak of the first process.
void TestBrowser::openNewWindow(const std::string& url) {
    helpers_.push_back(start({"--new-window", url}));
}

// Takes the same path as openNewWindow(); only the option's name differs between the browsers.
void TestBrowser::openPrivateWindow(const std::string& url) {
    helpers_.push_back(
        start({kind_ == Kind::firefox ? "--private-window" : "--incognito", url}));
}

}  // namespace tovren::hosttest
