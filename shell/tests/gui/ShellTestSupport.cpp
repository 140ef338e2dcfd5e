/*
 * Runs programs, small HTTP servers and a web view for the shell's tests, and turns their
 * asynchronous results into waits with a time limit. Child starts a process with a merged
 * environment; its waits share one pump, which gathers output and reaps the process, so output and
 * status build up inside the object. The servers answer on their own thread until their destructor
 * sets a flag and wakes the accept. Waits that concern the page or the bus instead run the GLib
 * main loop, because their callbacks arrive there.
 */
#include "ShellTestSupport.h"

#include "shell/PageWebView.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <gio/gio.h>
#include <glib.h>
#include <netinet/in.h>
#include <nlohmann/json.hpp>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>

#include "support/AtomicFile.h"
#include "support/HttpClient.h"
#include "testkit/Descriptors.h"

// POSIX leaves this declaration to the program; Child copies the inherited variables from it.
extern char** environ;

namespace tovren::test {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Never negative, because poll takes a negative timeout as "wait for ever": 3 ms past the deadline
// gives 0, not -3. Part of a millisecond is cut off, so 0.4 ms left also gives 0.
int remainingMs(Clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left < 0 ? 0 : static_cast<int>(left);
}

// The next connection to `listener`; -1 once `stopping` is set.
int acceptNext(const testkit::PortHolder& listener, const std::atomic<bool>& stopping) {
    // A failed accept comes back to the flag, so a passing error is simply tried again, while the
    // shutdown in a destructor ends the loop because the flag was set before it.
    while (!stopping) {
        const int connection = accept4(listener.fd(), nullptr, nullptr, SOCK_CLOEXEC);
        if (connection >= 0) return connection;
    }
    return -1;
}

// Reads from a connection until what came holds `end`, or it ends.
std::string readUntil(int connection, const char* end) {
    std::string request;
    char buffer[4096];
    // All the text so far is searched each time, since the end mark can be split between two
    // reads, with "\r" in one and "\n" in the next. The result may hold more than the mark, or
    // lack it if the connection ended early.
    while (request.find(end) == std::string::npos) {
        const ssize_t n = read(connection, buffer, sizeof buffer);
        if (n <= 0) break;
        request.append(buffer, static_cast<std::size_t>(n));
    }
    return request;
}

// Writes all of `response` unless the connection fails first.
void writeAll(int connection, const std::string& response) {
    std::size_t sent = 0;
    while (sent < response.size()) {
        // A write may take only part of the data: if 6 of 10 bytes go out, the next round starts
        // at byte 6.
        const ssize_t n = write(connection, response.data() + sent, response.size() - sent);
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
    }
}

}  // namespace

// The daemon prints its address to descriptor 2, which is the stderr that Child collects, and
// --nofork keeps it the very process that Child signals and waits for. If no full line comes
// within ten seconds, address is not assigned.
SessionBus::SessionBus(const Environment& environment)
    : daemon("/usr/bin/dbus-daemon", {"--session", "--nofork", "--print-address=2"},
             environment) {
    if (daemon.waitForError("\n", std::chrono::seconds(10)))
        address = daemon.err().substr(0, daemon.err().find('\n'));
}

SessionBus::~SessionBus() {
    // Asked to end, the daemon takes its socket out of /tmp; killed, as the
    // child would be, it leaves it there.
    daemon.signal(SIGTERM);
    // Gives the daemon time to act on the signal, because the Child destructor that runs next
    // kills whatever has not been reaped.
    daemon.waitForExit(std::chrono::seconds(5));
}

// Holds the port but never accepts, so a client gets no answer from it.
SilentListener::SilentListener(unsigned short port) : listener_(port) {}

