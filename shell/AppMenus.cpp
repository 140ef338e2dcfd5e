/*
 * Registers the application's actions, gives some of them shortcuts and builds the menu bar that
 * refers to them by name. Every action shares one handler, which picks the command by the action's
 * name and asks the targets for the current window and view. The handler's user data is this
 * object, so the destructor removes the actions before it goes.
 */
#include "shell/AppMenus.h"

#include <gtk/gtk.h>
#include <webkit/webkit.h>

#include <map>
#include <string>
#include <tuple>
#include <utility>

namespace tovren {
namespace {

// A GtkApplication exposes its actions under the "app." prefix, so "quit" here is "app.quit" in
// the menus and shortcuts. A new name also needs a branch or an editing entry in activated, or it
// does nothing.
constexpr const char* kActions[] = {"quit", "close-window", "hide",  "reload",    "undo",
                                    "cut",  "copy",         "paste", "select-all"};

}  // namespace

AppMenus::AppMenus(GtkApplication* application, Targets targets)
    : application_(application), targets_(std::move(targets)) {
    for (const char* name : kActions) {
        const GObjectPtr<GSimpleAction> action(g_simple_action_new(name, nullptr));
        g_signal_connect(action.get(), "activate", G_CALLBACK(activated), this);
        g_action_map_add_action(G_ACTION_MAP(application_), G_ACTION(action.get()));
    }
    const auto accels = [this](const char* action, const char* accel) {
        // GTK reads the shortcuts up to a null pointer, so the list must end with one.
        const char* list[] = {accel, nullptr};
        gtk_application_set_accels_for_action(application_, action, list);
    };
    accels("app.reload", "<Control>r");
    accels("app.close-window", "<Control>w");
    accels("app.hide", "<Control>h");
    accels("app.quit", "<Control>q");

    const auto section = [](GMenu* menu,
                            std::initializer_list<std::pair<const char*, const char*>> items) {
        const GObjectPtr<GMenu> part(g_menu_new());
        for (const auto& [label, action] : items) g_menu_append(part.get(), label, action);
        g_menu_append_section(menu, nullptr, G_MENU_MODEL(part.get()));
    };

    const GObjectPtr<GMenu> appMenu(g_menu_new());
    // The section goes into the menu empty and is kept, because a GMenu reports later changes to
    // the menus that show it. The delegate fills and clears it while the application runs.
    stopBlockingSection_.reset(g_menu_new());
    g_menu_append_section(appMenu.get(), nullptr, G_MENU_MODEL(stopBlockingSection_.get()));
    section(appMenu.get(), {{"Reload", "app.reload"}});
    section(appMenu.get(), {{"Close Window", "app.close-window"}});
    section(appMenu.get(), {{"Hide Tovren", "app.hide"}});
    section(appMenu.get(), {{"Quit Tovren", "app.quit"}});

    // The page's text fields take these keys themselves; the shortcuts are
    // shown, not installed, so a key press is never handled twice.
    const GObjectPtr<GMenu> editMenu(g_menu_new());
    for (const auto& [label, action, accel] :
         std::initializer_list<std::tuple<const char*, const char*, const char*>>{
             {"Undo", "app.undo", "<Control>z"},
             {"Cut", "app.cut", "<Control>x"},
             {"Copy", "app.copy", "<Control>c"},
             {"Paste", "app.paste", "<Control>v"},
             {"Select All", "app.select-all", "<Control>a"}}) {
        const GObjectPtr<GMenuItem> item(g_menu_item_new(label, action));
        // The attribute only makes the menu draw the key beside the label.
        g_menu_item_set_attribute(item.get(), "accel", "s", accel);
        g_menu_append_item(editMenu.get(), item.get());
    }

    const GObjectPtr<GMenu> mainMenu(g_menu_new());
    g_menu_append_submenu(mainMenu.get(), "Tovren", G_MENU_MODEL(appMenu.get()));
    g_menu_append_submenu(mainMenu.get(), "Edit", G_MENU_MODEL(editMenu.get()));
    gtk_application_set_menubar(application_, G_MENU_MODEL(mainMenu.get()));
}

AppMenus::~AppMenus() {
    for (const char* name : kActions) g_action_map_remove_action(G_ACTION_MAP(application_), name);
}

void AppMenus::activated(GSimpleAction* action, GVariant*, void* data) {
    const Targets& targets = static_cast<AppMenus*>(data)->targets_;
    const std::string name = g_action_get_name(G_ACTION(action));
    // Either may be null, as before the launch has made them, so each command tests the one it
    // needs.
    GtkWindow* window = targets.window();
    WebKitWebView* view = targets.view();
    if (name == "quit") {
        targets.quit();
    } else if (name == "close-window") {
        // gtk_window_close emits close-request, so this takes the same path as the window's own
        // close button and the delegate's handler decides.
        if (window) gtk_window_close(window);
    } else if (name == "hide") {
        if (window) gtk_window_minimize(window);
    } else if (name == "reload") {
        if (view) webkit_web_view_reload(view);
    } else if (view) {
        // Built once, on first use. The editing commands act on whatever has focus inside the
        // page, and a name not in the table is ignored.
        static const std::map<std::string, const char*> editing = {
            {"undo", WEBKIT_EDITING_COMMAND_UNDO},
            {"cut", WEBKIT_EDITING_COMMAND_CUT},
            {"copy", WEBKIT_EDITING_COMMAND_COPY},
            {"paste", WEBKIT_EDITING_COMMAND_PASTE},
            {"select-all", WEBKIT_EDITING_COMMAND_SELECT_ALL},
        };
        if (const auto found = editing.find(name); found != editing.end()) {
            webkit_web_view_execute_editing_command(view, found->second);
        }
    }
}

}  // namespace tovren
