/*
 * Asks the notification center for its permission on message buses made for the test and checks
 * that the answer follows the notification services each bus offers. Every case starts a
 * dbus-daemon in a temporary folder, gives it a service file, a running name owner or neither, and
 * passes its connection to the center in place of the session bus. The center answers through a
 * callback, so the default main context is run until the answer is in. Folder, bus and owner last
 * for one case, which keeps a name offered in one from showing up in the next.
 */
#include <gtest/gtest.h>

#include <gio/gio.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <string>

#include "app/shell/GioRitualNotificationCenter.h"
#include "platform/GObjectPtr.h"
#include "testkit/TempFolder.h"

namespace tovren {
namespace {

namespace fs = std::filesystem;

// A message bus of the test's own whose only activatable services are the
// .service files written into `services`; stopped with the test.
class PrivateBus {
public:
    // Each step needs the one before it; a failure leaves `connection_` null, so connection() has
    // to be checked before the bus is used.
    explicit PrivateBus(const fs::path& folder) : services(folder / "services") {
        fs::create_directories(services);
        const fs::path config = folder / "bus.conf";
        std::ofstream(config)
            << "<!DOCTYPE busconfig PUBLIC "
               "\"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
               "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
               "<busconfig><type>session</type>"
               "<listen>unix:tmpdir=/tmp</listen><servicedir>"
            << services.string()
            << "</servicedir><policy context=\"default\">"
               "<allow send_destination=\"*\" eavesdrop=\"true\"/>"
               "<allow eavesdrop=\"true\"/><allow own=\"*\"/>"
               "</policy></busconfig>\n";
        const std::string configArgument = "--config-file=" + config.string();
        // --nofork keeps the daemon as the very process this handle refers to, so the destructor's
        // kill reaches it. --print-address=1 sends the bus address to standard output, which is
        // piped to us.
        daemon_.reset(g_subprocess_new(G_SUBPROCESS_FLAGS_STDOUT_PIPE, nullptr,
                                       "/usr/bin/dbus-daemon", configArgument.c_str(), "--nofork",
                                       "--print-address=1", nullptr));
        if (!daemon_) return;
        const GObjectPtr<GDataInputStream> out(
            g_data_input_stream_new(g_subprocess_get_stdout_pipe(daemon_.get())));
        // The daemon picks its own socket name under /tmp, so the address has to be read from its
        // output. The read blocks until the line arrives, and by then the bus is listening.
        char* line = g_data_input_stream_read_line(out.get(), nullptr, nullptr, nullptr);
        if (!line) return;
        const GCharPtr address(line);
        connection_.reset(g_dbus_connection_new_for_address_sync(
            line,
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, nullptr));
        address_ = line;
    }
    ~PrivateBus() {
        // Our connection goes before the daemon does. Waiting after the kill reaps the process, so
        // it is gone before the caller's folder, which holds its configuration, is deleted.
        connection_.reset();
        if (daemon_) {
            g_subprocess_force_exit(daemon_.get());
            g_subprocess_wait(daemon_.get(), nullptr, nullptr);
        }
    }

    GDBusConnection* connection() const { return connection_.get(); }
    const std::string& address() const { return address_; }

    // A service the bus would start on demand; nothing here ever starts it.
    void addActivatable(const std::string& name) const {
        // The unnamed stream closes at the end of this statement, so the file is complete before
        // the daemon is told to reread its service folders. The reload call waits for its reply,
        // so a query made afterwards meets the new name.
        std::ofstream(services / (name + ".service"))
            << "[D-BUS Service]\nName=" << name << "\nExec=/bin/false\n";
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

std::optional<std::string> permissionOn(GDBusConnection* bus) {
    auto center = makeGioRitualNotificationCenter(nullptr, bus);
    std::optional<std::string> answer;
    center->permission([&answer](std::string permission) { answer = std::move(permission); });
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // The callback may run inside permission() or later from the main context; the loop serves
    // both. Without an answer the result stays empty, which equals no expected value, so the case
    // fails.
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
    // The second row shows that an activatable service does not count unless its name is a
    // notification one. Rows three and four have no owner for the name, so "granted" there rests
    // on activation alone; the last row has an owner and no service file.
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
        // A null bus would make the center ask the real session bus, and the result would depend
        // on the desktop running the test.
        ASSERT_NE(bus.connection(), nullptr) << c.label;
        if (c.activatable) bus.addActivatable(c.activatable);
        GObjectPtr<GDBusConnection> owner;
        // The name belongs to this second connection and lasts as long as it does, so it must
        // outlive the permission query below.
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
            ASSERT_NE(reply, nullptr) << c.label;
        }
        EXPECT_EQ(permissionOn(bus.connection()), std::optional<std::string>(c.expected))
            << c.label;
    }
}

}  // namespace
}  // namespace tovren
