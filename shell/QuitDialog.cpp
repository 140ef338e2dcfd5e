/*
 * Asks through a modal GTK dialog whether to quit and hands the outcome to a callback. With a
 * parent window the answer comes later, from the main loop, so a caller cannot count on it when
 * the call returns.
 */
#include "shell/QuitDialog.h"

#include <gtk/gtk.h>

#include <memory>

namespace tovren {

void askToQuit(GtkWindow* parent, std::function<void(bool)> answer) {
    if (!parent) {
        answer(true);
        return;
    }
    gtk_window_present(parent);
    GtkWidget* dialog = gtk_message_dialog_new(parent, GTK_DIALOG_MODAL, GTK_MESSAGE_QUESTION,
                                               GTK_BUTTONS_NONE, "Quit Tovren?");
    gtk_message_dialog_format_secondary_text(
        GTK_MESSAGE_DIALOG(dialog), "Your focus session ends and nothing stays blocked.");
    gtk_dialog_add_button(GTK_DIALOG(dialog), "Cancel", GTK_RESPONSE_CANCEL);
    gtk_dialog_add_button(GTK_DIALOG(dialog), "Quit", GTK_RESPONSE_ACCEPT);
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
    // The callback moves to the heap because it must outlive this call. The response handler takes
    // ownership and frees it after its one run, as the dialog is destroyed with the first
    // response.
    auto* pending = new std::function<void(bool)>(std::move(answer));
    g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog* d, int response, gpointer data) {
                         std::unique_ptr<std::function<void(bool)>> callback(
                             static_cast<std::function<void(bool)>*>(data));
                         gtk_window_destroy(GTK_WINDOW(d));
                         (*callback)(response == GTK_RESPONSE_ACCEPT);
                     }),
                     pending);
    gtk_window_present(GTK_WINDOW(dialog));
}

}  // namespace tovren
