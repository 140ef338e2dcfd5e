/*
 * Drives KWin through a script loaded over D-Bus and answers questions about windows from that
 * script's last report. Reports arrive as Update calls and replace the window list, from which the
 * front app is worked out and observers are told. Orders go the other way: queued as JSON, each is
 * handed over as the reply to a Next call. Starting registers the object, writes a copy of the
 * script naming this connection, loads and runs it, then waits under two timers for the first
 * report. Unloading undoes this, also after a start that failed halfway.
 */
#include "blocker/host/kwin/KwinDesktop.h"

#include <gio/gio.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <set>
#include <nlohmann/json.hpp>
#include <utility>

#include "blocker/host/WindowApps.h"
#include "blocker/host/DesktopObservers.h"
#include "platform/AppPaths.h"
#include "platform/Bundle.h"
#include "platform/GObjectPtr.h"
#include "support/AtomicFile.h"
#include "support/Json.h"
#include "support/Log.h"

namespace tovren {

namespace {

constexpr const char* kwinBlockerPath = "/com/quelvarion/tovren/KWinBlocker";
// GDBus checks incoming calls against this text before methodCall sees them, so a new method has
// to be declared here as well as handled there. It is also why methodCall can unpack Update's one
// string without checking its type.
constexpr const char* kwinBlockerXml =
    "<node><interface name='com.quelvarion.tovren.KWinBlocker'>"
    "<method name='Update'><arg type='s' name='state' direction='in'/></method>"
    "<method name='Next'><arg type='s' name='command' direction='out'/></method>"
    "</interface></node>";
// A waiting "Next" is answered with nothing before D-Bus's own time limit
// (25 s) would end it as an error.
constexpr guint kwinNextIdleSeconds = 20;
constexpr int kwinCallMilliseconds = 3000;
// A script that runs reports at once; one silent this long failed in KWin.
constexpr guint kwinFirstReportSeconds = 10;
// Until then, whether KWin still holds it is asked this often: KWin unloads
// a script that fails as it starts.
constexpr guint kwinStillLoadedMs = 250;
constexpr const char* kwinHelperName = "the KWin script";
// Where the script takes its partner: the app's unique bus name, written in
// for each load.
constexpr std::string_view kwinPartnerMark = "TOVREN_PARTNER";

}  // namespace

// One window as the last report described it. The defaults stand for what a report leaves out: no
// pid gives 0, and a window not said to be otherwise counts as ordinary. An empty appID means no
// app could be named, and front passes such a window over.
struct KwinWindow {
    std::uint32_t id = 0;
    std::string appID;
    std::int32_t pid = 0;
    BrowserBounds bounds;
    std::string title;
    bool minimized = false;
    bool keptAbove = false;
    bool ordinary = true;
};

namespace {

// Takes the error over and frees it, so the caller must not touch it afterwards. A null error
// reads as "unknown".
std::string kwinErrorText(GError* error) {
    std::string text = error ? error->message : "unknown";
    if (error) g_error_free(error);
    return text;
}

// A call to KWin; the reply, or nullopt (said in the log).
GVariantPtr kwinCall(GDBusConnection* bus, const char* path, const char* interface,
                     const char* method, GVariant* arguments, const GVariantType* reply) {
    // The call consumes floating arguments, so callers pass the result of g_variant_new straight
    // in. A reply of another type than asked for also ends as an error, which lets callers unpack
    // the result unchecked.
    GError* error = nullptr;
    GVariant* result =
        g_dbus_connection_call_sync(bus, "org.kde.KWin", path, interface, method, arguments, reply,
                                    G_DBUS_CALL_FLAGS_NONE, kwinCallMilliseconds, nullptr, &error);
    if (!result) {
        logLine(std::string("blocker: KWin did not answer ") + method + " on " + path + ": " +
                kwinErrorText(error));
    }
    return GVariantPtr(result);
}

std::filesystem::path kwinDefaultScript() {
    if (auto bundle = Bundle::main()) {
        if (auto resources = bundle->resources()) return *resources / "kwin" / "tovren-blocker.js";
    }
    return {};
}

}  // namespace

// The state behind KwinDesktop and the receiver of GLib's callbacks. The registration and the
// timers hold a bare pointer to it, so unload has to run before it is freed.
struct KwinDesktop::Impl {
    GObjectPtr<GDBusConnection> bus;
    WindowApps apps;
    guint registration = 0;
    // The copy of the script KWin loads, with this connection as its
    // partner; gone once KWin has read it.
    std::filesystem::path loadedCopy;
    // Set when KWin hands out a script number, before the script is run, so that one KWin would
    // not run is still unloaded. Hiding, activating and placing refuse while it is false.
    bool loaded = false;
    std::string api;
    DesktopHelperState state;
    guint silenceTimeout = 0;
    guint stillLoadedCheck = 0;
    // The windows as the script last reported them, top-most first.
    std::vector<KwinWindow> windows;
    std::optional<std::uint32_t> active;
    // The windows that were active since the script reported first, the
    // latest first.
    std::vector<std::uint32_t> focused;
    // KWin's window ids (UUIDs) and the numbers handed out for them.
    std::map<std::string, std::uint32_t> idsByKwinID;
    std::map<std::uint32_t, std::string> kwinIDs;
    // Starts at 1 and counts up, which leaves 0 free to mean no window, as in front(0). Numbers
    // are not handed back, so one kept from a closed window does not come to name a new one.
    std::uint32_t nextID = 1;
    // The script's waiting "Next", and the commands not yet taken.
    GDBusMethodInvocation* waiting = nullptr;
    guint waitingTimeout = 0;
    std::vector<std::string> commands;
    DesktopObservers observers;
    std::optional<BlockerFrontmost> lastFront;
    // What KWin keeps on the card against the script, as the script told
    // it last ("minimised, below other windows"); empty when nothing.
    std::string cardKeptBack;

