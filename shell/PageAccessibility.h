#pragma once
// The page on the accessibility bus where GTK cannot put it there itself.
//
// The web engine serves the page's accessible tree (headings, buttons,
// fields, with their names) from the page's own process; the application
// embeds that tree in its own, under the web view. GTK does so from 4.14
// on. An older GTK (Debian 12 has 4.8) has no way to: the page's tree is
// served but nothing refers to it, and a screen reader or a test tool sees
// an empty web view. There this class stands in: it serves on the
// accessibility bus an application of its own, "Tovren", whose one child is
// the page's tree, registers it with the desktop's registry, and tells the
// page's root that this is its parent, so that the page's objects name it as
// theirs. The page's tree is looked for in the processes this one started
// each time a load finishes (a new process after a crash serves a new one).
#include <memory>

typedef struct _WebKitWebView WebKitWebView;

namespace tovren {

class PageAccessibility {
public:
    // Whether the running GTK leaves the page's tree out.
    static bool needed();

    // Follows the view's loads; does nothing on a desktop without an
    // accessibility bus.
    explicit PageAccessibility(WebKitWebView* view);
    ~PageAccessibility();
    PageAccessibility(const PageAccessibility&) = delete;
    PageAccessibility& operator=(const PageAccessibility&) = delete;

private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace tovren
