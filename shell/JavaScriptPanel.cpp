/*
 * Builds a GTK message dialog for a page's alert or confirm and passes the user's choice to a
 * callback. present() returns at once; the callback travels with the dialog's "response" signal
 * and responded() runs it later.
 */
#include "shell/JavaScriptPanel.h"

#include <gtk/gtk.h>

#include <memory>

#include "guards/AppNavigationPolicy.h"

namespace tovren {
namespace {

struct PanelAnswer {
    std::function<void(bool)> answer;
};

void responded(GtkDialog* dialog, int response, gpointer data) {
    // Takes over the PanelAnswer allocated in present(), so it is freed on return.
    std::unique_ptr<PanelAnswer> pending(static_cast<PanelAnswer*>(data));
    gtk_window_destroy(GTK_WINDOW(dialog));
    // Any response but OK counts as a refusal, closing the window included. The dialog is
    // destroyed before the answer runs, so it is not left open behind whatever the callback does.
    if (pending->answer) pending->answer(response == GTK_RESPONSE_OK);
}

}  // namespace

bool JavaScriptPanel::allowed(const PageFrame& frame, std::string_view appURL) {
    return isAppMainFrame(frame, appURL);
}

void JavaScriptPanel::present(const JavaScriptPanel& panel, GtkWindow* window,
                              std::function<void(bool)> answer) {
    const bool attach = window && gtk_widget_get_visible(GTK_WIDGET(window));
    GtkWidget* dialog =
        gtk_message_dialog_new(attach ? window : nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_INFO,
                               GTK_BUTTONS_NONE, "%s", panel.message.c_str());
    if (panel.kind == Kind::confirm) {
        // Escape closes the dialog with the cancel response.
        gtk_dialog_add_button(GTK_DIALOG(dialog), "Cancel", GTK_RESPONSE_CANCEL);
    }
    gtk_dialog_add_button(GTK_DIALOG(dialog), "OK", GTK_RESPONSE_OK);
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
    gtk_window_set_title(GTK_WINDOW(dialog), "Tovren");
    g_signal_connect(dialog, "response", G_CALLBACK(responded), new PanelAnswer{std::move(answer)});
    gtk_window_present(GTK_WINDOW(dialog));
}

}  // namespace tovren
