// The yardstick of launch_compare.sh: a bare GTK 4 window with a WebKitGTK
// view that loads one URL, nothing else. It prints the time from its process
// start to its window's first frame, measured the way the application
// measures its own launch, and "loaded" when the page has loaded.
#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit/webkit.h>

#include <chrono>
#include <cmath>
#include <cstdio>

#include "platform/ProcessInfo.h"

namespace {

// Shared by the callbacks through their user data pointer. It lives on main's stack, which is
// enough because the main loop ends before main returns.
struct State {
    std::optional<tovren::SystemTime> started = tovren::ProcessInfo::startTime(getpid());
    GtkWidget* window = nullptr;
    GdkFrameClock* clock = nullptr;
    gulong handler = 0;
    bool measured = false;
};

void afterPaint(GdkFrameClock*, gpointer data) {
    auto* state = static_cast<State*>(data);
    // The frame clock signals every painted frame; the flag limits the report to the first one
    // painted while the window is mapped.
    if (state->measured || !gtk_widget_get_mapped(state->window)) return;
    state->measured = true;
    const std::chrono::duration<double, std::milli> elapsed =
        tovren::systemNow() - state->started.value_or(tovren::systemNow());
    std::printf("first frame %lld ms\n", static_cast<long long>(std::llround(elapsed.count())));
    // Output to a pipe is block buffered, so without the flush a script waiting for the line would
    // not see it until the process ends.
    std::fflush(stdout);
}

void mapped(GtkWidget* widget, gpointer data) {
    auto* state = static_cast<State*>(data);
    // A window can be mapped more than once; connecting again would add a second handler.
    if (state->clock) return;
    // The surface and its frame clock are available once the window is realized, which is why the
    // connection is made at "map" and not in activate.
    state->clock = gdk_surface_get_frame_clock(gtk_native_get_surface(GTK_NATIVE(widget)));
    state->handler = g_signal_connect(state->clock, "after-paint", G_CALLBACK(afterPaint), state);
}

void loadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer) {
    // The signal also fires for the started, redirected and committed stages, which are ignored.
    if (event != WEBKIT_LOAD_FINISHED) return;
    std::printf("loaded\n");
    std::fflush(stdout);
}

void activate(GtkApplication* application, gpointer data) {
    auto* state = static_cast<State*>(data);
    // An ephemeral session keeps no website data on disk, so one run does not warm the cache for
    // the next.
    WebKitNetworkSession* session = webkit_network_session_new_ephemeral();
    auto* view =
        WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "network-session", session, nullptr));
    // The view holds its own reference to the session, so the local one can go.
    g_object_unref(session);
    g_signal_connect(view, "load-changed", G_CALLBACK(loadChanged), nullptr);
    state->window = gtk_application_window_new(application);
    gtk_window_set_default_size(GTK_WINDOW(state->window), 1360, 860);
    gtk_window_set_child(GTK_WINDOW(state->window), GTK_WIDGET(view));
    // Connected before the window is presented, otherwise the first map could be missed.
    g_signal_connect(state->window, "map", G_CALLBACK(mapped), state);
    gtk_window_present(GTK_WINDOW(state->window));
    webkit_web_view_load_uri(
        view, static_cast<const char*>(g_object_get_data(G_OBJECT(application), "url")));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s URL\n", argv[0]);
        return 2;
    }
    State state;
    // Non-unique makes each start its own instance; a second one would otherwise pass its
    // activation to the first and exit.
    GtkApplication* application =
        gtk_application_new("org.example.BareWebView", G_APPLICATION_NON_UNIQUE);
    g_object_set_data(G_OBJECT(application), "url", argv[1]);
    g_signal_connect(application, "activate", G_CALLBACK(activate), &state);
    // The URL is withheld from GApplication, which would take it for a file to open and fail, as
    // this application does not handle files. It travels as object data instead.
    char* programOnly[] = {argv[0], nullptr};
    const int status = g_application_run(G_APPLICATION(application), 1, programOnly);
    g_object_unref(application);
    return status;
}
