/*
 * Turns GIO's network state into NetworkPath values for one callback, using a thread that runs its
 * own GLib main loop. start() launches the thread and returns once the signal handlers are
 * connected; the thread then sends a first report and enters the loop. Either signal leads to
 * State::report, which reads both properties afresh. cancel() drops the callback, ends the loop,
 * joins the thread and frees the loop and context, and the destructor goes through it too. The
 * mutex covers only the callback, so start() and cancel() must not overlap.
 */
#include "packs/host/GioNetworkMonitor.h"

#include <gio/gio.h>

#include <future>
#include <mutex>
#include <thread>

namespace tovren {

struct GioNetworkMonitor::State {
    GMainContext* context = nullptr;
    GMainLoop* loop = nullptr;
    GNetworkMonitor* monitor = nullptr;  // GIO's shared instance, not ours to free
    gulong changed = 0;
    gulong metered = 0;
    std::thread thread;
    std::mutex mutex;
    std::function<void(const NetworkPath&)> onUpdate;
    bool meteredHoldsFill = false;

    void report() {
        NetworkPath path = pathOf(g_network_monitor_get_network_available(monitor),
                                  g_network_monitor_get_network_metered(monitor), meteredHoldsFill);
        // Copied out under the lock and called after it is released, so a slow callback does not
        // keep the mutex from cancel().
        std::function<void(const NetworkPath&)> callback;
        {
            std::lock_guard lock(mutex);
            callback = onUpdate;
        }
        if (callback) callback(path);
    }

    static void onChanged(GNetworkMonitor*, gboolean, gpointer self) {
        static_cast<State*>(self)->report();
    }
    static void onNotify(GObject*, GParamSpec*, gpointer self) {
        static_cast<State*>(self)->report();
    }
};

GioNetworkMonitor::GioNetworkMonitor(bool meteredHoldsFill) : state_(std::make_unique<State>()) {
    state_->meteredHoldsFill = meteredHoldsFill;
}

NetworkPath GioNetworkMonitor::pathOf(bool available, bool metered, bool meteredHoldsFill) {
    NetworkPath path;
    path.satisfied = available;
    path.expensive = metered;
    // Metered without the setting gives expensive only; with it, expensive and constrained.
    path.constrained = metered && meteredHoldsFill;
    return path;
}

GioNetworkMonitor::~GioNetworkMonitor() { cancel(); }

void GioNetworkMonitor::start(std::function<void(const NetworkPath&)> onUpdate) {
    // A second start() while running is ignored, its callback included. After cancel() the thread
    // is no longer joinable, so starting again works.
    if (state_->thread.joinable()) return;
    {
        std::lock_guard lock(state_->mutex);
        state_->onUpdate = std::move(onUpdate);
    }
    state_->context = g_main_context_new();
    state_->loop = g_main_loop_new(state_->context, FALSE);
    std::promise<void> ready;
    auto started = ready.get_future();
    // ready lives on start()'s stack and is borrowed only until set_value, which start() waits
    // for. The raw state pointer holds because cancel() joins before State is destroyed.
    state_->thread = std::thread([state = state_.get(), &ready] {
        // Has to come before the monitor is fetched, since GIO objects attach their sources to the
        // context that is the thread's default when they are created.
        g_main_context_push_thread_default(state->context);
        state->monitor = g_network_monitor_get_default();
        state->changed = g_signal_connect(state->monitor, "network-changed",
                                          G_CALLBACK(&State::onChanged), state);
        state->metered = g_signal_connect(state->monitor, "notify::network-metered",
                                          G_CALLBACK(&State::onNotify), state);
        ready.set_value();
        state->report();
        g_main_loop_run(state->loop);
        g_signal_handler_disconnect(state->monitor, state->changed);
        g_signal_handler_disconnect(state->monitor, state->metered);
        g_main_context_pop_thread_default(state->context);
    });
    started.wait();
}

void GioNetworkMonitor::cancel() {
    {
        std::lock_guard lock(state_->mutex);
        state_->onUpdate = nullptr;
    }
    if (!state_->thread.joinable()) return;
    // Queued on the context instead of calling quit directly: a quit that arrived before
    // g_main_loop_run would be lost, while a queued one waits for the loop to run.
    g_main_context_invoke(
        state_->context,
        [](gpointer loop) -> gboolean {
            g_main_loop_quit(static_cast<GMainLoop*>(loop));
            return G_SOURCE_REMOVE;
        },
        state_->loop);
    // The thread uses the loop and context to its last line, so they may be released only after
    // the join.
    state_->thread.join();
    g_main_loop_unref(state_->loop);
    g_main_context_unref(state_->context);
    state_->loop = nullptr;
    state_->context = nullptr;
}

NetworkMonitorFactory GioNetworkMonitor::factory(bool meteredHoldsFill) {
    return [meteredHoldsFill] { return std::make_unique<GioNetworkMonitor>(meteredHoldsFill); };
}

}  // namespace tovren