    // emplace leaves a known id alone: the first window seen gets 1, the second 2, and asking for
    // the first again gives 1 without using up a number.
    std::uint32_t idFor(const std::string& kwinID) {
        auto [it, added] = idsByKwinID.emplace(kwinID, nextID);
        if (added) kwinIDs[nextID++] = kwinID;
        return it->second;
    }

    // Only KWin itself may talk to this object: the sender must be the
    // connection that owns org.kde.KWin.
    bool fromKwin(const char* sender) {
        // Asked afresh for each call, because a KWin that restarted has a new unique name and a
        // remembered owner would shut it out. The sender is a unique name too, filled in by the
        // bus, so the two compare directly. No reply or no owner counts as not KWin.
        GError* error = nullptr;
        GVariantPtr reply(g_dbus_connection_call_sync(
            bus.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
            "GetNameOwner", g_variant_new("(s)", "org.kde.KWin"), G_VARIANT_TYPE("(s)"),
            G_DBUS_CALL_FLAGS_NONE, kwinCallMilliseconds, nullptr, &error));
        if (!reply) {
            if (error) g_error_free(error);
            return false;
        }
        const char* owner = nullptr;
        g_variant_get(reply.get(), "(&s)", &owner);
        return sender && owner && std::string(sender) == owner;
    }

    // Runs from the main loop. An invocation is answered here at once, except that of a Next,
    // which stays in waiting until a command, the idle limit, a newer Next or unload answers it.
    static void methodCall(GDBusConnection*, const gchar* sender, const gchar*, const gchar*,
                           const gchar* method, GVariant* parameters,
                           GDBusMethodInvocation* invocation, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        if (!self->fromKwin(sender)) {
            g_dbus_method_invocation_return_dbus_error(
                invocation, "org.freedesktop.DBus.Error.AccessDenied", "only KWin may call this");
            return;
        }
        if (g_strcmp0(method, "Update") == 0) {
            const char* state = nullptr;
            g_variant_get(parameters, "(&s)", &state);
            g_dbus_method_invocation_return_value(invocation, nullptr);
            self->update(state ? state : "");
        } else if (g_strcmp0(method, "Next") == 0) {
            // A newer wait replaces an older one, which goes empty-handed.
            self->answerWaiting("{\"do\":\"none\"}");
            self->waiting = invocation;
            self->waitingTimeout =
                g_timeout_add_seconds(kwinNextIdleSeconds, &Impl::waitedLong, self);
            // Commands may have queued up while no Next was waiting; without this the oldest would
            // lie there until another send.
            self->flushCommands();
        } else {
            g_dbus_method_invocation_return_dbus_error(
                invocation, "org.freedesktop.DBus.Error.UnknownMethod", "no such method");
        }
    }

