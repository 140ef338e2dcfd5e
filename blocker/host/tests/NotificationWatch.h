#pragma once
// The notifications this process sends to the desktop, seen on the session
// bus by a monitor of the test's own: the titles of the calls that reach
// GNOME's or freedesktop's notification service, and how the service
// answered each. Dropping the watch ends the monitor.
#include <gio/gio.h>

#include <map>
#include <mutex>
#include <string>
#include <utility>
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

    // The titles sent so far, in order, but for calls the bus refused
    // because no service had the name they were sent to (such a call
    // reached no one; the next service asked may have been told).
    std::vector<std::string> titles() const;
    // The titles the service has answered so far, in the order of the
    // answers: those it took, and those refused, with the error's name
    // ("<title>: <error>").
    std::vector<std::string> accepted() const;
    std::vector<std::string> refused() const;

private:
    static GDBusMessage* filter(GDBusConnection*, GDBusMessage* message, gboolean incoming,
                                gpointer data);
    struct Call {
        std::string title;
        std::string error;  // the refusal's name; empty while none came
    };
    GObjectPtr<GDBusConnection> monitor_;
    guint filter_ = 0;
    mutable std::mutex mutex_;
    std::vector<Call> calls_;
    // The calls whose answer is still to come: (sender, serial) -> their
    // place in calls_.
    std::map<std::pair<std::string, guint32>, std::size_t> waiting_;
    std::vector<std::string> accepted_;
    std::vector<std::string> refused_;
};

// Someone owns `name` on `bus` (a notification service has started).
bool nameOwned(GDBusConnection* bus, const char* name);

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
