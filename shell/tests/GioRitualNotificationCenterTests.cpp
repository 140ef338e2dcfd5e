/*
 * Tests desktop notifications over real D-Bus traffic on a private message bus, so the result does
 * not depend on the desktop running the tests. Fake services take names on that bus, record what
 * they are sent, and emit clicks as signals. Client and fakes share one thread and the default
 * main context, so calls, replies and signals are handled just while a test iterates it. That is
 * why the tests wait with iterateUntil, and call settle where a reply must have been processed
 * before the next step.
 */
#include <gtest/gtest.h>

#include <gio/gio.h>

#include <chrono>
#include <functional>
#include <vector>
#include <fstream>
#include <optional>
#include <string>

#include "platform/DesktopNotifications.h"
#include "shell/GioRitualNotificationCenter.h"
#include "platform/GObjectPtr.h"
#include "testkit/TempFolder.h"

namespace tovren {
namespace {

namespace fs = std::filesystem;

// A message bus of the test's own whose only activatable services are the
// .service files written into `services`; stopped with the test.
class PrivateBus {
public:
    // Starts the daemon and connects to it. If a step fails the constructor returns early or
    // leaves the connection null, so tests assert on connection() before they go on.
    explicit PrivateBus(const fs::path& folder) : services(folder / "services") {
        fs::create_directories(services);
        const fs::path config = folder / "bus.conf";
        std::ofstream(config)
            << "<!DOCTYPE busconfig PUBLIC "
               "\"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
               "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
               "<busconfig><type>session</type>"
               // Its socket in the test's folder, which goes with it: the
               // daemon is killed, and leaves its socket behind.
               "<listen>unix:tmpdir="
            << folder.string() << "</listen><servicedir>" << services.string()
            << "</servicedir><policy context=\"default\">"
               "<allow send_destination=\"*\" eavesdrop=\"true\"/>"
               "<allow eavesdrop=\"true\"/><allow own=\"*\"/>"
               "</policy></busconfig>\n";
        const std::string configArgument = "--config-file=" + config.string();
        // Without --nofork the daemon would detach, and the destructor would kill the wrong
        // process. The address is printed to descriptor 1, which is the pipe read below.
        daemon_.reset(g_subprocess_new(G_SUBPROCESS_FLAGS_STDOUT_PIPE, nullptr,
                                       "/usr/bin/dbus-daemon", configArgument.c_str(), "--nofork",
                                       "--print-address=1", nullptr));
        if (!daemon_) return;
        const GObjectPtr<GDataInputStream> out(
            g_data_input_stream_new(g_subprocess_get_stdout_pipe(daemon_.get())));
        // Blocks until the daemon has printed its address, and so doubles as the wait for the bus
        // to be ready to accept connections.
        char* line = g_data_input_stream_read_line(out.get(), nullptr, nullptr, nullptr);
        if (!line) return;
        // Takes over the line read above and frees it on leaving the constructor; the raw pointer
        // is used up to the last statement.
        const GCharPtr address(line);
        // The message bus flag makes GDBus register with the bus and get a unique name, without
        // which calls to other names on it would not work.
        connection_.reset(g_dbus_connection_new_for_address_sync(
            line,
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, nullptr));
        address_ = line;
    }
    ~PrivateBus() {
        // The client side goes first, while the bus it talks to is still running.
        connection_.reset();
        if (daemon_) {
            g_subprocess_force_exit(daemon_.get());
            // Waiting makes sure the process has ended before the test's folder, which is declared
            // ahead of the bus and so outlives it, is removed.
            g_subprocess_wait(daemon_.get(), nullptr, nullptr);
        }
    }

    GDBusConnection* connection() const { return connection_.get(); }
    const std::string& address() const { return address_; }