    static gboolean waitedLong(gpointer data) {
        auto* self = static_cast<Impl*>(data);
        // The return value removes this source. Zeroing its number first keeps answerWaiting from
        // removing it a second time.
        self->waitingTimeout = 0;
        self->answerWaiting("{\"do\":\"none\"}");
        return G_SOURCE_REMOVE;
    }

    // Ends the wait, if there is one, along with its timer. Both fields are emptied as they are
    // used, so no invocation is answered twice. Without a wait the command is lost, which is why
    // flushCommands looks at waiting before it takes one from the queue.
    void answerWaiting(const std::string& command) {
        if (waitingTimeout != 0) g_source_remove(std::exchange(waitingTimeout, 0));
        if (auto* invocation = std::exchange(waiting, nullptr)) {
            g_dbus_method_invocation_return_value(invocation,
                                                  g_variant_new("(s)", command.c_str()));
        }
    }

    // One Next carries one command. With minimize and activate queued, the waiting Next gets
    // minimize, and activate stays until the script calls Next again.
    void flushCommands() {
        if (!waiting || commands.empty()) return;
        std::string command = std::move(commands.front());
        commands.erase(commands.begin());
        answerWaiting(command);
    }

    // Queues an order such as {"do":"minimize","ids":[...]} and hands it over at once if a Next is
    // waiting. Numbers that no longer have a KWin id are left out of the list. The script sends no
    // result back for an order; its effect shows in later reports.
    void send(const char* what, const std::vector<std::uint32_t>& ids,
              std::optional<Json> frame = std::nullopt) {
        Json list = Json::array();
        for (auto id : ids) {
            if (auto found = kwinIDs.find(id); found != kwinIDs.end())
                list.push_back(found->second);
        }
        Json command{{"do", what}, {"ids", list}};
        if (frame) command["frame"] = std::move(*frame);
        commands.push_back(json::compact(command).value_or("{}"));
        flushCommands();
    }

