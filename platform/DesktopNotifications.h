#pragma once
// The desktop's notification services, asked on the session bus directly:
// freedesktop's, which every desktop offers, and GTK's, which GNOME Shell
// offers beside it. Both are told the one desktop identity, the program
// name (the installed application's id), never the id a copy registers
// under on another port: GNOME Shell refuses GTK's notifications of an
// application it has no desktop entry for, and only the installed copy has
// one. Main thread.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

typedef struct _GDBusConnection GDBusConnection;

namespace tovren::DesktopNotifications {

struct Notice {
    std::string title;
    std::string body;
    // The sound theme's name of the sound it asks for; empty: none.
    std::string sound;
    // Empty: a click does nothing of its own. Otherwise freedesktop's
    // service reports a click as the action "default"; GTK's activates this
    // action ("app." and a name) of the application registered under the
    // identity, with `clickTarget` as its text parameter.
    std::string clickAction;
    std::string clickTarget;
    // GTK's "high" priority.
    bool high = false;
};

// What freedesktop's service made of a notice.
struct Answer {
    // Its number for the notice; nothing when it did not take it.
    std::optional<std::uint32_t> number;
    // The service is there but gave no answer within the wait: a busy
    // desktop may show the notice yet, so another service must not show it
    // a second time.
    bool late = false;
};

// Asks freedesktop's service to show `notice`, replacing the one it
// numbered `replaces` (0: none); `answered` gets the connection and the
// service's answer, given up after `waitMs`.
void notify(GDBusConnection* bus, const Notice& notice, std::uint32_t replaces,
            std::function<void(GDBusConnection*, const Answer&)> answered, int waitMs = 25000);

// Asks GTK's service to show `notice` as `id`: a later one with the same id
// replaces it.
void addThroughGtk(GDBusConnection* bus, const std::string& id, const Notice& notice);

}  // namespace tovren::DesktopNotifications
