#pragma once
// The notifications this process sends to the desktop, seen on the session
// bus by a monitor of the test's own: the titles of the calls that reach
// GNOME's or freedesktop's notification service, as GApplication sends
// them. Dropping the watch ends the monitor.
#include <gio/gio.h>

#include <mutex>
#include <string>
#include <vector>

#include "platform/GObjectPtr.h"

namespace tovren::hosttest {

class NotificationWatch {
public:
    // Watches the session bus at `address`; throws when it cannot.
    explicit NotificationWatch(const std::string& address);
    ~NotificationWatch();
    NotificationWatch(const NotificationWatch&) = delete;
    NotificationWatch& operator=(const NotificationWatch&) = delete;

    // The titles sent so far, in order.
    std::vector<std::string> titles() const;

private:
    static GDBusMessage* filter(GDBusConnection*, GDBusMessage* message, gboolean incoming,
                                gpointer data);
    GObjectPtr<GDBusConnection> monitor_;
    guint filter_ = 0;
    mutable std::mutex mutex_;
    std::vector<std::string> titles_;
};

// Makes this process a registered application with `id`, so that it can
// send notifications; dropped at the end of the scope.
class RegisteredApplication {
public:
    explicit RegisteredApplication(const std::string& id);
    ~RegisteredApplication();
    RegisteredApplication(const RegisteredApplication&) = delete;
    RegisteredApplication& operator=(const RegisteredApplication&) = delete;
    bool registered() const;

private:
    GApplication* application_;
};

}  // namespace tovren::hosttest
