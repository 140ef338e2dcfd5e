#pragma once
// The private desktop session of the tests against a real Evolution Data
// Server: a session bus of the test process's own in a temporary home, on
// which the source registry and the calendar factory start by D-Bus
// activation. libecal keeps its first bus connection, so there is one
// session per process and its services live until the process exits.
#include <gtest/gtest.h>
#include <libecal/libecal.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "calendar/desktop/EdsCalendarConnect.h"
#include "platform/GObjectPtr.h"
#include "testkit/BusStartedProcess.h"
#include "testkit/MissingComponent.h"
#include "testkit/PrivateBus.h"
#include "testkit/PrivateHome.h"

namespace tovren::edstest {

namespace fs = std::filesystem;

struct Session {
    bool tried = false;
    bool installed = false;
    bool ready = false;
    fs::path root;
    testkit::PrivateBus* bus = nullptr;
};

inline Session& session() {
    static Session s;
    return s;
}

// Starts the session once; afterwards says whether it runs. `installed`
// tells apart a machine without EDS or dbus-daemon (the tests skip).
inline bool start(bool* installed = nullptr) {
    Session& s = session();
    if (!s.tried) {
        s.tried = true;
        s.installed = fs::exists("/usr/libexec/evolution-source-registry") &&
                      testkit::PrivateBus::available();
        if (s.installed) {
            // The bus hands this environment to the services it starts.
            s.root = testkit::adoptPrivateHome("tovren-eds-").value_or(fs::path());
            if (!s.root.empty()) {
                std::atexit([] {
                    // The services the bus activated leave when it goes.
                    delete session().bus;
                    if (!session().root.empty()) fs::remove_all(session().root);
                });
                ::setenv("TZ", "UTC", 1);
                try {
                    s.bus = new testkit::PrivateBus();
                    ::setenv("DBUS_SESSION_BUS_ADDRESS", s.bus->address().c_str(), 1);
                    s.ready = true;
                } catch (const std::exception&) {
                }
            }
        }
    }
    if (installed) *installed = s.installed;
    return s.ready;
}

inline const fs::path& root() { return session().root; }

// A test on the session; skipped where EDS or dbus-daemon is not installed.
class SessionTest : public ::testing::Test {
protected:
    void SetUp() override {
        bool installed = false;
        const bool ready = start(&installed);
        if (!installed) TOVREN_SKIP_MISSING("evolution-data-server or dbus-daemon is not installed");
        ASSERT_TRUE(ready) << "the private session bus did not start";
    }
};

// A client of a calendar of its own, as another program (GNOME Calendar)
// holds one; null when it cannot open.
inline GObjectPtr<ECalClient> openCalendar(const std::string& calendarId) {
    GObjectPtr<ESourceRegistry> registry(e_source_registry_new_sync(nullptr, nullptr));
    if (!registry) return {};
    GObjectPtr<ESource> source(e_source_registry_ref_source(registry.get(), calendarId.c_str()));
    if (!source) return {};
    GError* error = nullptr;
    auto client = eds::connectCalendar(source.get(), &error);
    if (error) g_error_free(error);
    return client;
}

// A call on the bus itself; null when it fails.
inline GVariant* askBus(const char* method, GVariant* arguments, const char* type) {
    GObjectPtr<GDBusConnection> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr));
    if (!bus) {
        if (arguments) g_variant_unref(g_variant_ref_sink(arguments));
        return nullptr;
    }
    return g_dbus_connection_call_sync(
        bus.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", method,
        arguments, G_VARIANT_TYPE(type), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
}

// The uids of the events of an iCalendar component (a calendar, or one event).
inline std::set<std::string> eventUids(ICalComponent* top) {
    std::set<std::string> uids;
    if (!top) return uids;
    if (i_cal_component_isa(top) == I_CAL_VEVENT_COMPONENT) {
        if (const char* uid = i_cal_component_get_uid(top)) uids.insert(uid);
        return uids;
    }
    for (ICalComponent* each = i_cal_component_get_first_component(top, I_CAL_VEVENT_COMPONENT);
         each; each = i_cal_component_get_next_component(top, I_CAL_VEVENT_COMPONENT)) {
        GObjectPtr<ICalComponent> event(each);
        if (const char* uid = i_cal_component_get_uid(event.get())) uids.insert(uid);
    }
    return uids;
}