    // A service the bus would start on demand; nothing here ever starts it.
    void addActivatable(const std::string& name) const {
        // The stream is a temporary, so the file is closed and complete before the daemon is told
        // to look.
        std::ofstream(services / (name + ".service"))
            << "[D-BUS Service]\nName=" << name << "\nExec=/bin/false\n";
        // The daemon reads its service folder again on this call. It is synchronous, so the name
        // is activatable once the function returns.
        g_dbus_connection_call_sync(connection_.get(), "org.freedesktop.DBus",
                                    "/org/freedesktop/DBus", "org.freedesktop.DBus", "ReloadConfig",
                                    nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
                                    nullptr);
    }

    const fs::path services;

private:
    GObjectPtr<GSubprocess> daemon_;
    GObjectPtr<GDBusConnection> connection_;
    std::string address_;
};

// A connection of its own gives a fake service a separate unique name, as a service in another
// process would have.
GObjectPtr<GDBusConnection> connect(const std::string& address) {
    return GObjectPtr<GDBusConnection>(g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr));
}

// Waits at most ten seconds. The condition is tested once more at the end, so the return value
// reflects the final state and not the timeout.
bool iterateUntil(const std::function<bool()>& done) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done() && std::chrono::steady_clock::now() < limit) {
        // Not blocking keeps the time limit in force even when no source becomes ready.
        g_main_context_iteration(nullptr, FALSE);
    }
    return done();
}

// Lets the answers already on their way reach their callbacks: a round trip
// over the bus, then every ready main-loop source.
void settle(GDBusConnection* bus) {
    // The bus keeps the order of messages to one connection, so when this answer is here, whatever
    // it sent earlier has arrived too. Those messages may still be waiting for dispatch, which the
    // loop below does.
    const GVariantPtr id(g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetId",
        nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr));
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
}

// A notification service on the private bus that records what it is asked
// to show.
class FakeNotifications {
public:
    struct Shown {
        // 0 asks for a new notification; another number names the one to replace.
        guint32 replaces = 0;
        std::string summary, body, sound, desktopEntry;
        std::vector<std::string> actions;
    };

    explicit FakeNotifications(const std::string& address) : connection_(connect(address)) {
        static const char* xml =
            "<node><interface name='org.freedesktop.Notifications'>"
            "<method name='Notify'><arg type='s' direction='in'/><arg type='u' direction='in'/>"
            "<arg type='s' direction='in'/><arg type='s' direction='in'/>"
            "<arg type='s' direction='in'/><arg type='as' direction='in'/>"
            "<arg type='a{sv}' direction='in'/><arg type='i' direction='in'/>"
            "<arg type='u' direction='out'/></method>"
            "<signal name='ActionInvoked'><arg type='u'/><arg type='s'/></signal>"
            "</interface></node>";
        if (!connection_) return;
        info_ = g_dbus_node_info_new_for_xml(xml, nullptr);
        static const GDBusInterfaceVTable vtable = {called, nullptr, nullptr, {}};
        // Registered before the name is requested, so no caller can reach the name while its
        // object is missing. The object's own address is passed as user data, so a
        // FakeNotifications must stay where it was built.
        g_dbus_connection_register_object(connection_.get(), "/org/freedesktop/Notifications",
                                          info_->interfaces[0], &vtable, this, nullptr, nullptr);
        // Nothing else on a test's fresh bus asks for this name. Tests check owned() first,
        // because without the name the client would see no service at all.
        const GVariantPtr reply(g_dbus_connection_call_sync(
            connection_.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
            "org.freedesktop.DBus", "RequestName",
            g_variant_new("(su)", "org.freedesktop.Notifications", 0u), G_VARIANT_TYPE("(u)"),
            G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr));
        owned_ = static_cast<bool>(reply);
    }
    ~FakeNotifications() {
        if (info_) g_dbus_node_info_unref(info_);
    }

    bool owned() const { return owned_; }

    // While set, a call is taken but not answered, as by a busy desktop.
    void holdAnswers() { holding_ = true; }