PageServer::PageServer(std::string html) : html_(std::move(html)) {
    // Thrown before the thread exists, so nothing is left running when construction fails.
    if (!listener_.bound()) throw std::runtime_error("cannot listen");
    thread_ = std::thread([this] {
        for (int connection; (connection = acceptNext(listener_, stopping_)) >= 0;) {
            // The blank line after the headers is the sign to answer. The request itself is
            // dropped, so every path gets the same page.
            readUntil(connection, "\r\n\r\n");
            writeAll(connection, RecordingServer::page(html_));
            close(connection);
        }
    });
}

PageServer::~PageServer() {
    // Set before the shutdown, so that the woken thread finds it and leaves instead of trying
    // another accept.
    stopping_ = true;
    // Wakes the accept; the socket itself closes with the listener.
    shutdown(listener_.fd(), SHUT_RDWR);
    // The thread uses the page text and the listener, so it must be over before the members are
    // destroyed.
    thread_.join();
}

// Each value is a complete HTTP response, as page and redirect build them, and each key is a path
// without its query. The key "*" answers paths that have no entry of their own; without it they
// get a 404. Connections are served one after another.
RecordingServer::RecordingServer(std::map<std::string, std::string> responses)
    : responses_(std::move(responses)) {
    if (!listener_.bound()) throw std::runtime_error("cannot listen");
    thread_ = std::thread([this] {
        for (int connection; (connection = acceptNext(listener_, stopping_)) >= 0;) {
            const std::string request = readUntil(connection, "\r\n");
            // A connection that sends nothing (WebKit may open one ahead of a
            // load it then drops) carries no request.
            if (request.empty()) {
                close(connection);
                continue;
            }
            const std::string line = request.substr(0, request.find("\r\n"));
            // "METHOD target HTTP/1.1" becomes "METHOD target".
            const std::string recorded = line.substr(0, line.rfind(' '));
            {
                // Recorded before the answer is sent, so a client that has its response already
                // finds the request in requests(). The lock ends with this block, which lets
                // onRequest call requests() without a deadlock.
                const std::lock_guard lock(mutex_);
                requests_.push_back(recorded);
            }
            // Runs on the server's thread, and the client waits for its response until it returns.
            if (onRequest) onRequest(recorded);
            const auto space = recorded.find(' ');
            // For "GET /a?b=1 HTTP/1.1" the recorded text is "GET /a?b=1" and the path looked up
            // is "/a". A line without a space gives an empty path, which falls through to "*" or
            // the 404.
            std::string path = space == std::string::npos ? "" : recorded.substr(space + 1);
            path = path.substr(0, path.find('?'));
            auto found = responses_.find(path);
            if (found == responses_.end()) found = responses_.find("*");
            const std::string response =
                found != responses_.end()
                    ? found->second
                    : "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
            writeAll(connection, response);
            close(connection);
        }
    });
}

RecordingServer::~RecordingServer() {
    stopping_ = true;
    // Wakes the accept; the socket itself closes with the listener.
    shutdown(listener_.fd(), SHUT_RDWR);
    thread_.join();
}

std::vector<std::string> RecordingServer::requests() const {
    // Returns a copy made under the lock, because the server's thread may be adding to the list.
    const std::lock_guard lock(mutex_);
    return requests_;
}

// The length is counted in bytes, as HTTP requires, so a two-byte UTF-8 letter counts as two.
// "Connection: close" matches the server loops, which close after one response.
std::string RecordingServer::page(const std::string& html) {
    return "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
           std::to_string(html.size()) + "\r\nConnection: close\r\n\r\n" + html;
}

std::string RecordingServer::redirect(const std::string& location) {
    return "HTTP/1.1 302 Found\r\nLocation: " + location +
           "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
}

