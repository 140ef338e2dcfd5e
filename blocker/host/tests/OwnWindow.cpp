/*
 * Makes a plain 300 by 200 X11 window and sets its properties before mapping it, so that a window
 * manager finds them when it first handles the window. When no display opens, the constructor
 * stops early, id() stays 0 and the destructor does nothing.
 */
#include "OwnWindow.h"

#include <unistd.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace tovren::hosttest {

OwnWindow::OwnWindow(const Wishes& wishes) : display_(XOpenDisplay(nullptr)) {
    if (!display_) return;
    const Window window = XCreateSimpleWindow(display_, DefaultRootWindow(display_), wishes.x,
                                              wishes.y, 300, 200, 0, 0, 0xFFFFFF);
    window_ = static_cast<std::uint32_t>(window);
    if (!wishes.takesFocus) {
        XWMHints hints{};
        hints.flags = InputHint;
        hints.input = False;
        XSetWMHints(display_, window, &hints);
    }
    // XClassHint takes writable char pointers, so the names are copied into local strings.
    std::string instance = wishes.instance, className = wishes.className;
    XClassHint names{instance.data(), className.data()};
    XSetClassHint(display_, window, &names);
    // Xlib reads format 32 data as an array of long, even where long has 64 bits, so a pid_t would
    // be too short.
    long pid = getpid();
    XChangeProperty(display_, window, XInternAtom(display_, "_NET_WM_PID", False), XA_CARDINAL,
                    32, PropModeReplace, reinterpret_cast<unsigned char*>(&pid), 1);
    if (wishes.below) {
        Atom below = XInternAtom(display_, "_NET_WM_STATE_BELOW", False);
        XChangeProperty(display_, window, XInternAtom(display_, "_NET_WM_STATE", False), XA_ATOM,
                        32, PropModeReplace, reinterpret_cast<unsigned char*>(&below), 1);
    }
    XMapRaised(display_, window);
    // Xlib buffers its requests, and nothing else here would send them before the destructor.
    XFlush(display_);
}

OwnWindow::~OwnWindow() {
    if (!display_) return;
    XDestroyWindow(display_, window_);
    XCloseDisplay(display_);
}

}  // namespace tovren::hosttest
