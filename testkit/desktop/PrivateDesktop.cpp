#include "testkit/desktop/PrivateDesktop.h"

#include <glib.h>
#include <gtk/gtk.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>

#include "platform/ChildProcess.h"
#include "testkit/TempFolder.h"

namespace tovren::testkit {

namespace {

// Whether a server takes connections on the Unix socket at `path`. The path
// is there from the moment the server binds it, a moment before it listens;
// a connection made in between is refused, which a busy machine makes
// likely enough to matter.
bool accepts(const std::filesystem::path& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string text = path.string();
    if (text.size() >= sizeof address.sun_path) return false;
    std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    const bool connected =
        connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    close(fd);
    return connected;
}

bool waitForServer(const std::filesystem::path& socket, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (accepts(socket)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// How long a display, a bus or a window manager may take to start: on two
// cores busy with other tests, openbox alone has taken over 15 s.
constexpr auto startLimit = std::chrono::seconds(60);

enum class DisplayClaim { ours, taken, timedOut };

// Whether the Xvfb just started holds display `number`: its lock file names
// it and its socket takes connections; taken when it ended (another server
// holds the display).
DisplayClaim waitForDisplay(ChildProcess& xvfb, int number, std::chrono::milliseconds limit) {
    const std::filesystem::path socket = "/tmp/.X11-unix/X" + std::to_string(number);
    const std::string lock = "/tmp/.X" + std::to_string(number) + "-lock";
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        long holder = 0;
        std::ifstream in(lock);
        if ((in >> holder) && holder == xvfb.pid() && accepts(socket)) return DisplayClaim::ours;
        if (!xvfb.isRunning()) return DisplayClaim::taken;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return DisplayClaim::timedOut;
}

}  // namespace

// The window manager holds the screen's manager selection (which goes with
// its process) and has announced itself on the root window (which it does
// once it manages the screen).
bool windowManagerRunning() {
    int screen = 0;
    xcb_connection_t* c = xcb_connect(nullptr, &screen);
    bool running = false;
    if (!xcb_connection_has_error(c)) {
        auto intern = [c](const std::string& name) {
            auto reply = xcb_intern_atom_reply(
                c, xcb_intern_atom(c, 0, static_cast<std::uint16_t>(name.size()), name.c_str()),
                nullptr);
            const xcb_atom_t atom = reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
            std::free(reply);
            return atom;
        };
        const xcb_atom_t check = intern("_NET_SUPPORTING_WM_CHECK");
        const xcb_atom_t selection = intern("WM_S" + std::to_string(screen));
        auto roots = xcb_setup_roots_iterator(xcb_get_setup(c));
        for (int i = 0; i < screen && roots.rem; ++i) xcb_screen_next(&roots);
        const xcb_window_t root = roots.data->root;
        auto owner = xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, selection), nullptr);
        auto reply = xcb_get_property_reply(
            c, xcb_get_property(c, 0, root, check, XCB_ATOM_WINDOW, 0, 1), nullptr);
        running = owner && owner->owner != XCB_WINDOW_NONE && reply &&
                  xcb_get_property_value_length(reply) == 4;
        std::free(owner);
        std::free(reply);
    }
    xcb_disconnect(c);
    return running;
}

ChildProcess::Options endedWithTheTest(ChildProcess::Options options) {
    options.arguments.insert(options.arguments.begin(),
                             {"--pdeathsig", "TERM", options.executable.string()});
    options.executable = "/usr/bin/setpriv";
    return options;
}

bool runUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= end) return false;
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

bool runUntilAsking(const std::function<bool()>& done, const std::function<void()>& ask,
                    std::chrono::milliseconds limit) {
    auto lastAsked = std::chrono::steady_clock::now() - std::chrono::hours(1);
    return runUntil(
        [&] {
            if (done()) return true;
            if (std::chrono::steady_clock::now() - lastAsked > std::chrono::seconds(2)) {
                ask();
                lastAsked = std::chrono::steady_clock::now();
            }
            return false;
        },
        limit);
}

PrivateDesktop& PrivateDesktop::shared(Parts parts) {
    // Stopped at exit. A desktop that failed to start is not tried again.
    static std::unique_ptr<PrivateDesktop> desktop(new PrivateDesktop(parts));
    return *desktop;
}

PrivateDesktop::PrivateDesktop(Parts parts) {
    try {
        start(parts);
    } catch (...) {
        stopAll();
        throw;
    }
}

