#pragma once
// The application's actions (the menu's and the keyboard's commands) and its
// menu bar: "Tovren" with a place for the blocker's stop item, Reload, Close
// Window, Hide and Quit, and "Edit" with the editing commands.
#include <functional>

#include "platform/GObjectPtr.h"

typedef struct _GMenu GMenu;
typedef struct _GSimpleAction GSimpleAction;
typedef struct _GVariant GVariant;
typedef struct _GtkApplication GtkApplication;
typedef struct _GtkWindow GtkWindow;
typedef struct _WebKitWebView WebKitWebView;

namespace tovren {

class AppMenus {
public:
    // What the commands act on, asked at each command.
    struct Targets {
        std::function<void()> quit;
        std::function<GtkWindow*()> window;
        std::function<WebKitWebView*()> view;
    };

    // Adds the actions with their keys to the application and sets its menu
    // bar; the actions are removed again with this object.
    AppMenus(GtkApplication* application, Targets targets);
    ~AppMenus();
    AppMenus(const AppMenus&) = delete;
    AppMenus& operator=(const AppMenus&) = delete;

    // The section where the blocker wiring shows "Stop blocking…" while
    // blocking runs.
    GMenu* stopBlockingSection() const { return stopBlockingSection_.get(); }

private:
    static void activated(GSimpleAction* action, GVariant* parameter, void* data);

    GtkApplication* application_;
    Targets targets_;
    GObjectPtr<GMenu> stopBlockingSection_;
};

}  // namespace tovren
