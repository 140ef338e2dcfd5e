// A small app of the tests' own: one ordinary window whose WM_CLASS and
// application id are the first argument ("org.tovren.BlockedProbe"), at the
// size and place the next arguments give. With a fourth argument,
// "--tell-focus", it writes a line to its standard output each time its
// window gains the focus ("active") or loses it ("inactive"), so a test sees
// it without asking the desktop. It runs until killed.
#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
    const char* id = argc > 1 ? argv[1] : "org.tovren.BlockedProbe";
    const int width = argc > 3 ? std::atoi(argv[2]) : 400;
    const int height = argc > 3 ? std::atoi(argv[3]) : 300;
    g_set_prgname(id);
    gtk_init();
    GtkWidget* window = gtk_window_new();
    gtk_window_set_title(GTK_WINDOW(window), "Blocked probe");
    gtk_window_set_default_size(GTK_WINDOW(window), width, height);
    if (argc > 4 && std::string(argv[4]) == "--tell-focus") {
        g_signal_connect(window, "notify::is-active", G_CALLBACK(+[](GObject* w, GParamSpec*) {
                             std::puts(gtk_window_is_active(GTK_WINDOW(w)) ? "active" : "inactive");
                             std::fflush(stdout);
                         }),
                         nullptr);
    }
    gtk_window_present(GTK_WINDOW(window));
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    g_signal_connect_swapped(window, "destroy", G_CALLBACK(g_main_loop_quit), loop);
    g_main_loop_run(loop);
    g_main_loop_unref(loop);
    return 0;
}