void PrivateDesktop::start(Parts parts) {
    char pattern[] = "/tmp/tovren-desktop-XXXXXX";
    if (!mkdtemp(pattern)) throw std::runtime_error("no temporary folder");
    folder_ = pattern;
    for (const char* sub : {"home", "config", "data", "cache", "runtime"}) {
        std::filesystem::create_directories(folder_ / sub);
    }
    std::filesystem::permissions(folder_ / "runtime", std::filesystem::perms::owner_all);
    setenv("HOME", (folder_ / "home").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (folder_ / "config").c_str(), 1);
    setenv("XDG_DATA_HOME", (folder_ / "data").c_str(), 1);
    setenv("XDG_CACHE_HOME", (folder_ / "cache").c_str(), 1);
    setenv("XDG_RUNTIME_DIR", (folder_ / "runtime").c_str(), 1);
    setenv("GSETTINGS_BACKEND", "memory", 1);
    unsetenv("WAYLAND_DISPLAY");
    setenv("XDG_SESSION_TYPE", "x11", 1);
    setenv("GDK_BACKEND", "x11", 1);
    if (parts.accessibility) setenv("NO_AT_BRIDGE", "0", 1);

    // A display number nobody uses, from this process's id upwards. Tests run
    // side by side, and two of them may pick the same free number at once:
    // the display is ours only when the X lock file names our Xvfb. The
    // loser's Xvfb ends at once, and it tries the next number.
    int number = 200 + getpid() % 500;
    std::string display;
    for (int attempt = 0; display.empty(); ++attempt) {
        if (attempt == 50) throw std::runtime_error("no free display for Xvfb");
        while (std::filesystem::exists("/tmp/.X11-unix/X" + std::to_string(number)) ||
               std::filesystem::exists("/tmp/.X" + std::to_string(number) + "-lock")) {
            ++number;
        }
        const std::string candidate = ":" + std::to_string(number);
        // Without -noreset the server starts afresh whenever its last client
        // leaves, as the accessibility bus launcher does right after it has
        // told the display of its bus: that word is wiped, and a program
        // connecting meanwhile is refused ("cannot open display"). A desktop
        // session's server stays up between programs.
        auto xvfb = ChildProcess::spawn(endedWithTheTest(
            {"/usr/bin/Xvfb",
             {candidate, "-screen", "0", "1600x1000x24", "-nolisten", "tcp", "-noreset"}}));
        switch (waitForDisplay(*xvfb, number, startLimit)) {
            case DisplayClaim::ours:
                services_.push_back(std::move(xvfb));
                display = candidate;
                break;
            case DisplayClaim::taken:
                ++number;
                break;
            case DisplayClaim::timedOut:
                throw std::runtime_error("Xvfb did not start");
        }
    }
    setenv("DISPLAY", display.c_str(), 1);

    const auto bus = folder_ / "runtime" / "bus";
    services_.push_back(ChildProcess::spawn(endedWithTheTest(
        {"/usr/bin/dbus-daemon",
         {"--session", "--nofork", "--nopidfile", "--address=unix:path=" + bus.string()}})));
    if (!waitForServer(bus, startLimit)) throw std::runtime_error("no session bus");
    setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + bus.string()).c_str(), 1);

    if (parts.windowManager) startWindowManager();
    if (parts.accessibility) {
        // The launcher ends its accessibility bus when it is asked to end.
        services_.push_back(ChildProcess::spawn(
            endedWithTheTest({"/usr/libexec/at-spi-bus-launcher", {"--launch-immediately"}})));
    }
}

void PrivateDesktop::startWindowManager() {
    // openbox gives up when the new display does not answer yet: started
    // again until it has announced itself.
    std::shared_ptr<ChildProcess> wm;
    const auto end = std::chrono::steady_clock::now() + startLimit;
    while (!windowManagerRunning()) {
        if (std::chrono::steady_clock::now() > end)
            throw std::runtime_error("openbox did not start");
        if (!wm || !wm->isRunning()) {
            ChildProcess::Options options{"/usr/bin/openbox", {"--sm-disable"}};
            options.errors = ChildProcess::Output::inherit;
            wm = ChildProcess::spawn(options);
            services_.push_back(wm);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

PrivateDesktop::~PrivateDesktop() { stopAll(); }

void PrivateDesktop::stopAll() {
    // GTK lets go of the display before it goes away.
    if (GdkDisplay* display = gdk_display_get_default()) gdk_display_close(display);
    // The display last; each is asked to end first, so Xvfb removes its
    // socket.
    while (!services_.empty()) {
        if (services_.back()->isRunning()) services_.back()->stop(std::chrono::seconds(2));
        services_.pop_back();
    }
    if (folder_.empty()) return;
    // The accessibility bus launcher leaves its own bus behind: end every
    // process still running from this desktop's folder.
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        // A process that ends while its command line is read fails the read,
        // which the stream's buffer throws even without exceptions asked for.
        std::string text;
        try {
            std::ifstream cmdline(entry.path() / "cmdline");
            text.assign(std::istreambuf_iterator<char>(cmdline), {});
        } catch (const std::ios_base::failure&) {
            continue;
        }
        if (text.find(folder_.string()) != std::string::npos) kill(std::stoi(name), SIGTERM);
    }
    removeFolder(folder_);
}

std::shared_ptr<ChildProcess> PrivateDesktop::launch(const std::string& program,
                                                     std::vector<std::string> arguments,
                                                     std::vector<std::string> environment) {
    auto options = endedWithTheTest({program, std::move(arguments)});
    if (!environment.empty()) {
        // The given entries replace the inherited ones of the same name.
        std::vector<std::string> all = environment;
        for (char** e = environ; *e; ++e) {
            const std::string entry(*e);
            const std::string name = entry.substr(0, entry.find('=') + 1);
            const bool replaced =
                std::any_of(environment.begin(), environment.end(),
                            [&](const std::string& given) { return given.starts_with(name); });
            if (!replaced) all.push_back(entry);
        }
        options.environment = std::move(all);
    }
    return ChildProcess::spawn(options);
}

}  // namespace tovren::testkit