    // Turns one report into the new state; text that is not a JSON object changes nothing. The
    // order matters: the windows are replaced first, then the active window and the focus history,
    // then stale ids go, and the front app is worked out last from all of these.
    void update(const std::string& text) {
        auto report = json::parseObject(text);
        if (!report) return;
        // The first report is the proof that the script works. One that comes after the silence
        // limit still turns the failed state into running.
        if (!state.running()) {
            state = {DesktopHelperState::Kind::running, {}};
            stopWaitingForFirstReport();
        }
        forgetLoadedCopy();
        const std::string reportedAPI = report->value("api", std::string());
        if (api.empty() && !reportedAPI.empty()) {
            logLine("blocker: the KWin script runs with " +
                    std::string(reportedAPI == "plasma6"
                                    ? "Plasma 6's interface (workspace.windowList)"
                                    : "KWin 5's interface (workspace.clientList)"));
        }
        api = reportedAPI;
        std::vector<KwinWindow> fresh;
        if (const Json* list = json::member(*report, "windows"); list && list->is_array()) {
            for (const Json& item : *list) {
                if (!item.is_object()) continue;
                KwinWindow w;
                w.id = idFor(item.value("id", std::string()));
                const std::string desktopFile = item.value("desktopFile", std::string());
                w.pid = static_cast<std::int32_t>(
                    json::asIntegral(item.value("pid", Json(0))).value_or(0));
                // By its process, else by the name KWin gives it.
                w.appID = apps.appOf(w.pid, !desktopFile.empty()
                                                ? desktopFile
                                                : item.value("resourceClass", std::string()));
                w.bounds = BrowserBounds{json::asNumber(item.value("x", Json(0))).value_or(0),
                                         json::asNumber(item.value("y", Json(0))).value_or(0),
                                         json::asNumber(item.value("width", Json(0))).value_or(0),
                                         json::asNumber(item.value("height", Json(0))).value_or(0)};
                w.title = item.value("title", std::string());
                w.minimized = item.value("minimized", false);
                w.keptAbove = item.value("keptAbove", false);
                w.ordinary = item.value("ordinary", true);
                fresh.push_back(std::move(w));
            }
        }
        windows = std::move(fresh);
        tellCardKeptBack(*report);
        std::set<std::int32_t> pids;
        for (const auto& w : windows) pids.insert(w.pid);
        apps.keepOnly(pids);
        const std::string activeID = report->value("active", std::string());
        // idFor may hand out a number here for an active window that the list left out; the
        // clean-up below spares it.
        active = activeID.empty() ? std::nullopt : std::optional(idFor(activeID));
        if (active) {
            // Moves the window to the front without a duplicate: with 3, 1 remembered and 1
            // active, the list becomes 1, 3. While no window is active the history stays as it is.
            std::erase(focused, *active);
            focused.insert(focused.begin(), *active);
        }
        // Windows gone take their ids along.
        for (auto it = kwinIDs.begin(); it != kwinIDs.end();) {
            const bool listed = std::any_of(windows.begin(), windows.end(),
                                            [&](const KwinWindow& w) { return w.id == it->first; });
            if (listed || (active && *active == it->first)) {
                ++it;
            } else {
                // The value of this entry is the key into the other map, so the entry there has to
                // go before this one is erased.
                std::erase(focused, it->first);
                idsByKwinID.erase(it->second);
                it = kwinIDs.erase(it);
            }
        }
        auto now = app(front(0));
        // Apps and processes are compared, not windows, so moving between two windows of one
        // process tells nobody. A change to no app is remembered but not told; going from an app
        // to none and back therefore tells that app again.
        if (now == lastFront) return;
        lastFront = now;
        if (now) observers.tell(*now);
    }

    // A window rule of the person's can force on the card what the script
    // cannot undo (minimised, Keep Below, no Keep Above): KWin holds it
    // against any script while the rule stands. Told in the log when it
    // starts and when it ends; a card that went takes it along untold.
    void tellCardKeptBack(const Json& report) {
        // An array with entries names what is forced, an empty one says the card is free, and no
        // array says there is no card. So ["minimised", "below other windows"] is logged once as
        // "minimised, below other windows" and stays quiet while reports repeat it.
        const Json* kept = json::member(report, "cardKeptBack");
        std::string now;
        if (kept && kept->is_array()) {
            for (const Json& what : *kept) {
                if (!what.is_string()) continue;
                now += (now.empty() ? "" : ", ") + what.get<std::string>();
            }
        }
        if (now == cardKeptBack) return;
        const bool cardGone = !kept || !kept->is_array();
        if (!now.empty()) {
            logLine("blocker: KWin keeps the card " + now +
                    " against the script: a window rule forces it, and the window under the "
                    "card may show while the rule stands");
        } else if (!cardGone) {
            logLine("blocker: KWin lets the script hold the card again");
        }
        cardKeptBack = std::move(now);
    }

    // The pointer leads into windows and holds until the next report replaces the list.
    const KwinWindow* find(std::uint32_t id) const {
        for (const auto& w : windows) {
            if (w.id == id) return &w;
        }
        return nullptr;
    }

    // The window with the focus, when it is an ordinary one shown that names
    // an app, other than `passOver`; else the one of those that had the
    // focus last; else (none had it since the script came) the top-most one
    // not kept above: a window kept above lies over the one in use without
    // the focus.
    std::optional<std::uint32_t> front(std::uint32_t passOver) const {
        // Ids start at 1, so a passOver of 0 leaves no window out.
        const auto counts = [&](const KwinWindow& w) {
            return w.id != passOver && w.ordinary && !w.minimized && !w.appID.empty();
        };
        // Say window 5 is active but passed over, and focused holds 5, 2, 7 with 2 minimised. Then
        // 5 and 2 do not count and 7 is chosen, wherever it lies in the stack.
        if (active) {
            if (const KwinWindow* w = find(*active); w && counts(*w)) return w->id;
        }
        for (const auto id : focused) {
            if (const KwinWindow* w = find(id); w && counts(*w)) return w->id;
        }
        for (const auto& w : windows) {
            if (counts(w) && !w.keptAbove) return w.id;
        }
        return std::nullopt;
    }