// Builds the child's environment and arguments, then starts it with stdout and stderr on pipes
// that pump reads. Throws if the pipes or the process cannot be made. With ownGroup the child
// leads a process group of its own, which signalGroup needs.
Child::Child(const fs::path& executable, const std::vector<std::string>& arguments,
             const std::map<std::string, std::optional<std::string>>& environment, bool ownGroup) {
    std::map<std::string, std::string> variables;
    for (char** entry = environ; *entry; ++entry) {
        const std::string text = *entry;
        // Split at the first equals sign, so "A=b=c" gives the name A and the value "b=c".
        const auto equals = text.find('=');
        if (equals != std::string::npos)
            variables[text.substr(0, equals)] = text.substr(equals + 1);
    }
    // A value replaces or adds a variable, std::nullopt removes it, and names not mentioned keep
    // what was inherited.
    for (const auto& [name, value] : environment) {
        if (value)
            variables[name] = *value;
        else
            variables.erase(name);
    }
    std::vector<std::string> envText;
    for (const auto& [name, value] : variables) envText.push_back(name + "=" + value);
    // Pointers are taken only once the list of strings is complete, because a growing vector moves
    // its strings and would leave earlier pointers dangling. The strings must also outlive the
    // posix_spawn call.
    std::vector<char*> envp;
    for (auto& text : envText) envp.push_back(text.data());
    envp.push_back(nullptr);

    // The path serves as argv[0] and as the file to run; posix_spawn does not search PATH.
    std::vector<std::string> argText = {executable.string()};
    argText.insert(argText.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (auto& text : argText) argv.push_back(text.data());
    argv.push_back(nullptr);

    int outPipe[2];
    int errPipe[2];
    if (pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The copy made by dup2 does not carry the close-on-exec flag, so it survives into the new
    // program while the original pipe ends do not.
    posix_spawn_file_actions_adddup2(&actions, outPipe[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, errPipe[1], STDERR_FILENO);
    // Only the standard descriptors, as a desktop launch gives: what else
    // the child holds it opened itself.
    posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    if (ownGroup) {
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
        // Group 0 means that the child's own pid becomes the group's id.
        posix_spawnattr_setpgroup(&attributes, 0);
    }
    const int failed = posix_spawn(&pid_, argv[0], &actions, &attributes, argv.data(), envp.data());
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    // The parent's write ends have to go, or its reads would never see the end of the pipes.
    close(outPipe[1]);
    close(errPipe[1]);
    outFd_ = outPipe[0];
    errFd_ = errPipe[0];
    if (failed != 0) throw std::runtime_error("posix_spawn failed");
    // This descriptor becomes readable when the child ends. It is -1 where the kernel lacks the
    // call, and pump then falls back to polling.
    pidfd_ = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
}

// A child not yet reaped is killed and waited for, so no zombie stays behind. One already reaped
// is left alone, since its number may belong to another process by now.
Child::~Child() {
    if (!status_ && !signalled_ && pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    if (pidfd_ >= 0) close(pidfd_);
    if (outFd_ >= 0) close(outFd_);
    if (errFd_ >= 0) close(errFd_);
}

// Reads what the pipes hold and notices the child's end; the web
// processes the child starts may keep the pipes open after it ended, so its
// end is watched through its pid descriptor rather than through the pipes.
bool Child::pump(std::chrono::milliseconds limit) {
    // poll skips negative descriptors, so a pipe already closed can keep its place here.
    pollfd fds[3] = {{outFd_, POLLIN, 0}, {errFd_, POLLIN, 0}, {pidfd_, POLLIN, 0}};
    // Without a pid descriptor (an old kernel) the child's end is looked for
    // every 50 ms.
    const auto wait = pidfd_ >= 0 ? limit : std::min(limit, std::chrono::milliseconds(50));
    // An interrupted poll counts as "still running"; the callers loop and check their own
    // deadlines.
    if (poll(fds, 3, static_cast<int>(wait.count())) < 0) return true;
    // Pretends the descriptor fired, so that the waitpid below looks for the child's end on every
    // pass.
    if (pidfd_ < 0) fds[2].revents = POLLIN;
    char buffer[4096];
    for (int i = 0; i < 2; ++i) {
        // A closed pipe may report POLLHUP alone. The read then returns 0, and the descriptor is
        // closed and marked -1.
        if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
        const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
        if (n > 0) {
            (i == 0 ? out_ : err_).append(buffer, static_cast<std::size_t>(n));
        } else {
            close(fds[i].fd);
            (i == 0 ? outFd_ : errFd_) = -1;
        }
    }
    if (fds[2].revents & POLLIN) {
        int status = 0;
        // With a pid descriptor the child is known to have ended, so a blocking call returns at
        // once. Without one, WNOHANG gives 0 while the child still runs, and nothing is recorded.
        if (waitpid(pid_, &status, pidfd_ >= 0 ? 0 : WNOHANG) == pid_) {
            // Collect what is left in the pipes without waiting for them to close.
            for (int fd : {outFd_, errFd_}) {
                if (fd < 0) continue;
                const int flags = fcntl(fd, F_GETFL);
                // The read loop ends with EAGAIN once the pipe is empty, even if a descendant
                // still holds the other end. The pipes stay non-blocking afterwards, which
                // waitForErrorOfDescendants allows for.
                fcntl(fd, F_SETFL, flags | O_NONBLOCK);
                ssize_t n;
                while ((n = read(fd, buffer, sizeof buffer)) > 0) {
                    (fd == outFd_ ? out_ : err_).append(buffer, static_cast<std::size_t>(n));
                }
            }
            // Only a normal end yields a status. A death by signal sets signalled_ instead, and
            // the waits treat either one as the end.
            if (WIFEXITED(status))
                status_ = WEXITSTATUS(status);
            else
                signalled_ = true;
            return false;
        }
    }
    return true;
}

// Looks through everything stderr has given since the start, so text that came earlier succeeds at
// once. Returns false at the limit, or when the child ends without having written it.
bool Child::waitForError(const std::string& needle, std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    while (err_.find(needle) == std::string::npos) {
        if (status_ || signalled_ || Clock::now() >= deadline) return false;
        // The last pump may have drained the awaited text along with the child's end, so it is
        // searched once more.
        if (!pump(std::chrono::milliseconds(remainingMs(deadline))))
            return err_.find(needle) != std::string::npos;
    }
    return true;
}

// Unlike waitForError, this goes on after the child itself has ended, since processes it started
// may still write to the same pipe. It gives up at the limit or once the last writer has closed
// the pipe.
bool Child::waitForErrorOfDescendants(const std::string& needle, std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    while (err_.find(needle) == std::string::npos) {
        if (errFd_ < 0 || Clock::now() >= deadline) return false;
        pollfd pfd{errFd_, POLLIN, 0};
        if (poll(&pfd, 1, remainingMs(deadline)) <= 0) continue;
        char buffer[4096];
        const ssize_t n = read(errFd_, buffer, sizeof buffer);
        if (n > 0) {
            err_.append(buffer, static_cast<std::size_t>(n));
        } else if (n == 0 || errno != EAGAIN) {
            close(errFd_);
            errFd_ = -1;
        }
    }
    return true;
}

// Empty both when the time runs out and when a signal ended the child.
std::optional<int> Child::waitForExit(std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    while (!status_ && !signalled_) {
        if (Clock::now() >= deadline) return std::nullopt;
        // Waiting through pump also empties the pipes; a child with much output would otherwise
        // block on a full one and never exit.
        pump(std::chrono::milliseconds(remainingMs(deadline)));
    }
    return status_;
}

// Does nothing once the child has been reaped, because its number may have been given to another
// process.
void Child::signal(int number) {
    if (!status_ && !signalled_) kill(pid_, number);
}

// Also sends nothing to a child started without ownGroup: it sits in the test's own group, so
// getpgid gives a different number.
void Child::signalGroup(int number) {
    // The group is named by its leader, which is still there to name it.
    if (!status_ && !signalled_ && getpgid(pid_) == pid_) kill(-pid_, number);
}

// Returns once the file holds the text, or false at the limit. The file and its folders need not
// exist yet.
bool waitForFileText(const fs::path& file, const std::string& needle,
                     std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    // Without an inotify instance (the user's are all taken on a busy
    // desktop) the file is read again every tenth of a second instead.
    const int fd = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    const int readAgainMs = 100;
    const auto holds = [&] {
        const FileRead read = readWholeFile(file);
        return read.status == FileRead::Status::ok && read.bytes.find(needle) != std::string::npos;
    };
    // Watch every existing folder on the way to the file, so the folders
    // and the file that appear later are noticed too.
    const auto watchAll = [&] {
        if (fd < 0) return;
        // Climbs from the file's folder to the nearest one that exists. With only /tmp/x present,
        // a wait for /tmp/x/Library/Logs/a.log fails to watch Logs and Library, then watches
        // /tmp/x; when Library appears, the next round watches that.
        for (fs::path folder = file.parent_path(); !folder.empty() && folder != folder.root_path();
             folder = folder.parent_path()) {
            inotify_add_watch(fd, folder.c_str(),
                              IN_CREATE | IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_TO);
            std::error_code ignored;
            if (fs::exists(folder, ignored)) break;
        }
    };
    bool found = false;
    while (true) {
        // Watches are set before the file is read, so a write to a watched folder between the two
        // leaves an event that wakes the poll. Adding a watch twice only updates the existing one.
        watchAll();
        if (holds()) {
            found = true;
            break;
        }
        pollfd pfd{fd, POLLIN, 0};
        // Checked after the read, so even a limit of zero looks at the file once.
        if (remainingMs(deadline) == 0) break;
        const int wait =
            fd < 0 ? std::min(readAgainMs, remainingMs(deadline)) : remainingMs(deadline);
        // With a descriptor of -1 poll ignores the entry and is merely a sleep.
        if (poll(&pfd, 1, wait) > 0) {
            char events[4096];
            // What the events say does not matter, but they must be taken out, or the next poll
            // would return at once for ever.
            while (read(fd, events, sizeof events) > 0) {
            }
        }
    }
    if (fd >= 0) close(fd);
    return found;
}

// Runs the default GLib main context until done() holds, testing it first, so a condition already
// met handles no events. done() may itself call runUntil, as waitForStandIn does through
// runInPage.
bool runUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    // A steady tick wakes the loop, so the condition is looked at even when
    // nothing else happens.
    const guint tick = g_timeout_add(
        20, +[](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
    bool ok = false;
    while (true) {
        if (done()) {
            ok = true;
            break;
        }
        if (Clock::now() >= deadline) break;
        // Blocks until something happens, which the tick keeps to about 20 ms, so the deadline is
        // noticed even on an idle loop.
        g_main_context_iteration(nullptr, TRUE);
    }
    g_source_remove(tick);
    return ok;
}

// Uses a connection of its own to the given address, so the process's default session bus is not
// involved. A name that already has an owner is reported as well. False if the connection fails or
// the limit passes.
bool waitForBusName(const std::string& address, const std::string& name,
                    std::chrono::milliseconds limit) {
    GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    if (!bus) return false;
    // The callback writes to this local through a pointer, so the watch is removed before the
    // function returns. The callback is delivered by the main loop, which runUntil drives.
    bool owned = false;
    const guint watch = g_bus_watch_name_on_connection(
        bus, name.c_str(), G_BUS_NAME_WATCHER_FLAGS_NONE,
        +[](GDBusConnection*, const gchar*, const gchar*, gpointer owned) {
            *static_cast<bool*>(owned) = true;
        },
        nullptr, &owned, nullptr);
    const bool appeared = runUntil([&] { return owned; }, limit);
    g_bus_unwatch_name(watch);
    g_dbus_connection_close_sync(bus, nullptr, nullptr);
    g_object_unref(bus);
    return appeared;
}

// Empty if the process is gone.
std::string commandOf(pid_t pid) {
    std::string name;
    std::getline(std::ifstream("/proc/" + std::to_string(pid) + "/comm"), name);
    return name;
}

namespace {
// The kernel keeps 15 characters of a command name, so the 16 letters of WebKitWebProcess lose
// their last one.
constexpr const char* kWebProcess = "WebKitWebProces";  // as the kernel shortens it

// A process that ended, even while its parent has not reaped it yet: a web
// process killed earlier stays in the table until the sandbox around it
// reaps it, and it is never the page's.
bool ended(pid_t pid) {
    std::string stat;
    std::getline(std::ifstream("/proc/" + std::to_string(pid) + "/stat"), stat);
    // The command name stands in brackets and may itself hold spaces or brackets, so the last one
    // counts: in "42 (a) b) S 1" the state S is two places after it.
    const auto close = stat.rfind(')');
    // A missing or cut-off entry means the process is gone.
    if (close == std::string::npos || close + 2 >= stat.size()) return true;
    const char state = stat[close + 2];
    return state == 'Z' || state == 'X';
}
}  // namespace

// Searches all descendants, not just direct children, since a sandbox process may stand between.
// Passing an earlier page's pid as other leaves that one out.
std::optional<pid_t> pageProcess(pid_t other) {
    for (const pid_t child : testkit::descendants(getpid()))
        if (child != other && commandOf(child) == kWebProcess && !ended(child)) return child;
    return std::nullopt;
}

// Kills the web process and returns its pid, or returns 0 with a failure recorded when there is
// none.
pid_t crashThePage() {
    const auto pid = pageProcess();
    if (!pid) {
        ADD_FAILURE() << "no web process runs the page";
        return 0;
    }
    // Held by a descriptor first, so the id cannot be another process's by
    // the time the signal goes; still ours and still the web process.
    const int held = static_cast<int>(::syscall(SYS_pidfd_open, *pid, 0));
    EXPECT_GE(held, 0) << "the web process ended by itself";
    if (held < 0) return *pid;
    if (testkit::descendants(getpid()).contains(*pid) && commandOf(*pid) == kWebProcess) {
        // Sent through the descriptor, which keeps naming the same process even if its number is
        // reused.
        EXPECT_EQ(::syscall(SYS_pidfd_send_signal, held, SIGKILL, nullptr, 0), 0);
    }
    ::close(held);
    return *pid;
}

// A variable that is set but empty counts as no display. Nothing is contacted, so a stale value
// still passes.
bool haveDisplay() {
    const char* display = getenv("DISPLAY");
    const char* wayland = getenv("WAYLAND_DISPLAY");
    return (display && *display) || (wayland && *wayland);
}

// Makes the view's asynchronous call look like a plain one by running the main loop until it
// answers. The outer optional tells whether an answer came and the inner one is the answer, so a
// failed call ends the wait at once; the caller gets an empty value for that and for a timeout.
std::optional<std::string> runInPage(PageWebView& view, const std::string& body) {
    // Shared with the call: an answer that comes after the wait gave up
    // still has somewhere to go.
    auto result = std::make_shared<std::optional<std::optional<std::string>>>();
    view.callAsync(body, {}, [result](std::optional<std::string> value) { *result = value; });
    runUntil([&] { return result->has_value(); }, std::chrono::seconds(20));
    return *result ? **result : std::nullopt;
}

// A failed call or unreadable answer becomes a marker string, so a comparison in a test fails with
// the cause in its message.
Json runInPageJson(PageWebView& view, const std::string& body) {
    const auto text = runInPage(view, body);
    if (!text) return Json("(call failed)");
    return json::parse(*text).value_or(Json("(not JSON)"));
}

bool waitForStandIn(PageWebView& view, const std::string& appURL) {
    return runUntil(
        [&] {
            return runInPage(
                       view,
                       "return !!window.tovrenStandIn && document.readyState === 'complete' && "
                       "location.origin === " +
                           Json(appURL).dump() + ";") == "true";
        },
        kStartLimit);
}

// The wait comes first because it is what gathers the output. The status is empty if the limit
// passed or a signal ended the child, and a child still running is killed on return.
ChildOutcome runChild(const fs::path& executable, const std::vector<std::string>& arguments,
                      const Environment& environment, std::chrono::milliseconds limit) {
    Child child(executable, arguments, environment);
    const auto status = child.waitForExit(limit);
    return {status, child.err(), child.out()};
}

// Builds the environment of an ordinary launch with home, XDG folders and session bus all private
// to the test, so the developer's own settings stay out of it. freePort may return the same number
// twice, so ports are drawn again until the three differ.
PersonalDesktop::PersonalDesktop() {
    unsigned short agentPort = testkit::freePort();
    while (agentPort == port) agentPort = testkit::freePort();
    unsigned short healthPort = testkit::freePort();
    while (healthPort == port || healthPort == agentPort) healthPort = testkit::freePort();
    environment = {{"HOME", home.path().string()},
                   {"XDG_CONFIG_HOME", (home / "config").string()},
                   {"XDG_DATA_HOME", (home / "share").string()},
                   {"XDG_STATE_HOME", (home / "state").string()},
                   {"XDG_CACHE_HOME", (home / "cache").string()},
                   {"TOVREN_WEB_URL", std::nullopt},
                   {"TOVREN_DATA_DIR", std::nullopt},
                   {"TMPDIR", std::nullopt},
                   {"TOVREN_PORT", std::to_string(port)},
                   {"TOVREN_INSTALLED_PORT", std::to_string(port)},
                   {"TOVREN_AGENT_PORT", std::to_string(agentPort)},
                   {"TOVREN_HEALTH_PORT", std::to_string(healthPort)},
                   {"DBUS_SESSION_BUS_ADDRESS", bus.address},
                   {"GTK_A11Y", "none"}};
}

// fs::copy does not make missing parent folders, so they are created first. Existing files are not
// overwritten: installing twice at one place throws.
fs::path PersonalDesktop::installBundle(const fs::path& place) const {
    const fs::path bundle = home / place;
    fs::create_directories(bundle.parent_path());
    fs::copy(TOVREN_TEST_BUNDLE, bundle, fs::copy_options::recursive);
    return bundle;
}

// Overlapping matches count, because the search moves on by one character: "aa" occurs twice in
// "aaa".
std::size_t occurrences(const std::string& text, const std::string& needle) {
    std::size_t count = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        ++count;
    return count;
}

TestRunPlaces::TestRunPlaces(const fs::path& folder, const std::string& name)
    : data(folder / name), port(testkit::freePort()), agentPort(testkit::freePort()) {
    // Creates one level only, so the parent folder must exist already.
    fs::create_directory(data);
    while (agentPort == port) agentPort = testkit::freePort();
}

// Works on its own copy of the variables and replaces just these three; other entries, including
// those set to std::nullopt, pass through.
Environment TestRunPlaces::into(Environment environment) const {
    environment["TOVREN_DATA_DIR"] = data.string();
    environment["TOVREN_PORT"] = std::to_string(port);
    environment["TOVREN_AGENT_PORT"] = std::to_string(agentPort);
    return environment;
}

// The health answer is checked first, to be sure that this service and not another is on the port,
// and then the page. A failed ASSERT leaves only this function, so a caller that goes on has to
// check HasFatalFailure.
void expectServesItsPage(const std::string& base) {
    HttpClient http;
    const auto health =
        http.sendAndWait({.method = "GET", .url = base + "/api/health", .timeout = std::chrono::milliseconds(5000)});
    ASSERT_TRUE(health.ok());
    EXPECT_EQ(health.response->status, 200);
    const auto probe = json::parseObject(health.response->body);
    ASSERT_TRUE(probe);
    EXPECT_EQ((*probe)["service"], "tovren-local");
    EXPECT_EQ((*probe)["ok"], true);
    const auto page =
        http.sendAndWait({.method = "GET", .url = base + "/", .timeout = std::chrono::milliseconds(5000)});
    ASSERT_TRUE(page.ok());
    EXPECT_EQ(page.response->status, 200);
    EXPECT_NE(page.response->body.find("<script src=\"/app.js\""), std::string::npos);
}

}  // namespace tovren::test