// Whether every local calendar's file holds the events its factory answers
// with: the factory saves a change a moment after it has answered, so one
// killed at once loses it, which is the factory's matter and not what the
// tests that end it look at.
inline bool localCalendarsSaved(ESourceRegistry* registry) {
    GList* sources = e_source_registry_list_enabled(registry, E_SOURCE_EXTENSION_CALENDAR);
    bool saved = true;
    for (GList* l = sources; l && saved; l = l->next) {
        auto* source = static_cast<ESource*>(l->data);
        auto* backend = static_cast<ESourceBackend*>(
            e_source_get_extension(source, E_SOURCE_EXTENSION_CALENDAR));
        if (g_strcmp0(e_source_backend_get_backend_name(backend), "local") != 0) continue;
        GError* error = nullptr;
        auto client = eds::connectCalendar(source, &error);
        if (error) g_error_free(error);
        if (!client) {
            saved = false;
            break;
        }
        GSList* objects = nullptr;
        std::set<std::string> answered;
        if (!e_cal_client_get_object_list_sync(client.get(), "#t", &objects, nullptr, nullptr)) {
            saved = false;
            break;
        }
        for (GSList* o = objects; o; o = o->next) {
            for (const auto& uid : eventUids(static_cast<ICalComponent*>(o->data)))
                answered.insert(uid);
        }
        g_slist_free_full(objects, g_object_unref);
        // The file backend keeps the person's own calendar in "system".
        const std::string uid = e_source_get_uid(source);
        const fs::path file = fs::path(g_get_user_data_dir()) / "evolution" / "calendar" /
                              (uid == "system-calendar" ? std::string("system") : uid) /
                              "calendar.ics";
        std::ifstream in(file);
        std::stringstream text;
        text << in.rdbuf();
        GObjectPtr<ICalComponent> top(
            text.str().empty() ? nullptr : i_cal_component_new_from_string(text.str().c_str()));
        saved = eventUids(top.get()) == answered;
    }
    g_list_free_full(sources, g_object_unref);
    return saved;
}

// Ends the calendar factory this session's bus started, as a crash or an
// update would, and waits until it is gone. What it answered is saved first
// (localCalendarsSaved(), for up to 30 s). Only a process that owns the
// factory's name on this bus and was started by it (the bus names itself
// in the environment of what it starts) is ended. False when no such
// process runs.
inline bool endCalendarFactory() {
    Session& s = session();
    if (!s.ready) return false;
    GObjectPtr<ESourceRegistry> registry(e_source_registry_new_sync(nullptr, nullptr));
    if (!registry) return false;
    const auto saveLimit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!localCalendarsSaved(registry.get())) {
        if (std::chrono::steady_clock::now() > saveLimit) {
            ADD_FAILURE() << "the calendar factory did not save what it answered within 30 s";
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // The factory's name carries its interface version
    // ("org.gnome.evolution.dataserver.Calendar8").
    std::string name;
    if (GVariant* names = askBus("ListNames", nullptr, "(as)")) {
        GVariantIter* iter = nullptr;
        const char* each = nullptr;
        g_variant_get(names, "(as)", &iter);
        while (g_variant_iter_next(iter, "&s", &each)) {
            if (std::string(each).starts_with("org.gnome.evolution.dataserver.Calendar"))
                name = each;
        }
        g_variant_iter_free(iter);
        g_variant_unref(names);
    }
    if (name.empty()) return false;
    GVariant* answer =
        askBus("GetConnectionUnixProcessID", g_variant_new("(s)", name.c_str()), "(u)");
    if (!answer) return false;
    guint32 pid = 0;
    g_variant_get(answer, "(u)", &pid);
    g_variant_unref(answer);

    testkit::BusStartedProcess factory(static_cast<pid_t>(pid), s.bus->address());
    return factory.signal(SIGKILL) && factory.waitEnded(std::chrono::seconds(30));
}

// While it lives, the calendar factory cannot start, as after a broken
// update: the bus finds a service of the factory's name in the private home
// before the installed one, and that service exits at once. A factory that
// runs already is not touched.
class CalendarFactoryBarred {
public:
    CalendarFactoryBarred() {
        const fs::path installed = "/usr/share/dbus-1/services";
        // The bus looks into the private home's data folder first.
        const char* data = std::getenv("XDG_DATA_HOME");
        if (!data) return;
        std::error_code error;
        for (const auto& entry : fs::directory_iterator(installed, error)) {
            const std::string name = entry.path().stem().string();
            if (name.starts_with("org.gnome.evolution.dataserver.Calendar")) {
                file_ = fs::path(data) / "dbus-1" / "services" / entry.path().filename();
                fs::create_directories(file_.parent_path());
                std::ofstream(file_) << "[D-BUS Service]\nName=" << name << "\nExec=/bin/false\n";
            }
        }
        ok_ = !file_.empty() && reload();
    }
    ~CalendarFactoryBarred() {
        if (!file_.empty()) fs::remove(file_);
        reload();
    }
    CalendarFactoryBarred(const CalendarFactoryBarred&) = delete;
    CalendarFactoryBarred& operator=(const CalendarFactoryBarred&) = delete;

    // Whether the bus reads the barring service.
    bool ok() const { return ok_; }

private:
    // The bus reads its service folders again before it answers.
    static bool reload() {
        GVariant* answer = askBus("ReloadConfig", nullptr, "()");
        if (answer) g_variant_unref(answer);
        return answer != nullptr;
    }
    fs::path file_;
    bool ok_ = false;
};

}  // namespace tovren::edstest