    std::optional<BlockerFrontmost> app(std::optional<std::uint32_t> window) const {
        if (!window) return std::nullopt;
        const KwinWindow* w = find(*window);
        if (!w || w->appID.empty()) return std::nullopt;
        return BlockerFrontmost{w->appID, w->pid};
    }

    // Writes the copy of `script` that KWin loads, with this connection's
    // unique name as its partner, into a file of this user's own.
    bool writeLoadedCopy(const std::filesystem::path& script) {
        // Sets the state and logs it. The false travels through load and start to the constructor,
        // whose unload also removes a half-written copy.
        const auto fail = [&](const std::string& why) {
            state = {DesktopHelperState::Kind::failed, why};
            logLine("blocker: " + describeDesktopHelper(kwinHelperName, state));
            return false;
        };
        FileRead read = readWholeFile(script);
        if (read.status != FileRead::Status::ok)
            return fail("cannot read " + script.string() + ": " + read.error.message());
        // The mark must occur exactly once: with none the script would get no partner, and of two
        // just the first would be replaced.
        const auto mark = read.bytes.find(kwinPartnerMark);
        if (mark == std::string::npos ||
            read.bytes.find(kwinPartnerMark, mark + 1) != std::string::npos)
            return fail(script.string() + " has no one place for its partner");
        const char* unique = g_dbus_connection_get_unique_name(bus.get());
        if (!unique) return fail("this connection has no name on the bus");
        // dump adds the quotes, so a name like :1.42 goes in as the string literal ":1.42". The
        // mark in the script therefore has to stand without quotes.
        read.bytes.replace(mark, kwinPartnerMark.size(), Json(unique).dump());
        // A relative path could mean another place to KWin, which has its own working directory,
        // so it is passed over for the temporary folder.
        const char* runtime = getenv("XDG_RUNTIME_DIR");
        const std::filesystem::path folder = runtime && std::filesystem::path(runtime).is_absolute()
                                                 ? std::filesystem::path(runtime)
                                                 : AppPaths::temporaryFolder();
        std::string name = (folder / "tovren-kwin-blocker-XXXXXX.js").string();
        // mkstemps fills in the six X's in place and creates a new file that just this user can
        // read and write. The 3 is the length of the ".js" ending it must leave alone.
        const int fd = mkstemps(name.data(), 3);
        if (fd < 0) return fail("cannot write its copy in " + folder.string());
        loadedCopy = name;
        std::string_view left = read.bytes;
        // write may take fewer bytes than offered: if it takes 4096 of 5000, the loop goes on with
        // the last 904. An interrupted call is repeated; another failure leaves bytes over, which
        // is what the check below looks for.
        while (!left.empty()) {
            const ssize_t written = ::write(fd, left.data(), left.size());
            if (written < 0 && errno == EINTR) continue;
            if (written <= 0) break;
            left.remove_prefix(static_cast<std::size_t>(written));
        }
        ::close(fd);
        if (!left.empty()) return fail("cannot write its copy " + loadedCopy.string());
        return true;
    }

    // Can be called repeatedly, since the path is emptied as it is used. Failing to remove the
    // file is ignored.
    void forgetLoadedCopy() {
        if (loadedCopy.empty()) return;
        std::error_code ignored;
        std::filesystem::remove(std::exchange(loadedCopy, {}), ignored);
    }