    void click(guint32 id, const char* key) {
        // No destination is given, so the signal is broadcast and reaches whoever subscribed to
        // it.
        g_dbus_connection_emit_signal(connection_.get(), nullptr, "/org/freedesktop/Notifications",
                                      "org.freedesktop.Notifications", "ActionInvoked",
                                      g_variant_new("(us)", id, key), nullptr);
        // Sends the queued signal out before returning; the client still has to iterate the main
        // loop to see it.
        g_dbus_connection_flush_sync(connection_.get(), nullptr, nullptr);
    }

    std::vector<Shown> shown;

private:
    static void called(GDBusConnection*, const char*, const char*, const char*, const char*,
                       GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
        auto* self = static_cast<FakeNotifications*>(data);
        Shown entry;
        const char *app = nullptr, *icon = nullptr, *summary = nullptr, *body = nullptr;
        GVariantIter* actions = nullptr;
        GVariant* hints = nullptr;
        gint32 timeout = 0;
        // The & strings point into the parameters and are not freed. The iterator and the hints
        // are new references, released below, and the texts are copied into the entry before the
        // call ends.
        g_variant_get(parameters, "(&su&s&s&sas@a{sv}i)", &app, &entry.replaces, &icon, &summary,
                      &body, &actions, &hints, &timeout);
        entry.summary = summary;
        entry.body = body;
        const char* action = nullptr;
        while (g_variant_iter_loop(actions, "&s", &action)) entry.actions.push_back(action);
        g_variant_iter_free(actions);
        const char* text = nullptr;
        // A hint that is missing or is not a string leaves its field empty.
        if (g_variant_lookup(hints, "sound-name", "&s", &text)) entry.sound = text;
        if (g_variant_lookup(hints, "desktop-entry", "&s", &text)) entry.desktopEntry = text;
        g_variant_unref(hints);
        self->shown.push_back(entry);
        if (self->holding_) {
            // Keeping a reference holds the call open. No reply and no error goes out, so the
            // caller has to run into its own time limit.
            self->held_.emplace_back(G_DBUS_METHOD_INVOCATION(g_object_ref(invocation)));
            return;
        }
        // The entry is already in the list, so the first notification gets 40 + 1 = 41 and a new
        // one in third place gets 43. A replacement keeps the number it replaces.
        const guint32 id = entry.replaces ? entry.replaces : 40 + self->shown.size();
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", id));
    }

    GObjectPtr<GDBusConnection> connection_;
    GDBusNodeInfo* info_ = nullptr;
    bool owned_ = false;
    bool holding_ = false;
    std::vector<GObjectPtr<GDBusMethodInvocation>> held_;
};

// A freedesktop service that is there but slow is told apart from none: a
// notice it has not answered may still show, and must not be sent to GTK's
// service as well.
TEST(DesktopNotificationsAnswer, ASlowServiceIsToldApartFromNone) {
    enum class Service { None, Answers, Busy };
    struct Case {
        Service service;
        bool numbered;
        bool late;
    };
    // With no service the answer has no number and is not late. A service that answers gives a
    // number, and a busy one gives a late answer without a number.
    for (const Case& c : {Case{Service::None, false, false}, Case{Service::Answers, true, false},
                          Case{Service::Busy, false, true}}) {
        SCOPED_TRACE(static_cast<int>(c.service));
        testkit::TempFolder folder("tovren-notify-bus-");
        PrivateBus bus(folder.path());
        ASSERT_NE(bus.connection(), nullptr);
        // Declared after the bus and therefore destroyed before it. It stays empty in the case
        // without a service.
        std::optional<FakeNotifications> service;
        if (c.service != Service::None) {
            service.emplace(bus.address());
            ASSERT_TRUE(service->owned());
            if (c.service == Service::Busy) service->holdAnswers();
        }
        std::optional<DesktopNotifications::Answer> answer;
        DesktopNotifications::Notice notice;
        notice.title = "Blocking stays on";
        // The last argument is 200 for the busy service, short enough for the late answer to come
        // well within the ten seconds of iterateUntil. The other cases get 25000, so that limit
        // plays no part in their answers.
        DesktopNotifications::notify(
            bus.connection(), notice, 0,
            [&answer](GDBusConnection*, const DesktopNotifications::Answer& given) {
                answer = given;
            },
            c.service == Service::Busy ? 200 : 25000);
        // Waits for both sides where a service exists. In the busy case this proves that the
        // notice did reach the service although its answer was late.
        ASSERT_TRUE(iterateUntil(
            [&] { return answer.has_value() && (!service || service->shown.size() == 1); }));
        EXPECT_EQ(answer->number.has_value(), c.numbered);
        EXPECT_EQ(answer->late, c.late);
    }
}

