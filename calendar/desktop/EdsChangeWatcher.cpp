#include "calendar/desktop/EdsChangeWatcher.h"

#include <libecal/libecal.h>

#include <map>
#include <string>

#include "calendar/desktop/CalendarStoreError.h"
#include "calendar/desktop/ReopenBackoff.h"
#include "platform/GObjectPtr.h"

namespace tovren {

struct EdsChangeWatcher::State {
    std::function<void()> changed;
    GObjectPtr<ESourceRegistry> registry;
    // One open view per calendar. A view first reports every event it
    // holds; only what comes after its "complete" is a change.
    //
    // Clients and views live in the calendar factory. When it ends (killed,
    // crashed, replaced by an update) each client says "backend-died" and
    // its views go silent; the calendar is then opened again, which starts
    // a new factory, at the pace of its ReopenBackoff.
    struct Watched {
        State* state = nullptr;
        std::string uid;
        bool ready = false;
        // Lost since it was last watched: whatever changed meanwhile was not
        // seen, so the reopened view's first read counts as a change.
        bool lost = false;
        GObjectPtr<ECalClient> client;
        GObjectPtr<ECalClientView> view;
        // The open under way; cancelled when it is superseded or the
        // watcher goes.
        GObjectPtr<GCancellable> opening;
        ReopenBackoff backoff;
        guint reopen = 0;  // the pending timer of the next open
    };
    std::map<std::string, std::unique_ptr<Watched>> views;
    std::vector<gulong> registrySignals;

    // An open's steps carry this, not the calendar: once its cancellable
    // is cancelled the calendar may be gone.
    struct Opening {
        Watched* watched;
        GObjectPtr<GCancellable> cancellable;
    };

    static void onChange(void*, void*, gpointer data) {
        auto* watched = static_cast<Watched*>(data);
        if (watched->ready) watched->state->changed();
    }
    static void onComplete(void*, const GError*, gpointer data) {
        auto* watched = static_cast<Watched*>(data);
        if (watched->ready) return;
        watched->ready = true;
        watched->backoff.opened(ReopenBackoff::Clock::now());
        if (watched->lost) {
            watched->lost = false;
            watched->state->changed();
        }
    }
    static void onBackendDied(EClient*, gpointer data) { lose(static_cast<Watched*>(data)); }
    static void onSource(ESourceRegistry*, ESource*, gpointer data) {
        auto* state = static_cast<State*>(data);
        state->watchAll();
        state->changed();
    }

    void watch(ESource* source) {
        const std::string uid = e_source_get_uid(source);
        if (views.count(uid)) return;
        auto& watched = views[uid];
        watched = std::make_unique<Watched>();
        watched->state = this;
        watched->uid = uid;
        open(watched.get(), source);
    }

    // Opens the calendar and its view without blocking the main context: a
    // remote calendar may take long to connect.
    static void open(Watched* watched, ESource* source) {
        auto* opening = new Opening{watched, GObjectPtr<GCancellable>(g_cancellable_new())};
        watched->opening = retained(opening->cancellable.get());
        e_cal_client_connect(source, E_CAL_CLIENT_SOURCE_TYPE_EVENTS, static_cast<guint32>(-1),
                             opening->cancellable.get(), onConnected, opening);
    }

    static void onConnected(GObject*, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Opening> opening(static_cast<Opening*>(data));
        GObjectPtr<EClient> opened(e_cal_client_connect_finish(result, nullptr));
        if (g_cancellable_is_cancelled(opening->cancellable.get())) return;
        Watched* watched = opening->watched;
        // The factory did not start, or the calendar cannot open: asked again
        // later.
        if (!opened) return lose(watched);
        watched->client.reset(E_CAL_CLIENT(opened.release()));
        g_signal_connect(watched->client.get(), "backend-died", G_CALLBACK(onBackendDied), watched);
        GCancellable* cancellable = opening->cancellable.get();
        e_cal_client_get_view(watched->client.get(), "#t", cancellable, onView, opening.release());
    }

    static void onView(GObject* client, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Opening> opening(static_cast<Opening*>(data));
        ECalClientView* made = nullptr;
        const bool ok = e_cal_client_get_view_finish(E_CAL_CLIENT(client), result, &made, nullptr);
        GObjectPtr<ECalClientView> view(made);
        if (g_cancellable_is_cancelled(opening->cancellable.get())) return;
        Watched* watched = opening->watched;
        if (!ok) return lose(watched);
        watched->view = std::move(view);
        for (const char* signal : {"objects-added", "objects-modified", "objects-removed"}) {
            g_signal_connect(watched->view.get(), signal, G_CALLBACK(onChange), watched);
        }
        g_signal_connect(watched->view.get(), "complete", G_CALLBACK(onComplete), watched);
        // The factory may have ended since the view was made.
        GError* failure = nullptr;
        e_cal_client_view_start(watched->view.get(), &failure);
        if (failure) {
            g_error_free(failure);
            lose(watched);
        }
    }

    // Lets go of a calendar whose factory ended or whose open failed, and
    // opens it again after a while.
    static void lose(Watched* watched) {
        release(watched);
        watched->ready = false;
        watched->lost = true;
        const auto wait = watched->backoff.lost(ReopenBackoff::Clock::now());
        watched->reopen = g_timeout_add(static_cast<guint>(wait.count()), onReopen, watched);
    }

    static gboolean onReopen(gpointer data) {
        auto* watched = static_cast<Watched*>(data);
        watched->reopen = 0;
        State* state = watched->state;
        // A calendar removed or turned off meanwhile is no longer watched.
        GObjectPtr<ESource> source(
            e_source_registry_ref_source(state->registry.get(), watched->uid.c_str()));
        if (!source || !e_source_get_enabled(source.get()) ||
            !e_source_has_extension(source.get(), E_SOURCE_EXTENSION_CALENDAR)) {
            const std::string uid = watched->uid;
            state->views.erase(uid);
        } else {
            open(watched, source.get());
        }
        return G_SOURCE_REMOVE;
    }

    // Stops everything under way for a calendar and drops its client and
    // view, which no longer call it.
    static void release(Watched* watched) {
        if (watched->opening) g_cancellable_cancel(watched->opening.get());
        watched->opening.reset();
        if (watched->reopen) g_source_remove(watched->reopen);
        watched->reopen = 0;
        if (watched->view) g_signal_handlers_disconnect_by_data(watched->view.get(), watched);
        if (watched->client) g_signal_handlers_disconnect_by_data(watched->client.get(), watched);
        watched->view.reset();
        watched->client.reset();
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
        const bool missing =
            error && (g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_SPAWN_EXEC_FAILED) ||
                      g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN));
        std::string message = "cannot reach the calendar sources";
        if (error) {
            message += std::string(": ") + error->message;
            g_error_free(error);
        }
        if (missing) throw CalendarStoreMissing(message);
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
    for (auto& [uid, watched] : state_->views) {
        if (watched->view) e_cal_client_view_stop(watched->view.get(), nullptr);
        State::release(watched.get());
    }
}

}  // namespace tovren