    // Takes the script from file to running and sets the state to the reason when a step fails.
    // True means KWin accepted the run call, not that the script works; the first report or one of
    // the two timers settles that later.
    bool load(const std::filesystem::path& script) {
        // One left behind by a copy of the app that ended without unloading.
        kwinCall(bus.get(), "/Scripting", "org.kde.kwin.Scripting", "unloadScript",
                 g_variant_new("(s)", scriptName), G_VARIANT_TYPE("(b)"));
        if (!writeLoadedCopy(script)) return false;
        auto id =
            kwinCall(bus.get(), "/Scripting", "org.kde.kwin.Scripting", "loadScript",
                     g_variant_new("(ss)", loadedCopy.c_str(), scriptName), G_VARIANT_TYPE("(i)"));
        if (!id) {
            state = {DesktopHelperState::Kind::unreachable, "KWin's scripting did not answer"};
            return false;
        }
        gint32 number = -1;
        g_variant_get(id.get(), "(i)", &number);
        if (number < 0) {
            state = {DesktopHelperState::Kind::failed, "KWin refused to load " + script.string()};
            logLine("blocker: " + describeDesktopHelper(kwinHelperName, state));
            return false;
        }
        loaded = true;
        // Plasma 6 names the script's object /Scripting/Script<id>; KWin
        // 5.27 names it /<id>.
        for (const std::string& path :
             {"/Scripting/Script" + std::to_string(number), "/" + std::to_string(number)}) {
            // Called directly and not through kwinCall, because one of the two paths is expected
            // to fail and should not be logged as KWin not answering. For script number 4 the
            // tries are /Scripting/Script4, then /4.
            GError* error = nullptr;
            GVariantPtr ran(g_dbus_connection_call_sync(
                bus.get(), "org.kde.KWin", path.c_str(), "org.kde.kwin.Script", "run", nullptr,
                nullptr, G_DBUS_CALL_FLAGS_NONE, kwinCallMilliseconds, nullptr, &error));
            if (ran) {
                logLine("blocker: the KWin script runs (" + path + ")");
                if (!state.running()) {
                    state = {DesktopHelperState::Kind::starting, {}};
                    silenceTimeout =
                        g_timeout_add_seconds(kwinFirstReportSeconds, &Impl::stayedSilent, this);
                    stillLoadedCheck =
                        g_timeout_add(kwinStillLoadedMs, &Impl::checkStillLoaded, this);
                }
                return true;
            }
            if (error) g_error_free(error);
        }
        state = {DesktopHelperState::Kind::failed, "KWin loaded it but would not run it"};
        logLine("blocker: " + describeDesktopHelper(kwinHelperName, state));
        return false;
    }

    // A timer's own callback zeroes its number before it gets here, so this removes just the other
    // one.
    void stopWaitingForFirstReport() {
        if (silenceTimeout != 0) g_source_remove(std::exchange(silenceTimeout, 0));
        if (stillLoadedCheck != 0) g_source_remove(std::exchange(stillLoadedCheck, 0));
    }

    void failBeforeReporting(const std::string& why) {
        stopWaitingForFirstReport();
        state = {DesktopHelperState::Kind::failed, why};
        logLine("blocker: " + describeDesktopHelper(kwinHelperName, state));
    }

    static gboolean stayedSilent(gpointer data) {
        auto* self = static_cast<Impl*>(data);
        self->silenceTimeout = 0;
        self->failBeforeReporting("it never reported; KWin's own log names the error in it");
        return G_SOURCE_REMOVE;
    }

    static gboolean checkStillLoaded(gpointer data) {
        auto* self = static_cast<Impl*>(data);
        auto reply = kwinCall(self->bus.get(), "/Scripting", "org.kde.kwin.Scripting",
                              "isScriptLoaded", g_variant_new("(s)", scriptName),
                              G_VARIANT_TYPE("(b)"));
        // No answer counts as still loaded: KWin is asked again at the next tick, and the silence
        // limit puts an end to the asking.
        gboolean stillLoaded = TRUE;
        if (reply) g_variant_get(reply.get(), "(b)", &stillLoaded);
        if (stillLoaded) return G_SOURCE_CONTINUE;
        self->stillLoadedCheck = 0;
        self->failBeforeReporting("KWin stopped it as it started; KWin's own log names the error "
                                  "in it");
        return G_SOURCE_REMOVE;
    }