// Asks a center without an application for its permission. The center stays alive until the answer
// has come; if none comes within ten seconds the result is nullopt, which matches none of the
// expected texts.
std::optional<std::string> permissionOn(GDBusConnection* bus) {
    auto center = makeGioRitualNotificationCenter(nullptr, bus);
    std::optional<std::string> answer;
    center->permission([&answer](std::string permission) { answer = std::move(permission); });
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!answer && std::chrono::steady_clock::now() < limit) {
        g_main_context_iteration(nullptr, TRUE);
    }
    return answer;
}

TEST(GioRitualNotificationCenter, PermissionFollowsTheSessionsNotificationService) {
    struct Case {
        const char* label;
        const char* activatable;  // a service the bus can start, or none
        const char* running;      // a service running on the bus, or none
        const char* expected;
    };
    // One suitable name is enough for a grant, whether it is running or could be started. The
    // unrelated service shows that a bus having some activatable service is not enough.
    const Case cases[] = {
        {"no service", nullptr, nullptr, "denied"},
        {"another service only", "org.example.Other", nullptr, "denied"},
        {"started on demand", "org.freedesktop.Notifications", nullptr, "granted"},
        {"portal started on demand", "org.freedesktop.portal.Desktop", nullptr, "granted"},
        {"running", nullptr, "org.gtk.Notifications", "granted"},
    };
    for (const Case& c : cases) {
        testkit::TempFolder folder("tovren-notify-bus-");
        PrivateBus bus(folder.path());
        ASSERT_NE(bus.connection(), nullptr) << c.label;
        if (c.activatable) bus.addActivatable(c.activatable);
        // Declared outside the branch because a name is lost when its connection closes; the owner
        // has to live until the permission has been asked for.
        GObjectPtr<GDBusConnection> owner;
        if (c.running) {
            owner.reset(g_dbus_connection_new_for_address_sync(
                bus.address().c_str(),
                static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                  G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                nullptr, nullptr, nullptr));
            ASSERT_NE(owner, nullptr);
            const GVariantPtr reply(g_dbus_connection_call_sync(
                owner.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
                "org.freedesktop.DBus", "RequestName", g_variant_new("(su)", c.running, 0u),
                G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr));
            // Without the name this row would look like a bus with no service, so the test stops
            // here instead of reporting a wrong permission.
            ASSERT_NE(reply, nullptr) << c.label;
        }
        EXPECT_EQ(permissionOn(bus.connection()), std::optional<std::string>(c.expected))
            << c.label;
    }
}

