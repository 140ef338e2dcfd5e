#pragma once
// Helpers of the shell's end-to-end tests: child processes, a small page
// server for another origin, and waiting on the GLib main loop for a
// condition. Folders, ports and variables come from the testkit.
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/Json.h"
#include "testkit/FreePort.h"
#include "testkit/MissingComponent.h"
#include "testkit/PortHolder.h"
#include "testkit/ScopedVariable.h"
#include "testkit/TempFolder.h"

namespace tovren {
class PageWebView;
}

namespace tovren::test {

// Listens on 127.0.0.1:port and never answers, until destroyed.
class SilentListener {
public:
    explicit SilentListener(unsigned short port);
    bool ok() const { return listener_.bound(); }

private:
    testkit::PortHolder listener_;
};

// Serves one fixed HTML page for every request on 127.0.0.1 (another origin
// than the application's when reached as "localhost").
class PageServer {
public:
    explicit PageServer(std::string html);
    ~PageServer();
    unsigned short port() const { return listener_.port(); }

private:
    std::string html_;
    testkit::PortHolder listener_;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

// An HTTP server on 127.0.0.1 that records the request line of every request
// it gets and answers each path with the raw response given for it (the
// path's own, else the one for "*", else 404).
class RecordingServer {
public:
    explicit RecordingServer(std::map<std::string, std::string> responses = {});
    ~RecordingServer();
    unsigned short port() const { return listener_.port(); }
    std::string origin(const std::string& host = "127.0.0.1") const {
        return "http://" + host + ":" + std::to_string(port());
    }
    // "GET /path?query", in the order they arrived.
    std::vector<std::string> requests() const;

    static std::string page(const std::string& html);
    static std::string redirect(const std::string& location);

    // Called on the server's thread with each request as recorded; set
    // before anything is sent to the server.
    std::function<void(const std::string& request)> onRequest;

private:
    std::map<std::string, std::string> responses_;
    testkit::PortHolder listener_;
    mutable std::mutex mutex_;
    std::vector<std::string> requests_;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

// A child process with its standard output and error read through pipes.
class Child {
public:
    // `environment`: variables set (value) or removed (nullopt) on top of this
    // process's environment. `ownGroup`: the child leads a process group of
    // its own, as a terminal's shell starts a job in the foreground.
    Child(const std::filesystem::path& executable, const std::vector<std::string>& arguments,
          const std::map<std::string, std::optional<std::string>>& environment,
          bool ownGroup = false);
    ~Child();  // kills a child that still runs

    // Reads until standard error holds `needle`; false when the child ended
    // or the time ran out first.
    bool waitForError(const std::string& needle, std::chrono::milliseconds limit);
    // The same, reading on after the child ended while a process it started
    // still writes to its standard error.
    bool waitForErrorOfDescendants(const std::string& needle, std::chrono::milliseconds limit);
    // Waits for the child to end; its exit status, or nullopt when it did not
    // end in time or ended by a signal.
    std::optional<int> waitForExit(std::chrono::milliseconds limit);
    void signal(int number);
    // To every process of the child's own group (`ownGroup`), as the
    // terminal sends Ctrl+C to its foreground job.
    void signalGroup(int number);
    pid_t pid() const { return pid_; }

    const std::string& out() const { return out_; }
    const std::string& err() const { return err_; }

private:
    bool pump(std::chrono::milliseconds limit);  // false when nothing more can come
    pid_t pid_ = -1;
    int pidfd_ = -1;
    int outFd_ = -1;
    int errFd_ = -1;
    std::string out_;
    std::string err_;
    std::optional<int> status_;
    bool signalled_ = false;
};

// A D-Bus daemon of the test's own speaking as a session bus (it stands in
// for the system bus too), started with `environment` on top of this
// process's (handed on to the services it starts) and ended with the object;
// `address` stays empty when it did not start (its standard error says why).
struct SessionBus {
    explicit SessionBus(const std::map<std::string, std::optional<std::string>>& environment = {});
    ~SessionBus();
    Child daemon;
    std::string address;
};

// Variables set (value) or removed (nullopt) for a child.
using Environment = std::map<std::string, std::optional<std::string>>;

// A person's desktop in a home of the test's own, with its XDG folders, a
// private session bus and ports of its own: the copy started there with
// `environment` counts as installed on its own port.
struct PersonalDesktop {
    PersonalDesktop();
    testkit::TempFolder home{"tovren-desktop-"};
    SessionBus bus;
    unsigned short port = testkit::freePort();
    Environment environment;

    std::filesystem::path applications() const { return home / "share" / "applications"; }
    std::filesystem::path mimeapps() const { return home / "config" / "mimeapps.list"; }
    // A copy of the built bundle outside the build tree at `place` in the
    // home folder.
    std::filesystem::path installBundle(
        const std::filesystem::path& place = "opt/Tovren.app") const;
};

// How often `needle` occurs in `text`.
std::size_t occurrences(const std::string& text, const std::string& needle);

// How a child run to its end ended, and what it wrote.
struct ChildOutcome {
    std::optional<int> status;  // nullopt: still running at the limit, or signalled
    std::string err;
    std::string out;
};
ChildOutcome runChild(const std::filesystem::path& executable,
                      const std::vector<std::string>& arguments, const Environment& environment,
                      std::chrono::milliseconds limit);

// A test run's own data folder (`name` inside `folder`, made here) and two
// different free ports.
struct TestRunPlaces {
    TestRunPlaces(const std::filesystem::path& folder, const std::string& name);
    std::filesystem::path data;
    unsigned short port = 0;
    unsigned short agentPort = 0;
    // `environment` with TOVREN_DATA_DIR, TOVREN_PORT and TOVREN_AGENT_PORT
    // naming them, as a started copy reads them.
    Environment into(Environment environment) const;
};

// Waits until the file holds `needle`, watching its folders for changes.
bool waitForFileText(const std::filesystem::path& file, const std::string& needle,
                     std::chrono::milliseconds limit);

// How long a copy of the application may take to start or end, or its page
// to be ready: only ever the bound of a wait for that event, generous since
// a loaded machine (many GUI tests side by side) takes that long.
inline constexpr std::chrono::seconds kStartLimit{90};

// Runs the default GLib main context until `done` answers true; false when
// `limit` passed first.
bool runUntil(const std::function<bool()>& done, std::chrono::milliseconds limit);

// Waits until `name` has an owner on the bus at `address` (a copy of the
// application has registered there); false when `limit` passed first.
bool waitForBusName(const std::string& address, const std::string& name,
                    std::chrono::milliseconds limit);

// Runs an async function body in the page; its result as JSON text, none
// when the call failed.
std::optional<std::string> runInPage(PageWebView& view, const std::string& body);
// The same parsed; the texts "(call failed)" or "(not JSON)" otherwise.
Json runInPageJson(PageWebView& view, const std::string& body);
// Waits until the stand-in page has loaded from `appURL`.
bool waitForStandIn(PageWebView& view, const std::string& appURL);

// Whether a display is available (the gui tests skip themselves otherwise).
bool haveDisplay();

// The name of a process as the kernel shows it (at most 15 characters).
std::string commandOf(pid_t pid);

// The web process this process's view runs its page in, other than `other`.
std::optional<pid_t> pageProcess(pid_t other = 0);
// Kills the page's web process as a crash would end it (a gtest failure
// when there is none); answers its id.
pid_t crashThePage();

// A started copy at `base` ("http://127.0.0.1:<port>") answers its health
// probe and serves the stand-in page (gtest assertions).
void expectServesItsPage(const std::string& base);

}  // namespace tovren::test