    // Can run twice, from the constructor after a failed start and again from the destructor; the
    // second time registration is 0 and it stops early. Afterwards no timer points at this Impl.
    void unload() {
        stopWaitingForFirstReport();
        forgetLoadedCopy();
        if (registration == 0) return;
        // The script's wait ends with "stop": it asks no more.
        commands.clear();
        answerWaiting("{\"do\":\"stop\"}");
        if (loaded) {
            kwinCall(bus.get(), "/Scripting", "org.kde.kwin.Scripting", "unloadScript",
                     g_variant_new("(s)", scriptName), G_VARIANT_TYPE("(b)"));
            loaded = false;
        }
        g_dbus_connection_unregister_object(bus.get(), std::exchange(registration, 0));
        // Replies are queued, not written at once. Flushing gets the "stop" answer out before the
        // connection may be let go.
        g_dbus_connection_flush_sync(bus.get(), nullptr, nullptr);
    }

    // Registers the object before loading, so that it is there when the script makes its first
    // call. After a false the caller has to run unload, since the registration, the copy or the
    // loaded script may already exist.
    bool start(const std::filesystem::path& script) {
        static const GDBusInterfaceVTable vtable = {&Impl::methodCall, nullptr, nullptr, {}};
        GError* error = nullptr;
        GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kwinBlockerXml, &error);
        if (!info) {
            logLine("blocker: " + kwinErrorText(error));
            return false;
        }
        // The registration keeps its own reference to the interface description, so the parsed
        // node can be released right after it.
        registration = g_dbus_connection_register_object(
            bus.get(), kwinBlockerPath, info->interfaces[0], &vtable, this, nullptr, &error);
        g_dbus_node_info_unref(info);
        if (registration == 0) {
            logLine("blocker: cannot offer the KWin script's object: " + kwinErrorText(error));
            return false;
        }
        return load(script);
    }
};

// A start that fails still leaves an object that can be asked: helperState gives the reason, the
// window list is empty, and the calls that would change windows return false.
KwinDesktop::KwinDesktop(GDBusConnection* bus, std::optional<std::filesystem::path> script,
                         std::optional<std::vector<std::string>> desktopEntryFolders)
    : impl_(std::make_unique<Impl>()) {
    impl_->apps = WindowApps(AppResolver(DesktopEntryIds::load(std::move(desktopEntryFolders))));
    if (bus) {
        impl_->bus.reset(static_cast<GDBusConnection*>(g_object_ref(bus)));
    } else {
        GError* error = nullptr;
        impl_->bus.reset(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error));
        if (!impl_->bus) {
            impl_->state = {DesktopHelperState::Kind::unreachable,
                            "no session bus: " + kwinErrorText(error)};
            logLine("blocker: " + describeDesktopHelper(kwinHelperName, impl_->state));
            return;
        }
    }
    const std::filesystem::path file = script.value_or(kwinDefaultScript());
    if (file.empty() || !std::filesystem::is_regular_file(file)) {
        impl_->state = {DesktopHelperState::Kind::notInstalled, file.string() + " is missing"};
        logLine("blocker: " + describeDesktopHelper(kwinHelperName, impl_->state));
        return;
    }
    if (!impl_->start(file)) impl_->unload();
}

KwinDesktop::~KwinDesktop() {
    if (impl_->bus) impl_->unload();
}

// Asks for the description of /Scripting and looks for the scripting interface's name in it, so a
// name owner without that interface gives false. NO_AUTO_START keeps the question from starting a
// KWin that is not running. Failures are not logged; they simply mean no.
bool KwinDesktop::answersOn(GDBusConnection* given) {
    GObjectPtr<GDBusConnection> bus;
    if (given) {
        bus.reset(static_cast<GDBusConnection*>(g_object_ref(given)));
    } else {
        bus.reset(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr));
    }
    if (!bus) return false;
    GVariantPtr reply(g_dbus_connection_call_sync(
        bus.get(), "org.kde.KWin", "/Scripting", "org.freedesktop.DBus.Introspectable",
        "Introspect", nullptr, G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NO_AUTO_START,
        kwinCallMilliseconds, nullptr, nullptr));
    if (!reply) return false;
    const char* xml = nullptr;
    g_variant_get(reply.get(), "(&s)", &xml);
    return xml && std::string(xml).find("org.kde.kwin.Scripting") != std::string::npos;
}