TEST(GioRitualNotificationCenter, NotificationsAskForTheMessageSoundAndOpenTheirRoute) {
    testkit::TempFolder folder("tovren-notify-bus-");
    PrivateBus bus(folder.path());
    ASSERT_NE(bus.connection(), nullptr);
    FakeNotifications service(bus.address());
    ASSERT_TRUE(service.owned());

    // A copy on another port: its application id names the port, its
    // notifications still name the one desktop entry.
    g_set_prgname("com.quelvarion.TovrenWeb");
    // Non-unique, so the application does not try to become the single owner of its id. That id
    // carries the port, which makes it differ from the program name set above.
    const GObjectPtr<GApplication> application(
        g_application_new("com.quelvarion.TovrenWeb.port4242", G_APPLICATION_NON_UNIQUE));
    std::vector<std::string> opened;
    // The string parameter carries the route, so a single action serves all notifications.
    const GObjectPtr<GSimpleAction> action(
        g_simple_action_new(ritualOpenAction, G_VARIANT_TYPE_STRING));
    // The plus sign turns the lambda into a plain function pointer, which the C callback needs.
    // Its list is passed as user data and is declared before the action, so it outlives it.
    g_signal_connect(action.get(), "activate",
                     G_CALLBACK(+[](GSimpleAction*, GVariant* route, gpointer data) {
                         static_cast<std::vector<std::string>*>(data)->push_back(
                             g_variant_get_string(route, nullptr));
                     }),
                     &opened);
    g_action_map_add_action(G_ACTION_MAP(application.get()), G_ACTION(action.get()));

    auto center = makeGioRitualNotificationCenter(application.get(), bus.connection());
    center->add({"tovren.ritual.planning", "Planning", "Time to plan the day.", "/planning"});
    ASSERT_TRUE(iterateUntil([&] { return service.shown.size() == 1; }));
    // The service has recorded the call, but its answer with number 41 may still be on the way.
    // The center needs that number to replace this notification later.
    settle(bus.connection());
    // Refers into the service's vector, which may move its elements when the next call is
    // recorded, so it is used just up to the next add.
    const auto& first = service.shown[0];
    EXPECT_EQ(first.summary, "Planning");
    EXPECT_EQ(first.body, "Time to plan the day.");
    EXPECT_EQ(first.sound, "message-new-instant");
    EXPECT_EQ(first.desktopEntry, "com.quelvarion.TovrenWeb");
    EXPECT_EQ(first.replaces, 0u);
    ASSERT_FALSE(first.actions.empty());
    // Freedesktop servers report a click on the notification's body under this key.
    EXPECT_EQ(first.actions[0], "default");

    // The same ritual again replaces the notification on screen.
    center->add({"tovren.ritual.planning", "Planning", "Still time to plan.", "/planning"});
    ASSERT_TRUE(iterateUntil([&] { return service.shown.size() == 2; }));
    settle(bus.connection());
    // The number the fake gave to the first notification, 40 + 1.
    EXPECT_EQ(service.shown[1].replaces, 41u);
    // Another ritual id, so this one must stand beside the planning notice and not replace it.
    center->add({"tovren.ritual.shutdown", "Shutdown", "Time to wrap up.", "/shutdown"});
    ASSERT_TRUE(iterateUntil([&] { return service.shown.size() == 3; }));
    settle(bus.connection());
    EXPECT_EQ(service.shown[2].replaces, 0u);

    // A click opens the notification's own route; another action or an
    // unknown notification opens nothing.
    service.click(43, "other");
    service.click(99, "default");
    service.click(43, "default");
    ASSERT_TRUE(iterateUntil([&] { return !opened.empty(); }));
    // The replaced planning notice kept 41, and that number must still lead to its route.
    service.click(41, "default");
    ASSERT_TRUE(iterateUntil([&] { return opened.size() == 2; }));
    EXPECT_EQ(opened, (std::vector<std::string>{"/shutdown", "/planning"}));
}

