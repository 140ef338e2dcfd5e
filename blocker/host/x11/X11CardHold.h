#pragma once
// The return card's window on X11, held where the card belongs. Before it is
// mapped and again once it is, the window manager is asked to keep it above
// the others, on every desktop, out of the task bar and pager, and to offer
// closing it only (Motif hints, which window managers turn into
// _NET_WM_ALLOWED_ACTIONS: neither moved off what it covers, nor resized);
// its size is fixed by its size hints. The window manager may still do what
// it offers regardless (openbox offers minimising, sending to another
// desktop, the layers and full screen for every ordinary window): each
// change of the window's place, mapping or state is seen on GDK's own
// connection and undone from the main loop, and every look checks again.
// Another app's window stacked over the card (kept above too and raised, or
// full screen) has the card raised over it, and is taken out of full
// screen.
// Main thread only.
#include <memory>

#include "blocker/host/CardHold.h"

typedef struct _GtkWindow GtkWindow;

namespace tovren {

class X11CardHold final : public CardHold {
public:
    // `window` is realised on an X11 display. `held` tells the desktop
    // session the card's window while this hold lives.
    X11CardHold(GtkWindow* window, std::shared_ptr<std::uint32_t> held);
    ~X11CardHold() override;
    X11CardHold(const X11CardHold&) = delete;
    X11CardHold& operator=(const X11CardHold&) = delete;

    std::uint32_t id() override;
    void mapped() override;
    void place(BrowserBounds frame) override;
    void hold() override;
    bool shown() override;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace tovren
