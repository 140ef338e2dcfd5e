/*
 * Turns GLib and GTK signals into calls on the delegate. Each handler finds the delegate through
 * the Glue passed as its user data, so both must outlive the connections. Startup builds the
 * menus, the first activation runs the launch, and later ones reopen the window.
 */
#include "shell/AppDelegateGlue.h"

#include <webkit/webkit.h>

#include "platform/GObjectPtr.h"
#include "shell/AppMenus.h"
#include "shell/PageWebView.h"

namespace tovren {

void AppDelegate::Glue::startup(GApplication*, gpointer data) {
    AppDelegate& delegate = *static_cast<Glue*>(data)->delegate;
    AppMenus::Targets targets;
    targets.quit = [&delegate] { delegate.requestTermination(); };
    // The window and the view are looked up at each command, because startup runs before the
    // launch that creates them.
    targets.window = [&delegate] { return delegate.window_.get(); };
    targets.view = [&delegate]() -> WebKitWebView* {
        return delegate.webView_ ? delegate.webView_->view() : nullptr;
    };
    delegate.menus_ = std::make_unique<AppMenus>(delegate.application_, std::move(targets));
}

void AppDelegate::Glue::activate(GApplication*, gpointer data) {
    AppDelegate& delegate = *static_cast<Glue*>(data)->delegate;
    // launched_ is set inside applicationDidFinishLaunching. That method reads the count of
    // waiting partner links to decide whether to show the window, so the links are handed over
    // before it runs.
    if (delegate.launched_) {
        delegate.reopen();
    } else {
        // Links the process started with arrive before launching finishes.
        if (!delegate.context_.openedLinks.empty())
            delegate.openURLs(delegate.context_.openedLinks);
        delegate.applicationDidFinishLaunching();
    }
}

void AppDelegate::Glue::open(GApplication*, GFile** files, gint count, const gchar*,
                             gpointer data) {
    std::vector<std::string> urls;
    for (gint i = 0; i < count; ++i) {
        if (const GCharPtr uri{g_file_get_uri(files[i])}) urls.emplace_back(uri.get());
    }
    static_cast<Glue*>(data)->delegate->openURLs(urls);
}

void AppDelegate::Glue::shutdown(GApplication*, gpointer data) {
    static_cast<Glue*>(data)->delegate->applicationWillTerminate();
}

void AppDelegate::Glue::queryEnd(GtkApplication*, gpointer data) {
    static_cast<Glue*>(data)->delegate->sessionWillEnd();
}

gboolean AppDelegate::Glue::closeRequest(GtkWindow*, gpointer data) {
    static_cast<Glue*>(data)->delegate->windowShouldClose();
    // TRUE stops GTK's default handling, which would destroy the window.
    return TRUE;
}

void AppDelegate::Glue::activeChanged(GObject* window, GParamSpec*, gpointer data) {
    AppDelegate& delegate = *static_cast<Glue*>(data)->delegate;
    // The property notifies on losing focus too; only gaining it runs the hooks.
    if (!gtk_window_is_active(GTK_WINDOW(window))) return;
    for (std::size_t i = 0; i < delegate.hooks_.windowActive.size(); ++i)
        delegate.hooks_.windowActive[i]();
}

void AppDelegate::Glue::appearanceChanged(GObject*, GParamSpec*, gpointer data) {
    static_cast<Glue*>(data)->delegate->applyUnderPageBackground();
}

}  // namespace tovren
