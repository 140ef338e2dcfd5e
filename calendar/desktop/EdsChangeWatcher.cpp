#include "calendar/desktop/EdsChangeWatcher.h"

#include <libecal/libecal.h>

#include <map>
#include <string>

#include "calendar/desktop/CalendarStoreError.h"
#include "platform/GObjectPtr.h"

namespace tovren {

struct EdsChangeWatcher::State {
    std::function<void()> changed;
    GObjectPtr<ESourceRegistry> registry;
    // One open view per calendar. A view first reports every event it
    // holds; only what comes after its "complete" is a change.
    struct Watched {
        State* state = nullptr;
        bool ready = false;
        GObjectPtr<ECalClient> client;
        GObjectPtr<ECalClientView> view;
    };
    std::map<std::string, std::unique_ptr<Watched>> views;
    std::vector<gulong> registrySignals;
    // Stops pending opens when the watcher goes.
    GObjectPtr<GCancellable> cancellable{g_cancellable_new()};

    static void onChange(void*, void*, gpointer data) {
        auto* watched = static_cast<Watched*>(data);
        if (watched->ready) watched->state->changed();
    }
    static void onComplete(void*, const GError*, gpointer data) {
        static_cast<Watched*>(data)->ready = true;
    }
    static void onSource(ESourceRegistry*, ESource*, gpointer data) {
        auto* state = static_cast<State*>(data);
        state->watchAll();
        state->changed();
    }

    // Opens the calendar and its view without blocking the main context: a
    // remote calendar may take long to connect.
    void watch(ESource* source) {
        const std::string uid = e_source_get_uid(source);
        if (views.count(uid)) return;
        auto& watched = views[uid];
        watched = std::make_unique<Watched>();
        watched->state = this;
        e_cal_client_connect(source, E_CAL_CLIENT_SOURCE_TYPE_EVENTS, static_cast<guint32>(-1),
                             cancellable.get(), onConnected, watched.get());
    }

    static void onConnected(GObject*, GAsyncResult* result, gpointer data) {
        EClient* opened = e_cal_client_connect_finish(result, nullptr);
        if (!opened) return;  // cancelled, or a calendar that cannot open
        auto* watched = static_cast<Watched*>(data);
        watched->client.reset(E_CAL_CLIENT(opened));
        e_cal_client_get_view(watched->client.get(), "#t", watched->state->cancellable.get(),
                              onView, watched);
    }

    static void onView(GObject* client, GAsyncResult* result, gpointer data) {
        ECalClientView* view = nullptr;
        if (!e_cal_client_get_view_finish(E_CAL_CLIENT(client), result, &view, nullptr)) return;
        auto* watched = static_cast<Watched*>(data);
        watched->view.reset(view);
        for (const char* signal : {"objects-added", "objects-modified", "objects-removed"}) {
            g_signal_connect(view, signal, G_CALLBACK(onChange), watched);
        }
        g_signal_connect(view, "complete", G_CALLBACK(onComplete), watched);
        e_cal_client_view_start(view, nullptr);
    }

    void watchAll() {
        GList* sources =
            e_source_registry_list_enabled(registry.get(), E_SOURCE_EXTENSION_CALENDAR);
        for (GList* l = sources; l; l = l->next) watch(static_cast<ESource*>(l->data));
        g_list_free_full(sources, g_object_unref);
    }
};

EdsChangeWatcher::EdsChangeWatcher(std::function<void()> changed) : state_(new State) {
    state_->changed = std::move(changed);
    GError* error = nullptr;
    state_->registry.reset(e_source_registry_new_sync(nullptr, &error));
    if (!state_->registry) {
        std::string message = "cannot reach the calendar sources";
        if (error) {
            message += std::string(": ") + error->message;
            g_error_free(error);
        }
        throw CalendarStoreError(message);
    }
    for (const char* signal : {"source-added", "source-removed"}) {
        state_->registrySignals.push_back(g_signal_connect(
            state_->registry.get(), signal, G_CALLBACK(State::onSource), state_.get()));
    }
    state_->watchAll();
}

bool EdsChangeWatcher::watching(const std::string& calendarId) const {
    const auto found = state_->views.find(calendarId);
    return found != state_->views.end() && found->second->ready;
}

EdsChangeWatcher::~EdsChangeWatcher() {
    for (gulong id : state_->registrySignals)
        g_signal_handler_disconnect(state_->registry.get(), id);
    g_cancellable_cancel(state_->cancellable.get());
    for (auto& [uid, watched] : state_->views) {
        if (!watched->view) continue;
        g_signal_handlers_disconnect_by_data(watched->view.get(), watched.get());
        e_cal_client_view_stop(watched->view.get(), nullptr);
    }
}

}  // namespace tovren
