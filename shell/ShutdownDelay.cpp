/*
 * Makes power-off and sleep wait by holding a logind inhibitor, an open file descriptor, and
 * passes on logind's announcements of both. start() connects to the system bus; busReady() then
 * subscribes to the signals and asks for the first inhibitor, and granted() stores its descriptor.
 * release() closes it, which ends the delay, and acquire() asks for a new one. The asynchronous
 * calls work on State, whose destructor cancels those still pending.
 */
#include "shell/ShutdownDelay.h"

#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <unistd.h>

#include "platform/GObjectPtr.h"

namespace tovren {

struct ShutdownDelay::State {
    Log log;
    bool logged = false;
    const GObjectPtr<GCancellable> cancellable{g_cancellable_new()};
    GObjectPtr<GDBusConnection> bus;
    guint shutdownSubscription = 0;
    guint sleepSubscription = 0;
    int fd = -1;
    bool asking = false;
    ShutdownDelay* owner = nullptr;

    ~State() {
        // A pending callback still runs after this, but with a cancelled error, and on that error
        // busReady() and granted() leave the freed State alone.
        g_cancellable_cancel(cancellable.get());
        if (bus) {
            // Both ids are valid whenever `bus` is set, since busReady() fills all three in one
            // go.
            g_dbus_connection_signal_unsubscribe(bus.get(), shutdownSubscription);
            g_dbus_connection_signal_unsubscribe(bus.get(), sleepSubscription);
        }
        if (fd >= 0) ::close(fd);
    }

    // The first failure is told once; later ones would say the same.
    void fail(const std::string& reason) {
        if (logged || !log) return;
        logged = true;
        log("power-off and sleep do not wait for the page: " + reason);
    }

    static void announced(GDBusConnection*, const char*, const char*, const char*,
                          const char* signal, GVariant* parameters, gpointer data) {
        auto* state = static_cast<State*>(data);
        // Both signals carry one boolean: true when the power-off or sleep is about to begin,
        // false when it is over.
        if (!state->owner || !g_variant_is_of_type(parameters, G_VARIANT_TYPE("(b)"))) return;
        gboolean starting = FALSE;
        g_variant_get(parameters, "(b)", &starting);
        const auto& hook = g_strcmp0(signal, "PrepareForShutdown") == 0
                               ? state->owner->onPrepareForShutdown
                               : state->owner->onPrepareForSleep;
        if (hook) hook(starting != FALSE);
    }

    static void busReady(GObject*, GAsyncResult* result, gpointer data) {
        GError* error = nullptr;
        GDBusConnection* bus = g_bus_get_finish(result, &error);
        if (!bus) {
            // Cancelled: the state is gone with its owner.
            if (!g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
                static_cast<State*>(data)->fail(std::string("no system bus (") + error->message +
                                                ")");
            }
            g_error_free(error);
            return;
        }
        auto* state = static_cast<State*>(data);
        state->bus.reset(bus);
        // Each signal is paired with the address of the field that keeps its id, which the
        // destructor needs to unsubscribe.
        for (auto [signal, id] : {std::pair{"PrepareForShutdown", &state->shutdownSubscription},
                                  std::pair{"PrepareForSleep", &state->sleepSubscription}}) {
            *id = g_dbus_connection_signal_subscribe(
                bus, "org.freedesktop.login1", "org.freedesktop.login1.Manager", signal,
                "/org/freedesktop/login1", nullptr, G_DBUS_SIGNAL_FLAGS_NONE, announced, state,
                nullptr);
        }
        state->ask();
    }

    void ask() {
        // Repeated calls do not pile up inhibitors: one held or one request under way is enough. A
        // call before the bus is ready is not lost, as busReady() asks by itself.
        if (!bus || fd >= 0 || asking) return;
        asking = true;
        // The call does not start logind where it is not running, and gives up after 5000
        // milliseconds, so `asking` cannot stay set for good.
        g_dbus_connection_call_with_unix_fd_list(
            bus.get(), "org.freedesktop.login1", "/org/freedesktop/login1",
            "org.freedesktop.login1.Manager", "Inhibit",
            g_variant_new("(ssss)", ShutdownDelay::what, ShutdownDelay::who, ShutdownDelay::why,
                          ShutdownDelay::mode),
            G_VARIANT_TYPE("(h)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, 5000, nullptr,
            cancellable.get(), granted, this);
    }

    static void granted(GObject* source, GAsyncResult* result, gpointer data) {
        GUnixFDList* raw = nullptr;
        GError* error = nullptr;
        const GVariantPtr reply(g_dbus_connection_call_with_unix_fd_list_finish(
            G_DBUS_CONNECTION(source), &raw, result, &error));
        const GObjectPtr<GUnixFDList> fds(raw);
        if (!reply) {
            // On a cancelled call the State is gone, so `data` is used only for other errors.
            // Clearing `asking` there lets a later acquire() try again.
            if (!g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
                auto* state = static_cast<State*>(data);
                state->asking = false;
                state->fail(std::string("logind refused a delay (") + error->message + ")");
            }
            g_error_free(error);
            return;
        }
        auto* state = static_cast<State*>(data);
        state->asking = false;
        // The reply carries an index into the descriptor list, not a descriptor.
        // g_unix_fd_list_get() duplicates the entry, so the copy kept here stays open when `fds`
        // is released.
        gint32 index = -1;
        g_variant_get(reply.get(), "(h)", &index);
        const int fd = fds ? g_unix_fd_list_get(fds.get(), index, nullptr) : -1;
        if (fd < 0) {
            state->fail("logind gave no inhibitor");
            return;
        }
        if (state->fd >= 0) ::close(state->fd);
        state->fd = fd;
    }
};

ShutdownDelay::ShutdownDelay(Log log) : state_(std::make_unique<State>()) {
    state_->log = std::move(log);
    state_->owner = this;
}

ShutdownDelay::~ShutdownDelay() = default;

void ShutdownDelay::start() {
    if (state_->bus) return;
    g_bus_get(G_BUS_TYPE_SYSTEM, state_->cancellable.get(), State::busReady, state_.get());
}

void ShutdownDelay::acquire() { state_->ask(); }

void ShutdownDelay::release() {
    if (state_->fd < 0) return;
    ::close(state_->fd);
    // Without the reset held() would still say true, the next ask() would do nothing, and the
    // destructor would close the same number again.
    state_->fd = -1;
}

bool ShutdownDelay::held() const { return state_->fd >= 0; }

}  // namespace tovren