std::string KwinDesktop::name() const { return "kwin"; }

DesktopAbilities KwinDesktop::abilities() {
    if (!available()) return {};
    return {.seesFrontApp = true,
            .hidesApps = true,
            .knowsWindowFrames = true,
            .placesCardOverWindows = true};
}

bool KwinDesktop::available() const { return impl_->loaded; }

std::string KwinDesktop::scriptInterface() const { return impl_->api; }

DesktopHelperState KwinDesktop::helperState() const { return impl_->state; }

std::optional<BlockerFrontmost> KwinDesktop::frontmost(std::uint32_t passOver) {
    return impl_->app(impl_->front(passOver));
}

std::optional<std::uint32_t> KwinDesktop::frontWindow(std::uint32_t passOver) {
    return impl_->front(passOver);
}

// Names every window the last report gave this app, those already minimised included. True means
// the order was queued, not that the windows are gone; false means there was nothing to order.
bool KwinDesktop::hide(const std::string& appID) {
    if (!impl_->loaded || appID.empty()) return false;
    std::vector<std::uint32_t> ids;
    for (const auto& w : impl_->windows) {
        if (w.appID == appID) ids.push_back(w.id);
    }
    if (ids.empty()) return false;
    impl_->send("minimize", ids);
    return true;
}

// The list runs from the top down, so the app's upper-most window is the one activated, even if it
// is minimised.
bool KwinDesktop::activate(const std::string& appID) {
    if (!impl_->loaded || appID.empty()) return false;
    for (const auto& w : impl_->windows) {
        if (w.appID != appID) continue;
        impl_->send("activate", {w.id});
        return true;
    }
    return false;
}

// Copies the last report in its stacking order. Minimised and not ordinary windows are included
// and marked, so the caller has to sort them out.
std::vector<BlockerReturnPlacement::Window> KwinDesktop::windows() {
    std::vector<BlockerReturnPlacement::Window> result;
    for (const auto& w : impl_->windows) {
        BlockerReturnPlacement::Window window;
        window.id = w.id;
        window.pid = w.pid;
        window.bounds = w.bounds;
        window.ordinary = w.ordinary;
        window.minimized = w.minimized;
        result.push_back(window);
    }
    return result;
}

std::string KwinDesktop::titleOf(std::uint32_t window) {
    const KwinWindow* w = impl_->find(window);
    return w ? w->title : std::string();
}

// The focus as KWin reported it, without front's conditions: it may be a window of this process or
// one that names no app.
std::optional<std::uint32_t> KwinDesktop::activeWindow() { return impl_->active; }

bool KwinDesktop::placeOwnWindow(std::uint32_t window, BrowserBounds frame) {
    // Only a window of this process; the script checks it again against
    // the process that owns our name on the bus.
    const KwinWindow* w = impl_->find(window);
    // The pid is the one from the last report, so a window just opened cannot be placed until a
    // report lists it. A frame without area, such as 0 by 600, is refused.
    if (!impl_->loaded || !w || w->pid != getpid() || frame.width <= 0 || frame.height <= 0)
        return false;
    impl_->send(
        "place", {window},
        Json{{"x", frame.x}, {"y", frame.y}, {"width", frame.width}, {"height", frame.height}});
    return true;
}

std::unique_ptr<BlockerWaitToken> KwinDesktop::observeActivation(
    std::function<void(BlockerFrontmost)> activated) {
    if (!available()) return DesktopObservers::none();
    // The app in front now is the starting point, so the first observer hears of the next change,
    // not of the present app; frontmost gives that one.
    if (impl_->observers.empty()) impl_->lastFront = impl_->app(impl_->front(0));
    return impl_->observers.add(std::move(activated));
}

}  // namespace tovren
