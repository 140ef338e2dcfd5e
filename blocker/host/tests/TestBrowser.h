#pragma once
// Firefox ESR or Chromium as the browser tests run them: a profile of their
// own in the given folder, the test hosts example.org and other.example.net
// resolved to this machine, no first-run pages, renderer accessibility on.
// The first window opens with the first address; later windows are opened by
// starting the browser again with the same profile, which hands the address
// to the running browser and ends.
#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace tovren {
class ChildProcess;
}

namespace tovren::hosttest {

class TestBrowser {
public:
    enum class Kind { firefox, chromium };
    // browsersChoice: as each browser decides (Chromium takes X11); wayland:
    // Firefox with MOZ_ENABLE_WAYLAND=1, Chromium on Ozone's Wayland platform.
    enum class Display { browsersChoice, wayland };
    // Chromium's accessibility: forced on (ACCESSIBILITY_ENABLED=1); or as a
    // person starts it from the entry Tovren writes (Debian's launcher
    // script, --force-renderer-accessibility, no variable), when it shows
    // its pages on the accessibility bus only if the desktop's
    // accessibility is on as it starts.
    enum class Accessibility { forced, asAPersonStartsIt };

    // `environment` entries ("NAME=value") replace the inherited ones;
    // `privately`: the first window is a private one; `arguments` go before
    // the first address.
    TestBrowser(Kind kind, std::filesystem::path folder, const std::string& firstURL,
                std::vector<std::string> environment = {}, bool privately = false,
                Display display = Display::browsersChoice, std::vector<std::string> arguments = {},
                Accessibility accessibility = Accessibility::forced);
    ~TestBrowser();
    TestBrowser(const TestBrowser&) = delete;
    TestBrowser& operator=(const TestBrowser&) = delete;

    // The browser's own process, whose id its windows carry.
    pid_t pid() const;
    bool running() const;
    // "running", or how the browser ended ("exited 0", "killed by signal 11").
    std::string state() const;
    // For a failure's message: the process, its state, its child processes
    // and the last lines the browser printed.
    std::string report() const;
    void openNewWindow(const std::string& url);
    // Firefox's private window, Chromium's incognito one.
    void openPrivateWindow(const std::string& url);

private:
    std::shared_ptr<ChildProcess> start(std::vector<std::string> arguments);

    Kind kind_;
    Display display_;
    Accessibility accessibility_;
    std::filesystem::path profile_;
    // Where the browser's own output goes.
    std::filesystem::path output_;
    std::vector<std::string> environment_;
    std::shared_ptr<ChildProcess> browser_;
    std::vector<std::shared_ptr<ChildProcess>> helpers_;
};

}  // namespace tovren::hosttest