// Without the freedesktop service, GTK's notification service shows the
// notification, under the desktop identity rather than the application's
// port-specific bus id.
TEST(GioRitualNotificationCenter, WithoutTheFreedesktopServiceGtksNamesTheOneDesktopIdentity) {
    // No one owns the freedesktop name on this bus, which is what sends the center to GTK's
    // service.
    testkit::TempFolder folder("tovren-notify-bus-");
    PrivateBus bus(folder.path());
    ASSERT_NE(bus.connection(), nullptr);
    // Plays the notification service, while the center uses the bus's own connection.
    const GObjectPtr<GDBusConnection> service = connect(bus.address());
    ASSERT_NE(service, nullptr);
    struct Added {
        std::string application, id, title, body, action, target;
    };
    std::vector<Added> added;
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(
        "<node><interface name='org.gtk.Notifications'>"
        "<method name='AddNotification'><arg type='s' direction='in'/>"
        "<arg type='s' direction='in'/><arg type='a{sv}' direction='in'/></method>"
        "</interface></node>",
        nullptr);
    static const GDBusInterfaceVTable vtable = {
        +[](GDBusConnection*, const char*, const char*, const char*, const char*,
            GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
            Added entry;
            const char *application = nullptr, *id = nullptr, *text = nullptr;
            GVariant* notification = nullptr;
            // The two strings are borrowed from the parameters; the dictionary is a new reference
            // and is released at the end of the handler.
            g_variant_get(parameters, "(&s&s@a{sv})", &application, &id, &notification);
            entry.application = application;
            entry.id = id;
            if (g_variant_lookup(notification, "title", "&s", &text)) entry.title = text;
            if (g_variant_lookup(notification, "body", "&s", &text)) entry.body = text;
            if (g_variant_lookup(notification, "default-action", "&s", &text)) entry.action = text;
            // The target may be a variant of any type, so it is fetched without a type and checked
            // before it is read as a string. A target of another type leaves the field empty and
            // fails the route check.
            if (GVariant* target =
                    g_variant_lookup_value(notification, "default-action-target", nullptr)) {
                if (g_variant_is_of_type(target, G_VARIANT_TYPE_STRING))
                    entry.target = g_variant_get_string(target, nullptr);
                g_variant_unref(target);
            }
            g_variant_unref(notification);
            static_cast<std::vector<Added>*>(data)->push_back(entry);
            // The method has no results, but the caller still needs an empty reply.
            g_dbus_method_invocation_return_value(invocation, nullptr);
        },
        nullptr,
        nullptr,
        {}};
    // The handler gets the address of the list, which is declared after the connection but is
    // written to just while this test iterates the main loop.
    g_dbus_connection_register_object(service.get(), "/org/gtk/Notifications", info->interfaces[0],
                                      &vtable, &added, nullptr, nullptr);
    // The registration holds its own reference to the interface description, so the parsed node is
    // no longer needed.
    g_dbus_node_info_unref(info);
    const GVariantPtr reply(g_dbus_connection_call_sync(
        service.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "RequestName", g_variant_new("(su)", "org.gtk.Notifications", 0u), G_VARIANT_TYPE("(u)"),
        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr));
    // The name is claimed before the center is made, so the service is there when the center looks
    // for one.
    ASSERT_NE(reply, nullptr);

    g_set_prgname("com.quelvarion.TovrenWeb");
    const GObjectPtr<GApplication> application(
        g_application_new("com.quelvarion.TovrenWeb.port4242", G_APPLICATION_NON_UNIQUE));
    auto center = makeGioRitualNotificationCenter(application.get(), bus.connection());
    center->add({"tovren.ritual.planning", "Planning", "Time to plan the day.", "/planning"});
    ASSERT_TRUE(iterateUntil([&] { return !added.empty(); }));
    // Gives a second, unwanted call time to arrive; the exact count below would catch a notice
    // sent twice.
    settle(bus.connection());
    ASSERT_EQ(added.size(), 1u);
    // The program name, not the application id with its port4242 ending.
    EXPECT_EQ(added[0].application, "com.quelvarion.TovrenWeb");
    EXPECT_EQ(added[0].id, "tovren.ritual.planning");
    EXPECT_EQ(added[0].title, "Planning");
    EXPECT_EQ(added[0].body, "Time to plan the day.");
    // The app. prefix is how GTK addresses an action that belongs to the application, and the
    // route travels as its target.
    EXPECT_EQ(added[0].action, "app.open-ritual");
    EXPECT_EQ(added[0].target, "/planning");
}

}  // namespace
}  // namespace tovren
