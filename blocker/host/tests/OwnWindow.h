#pragma once
// A window of the test's own, mapped on a connection of its own as another
// app maps its window: its names, whether it takes the keyboard (xeyes's
// does not) and whether it asks to be kept beneath the others. Destroyed
// with its connection when dropped.
#include <cstdint>
#include <string>

typedef struct _XDisplay Display;

namespace tovren::hosttest {

class OwnWindow {
public:
    struct Wishes {
        // WM_CLASS: the instance, then the class.
        std::string instance;
        std::string className;
        int x = 200;
        int y = 200;
        // WM_HINTS input false when not.
        bool takesFocus = true;
        // _NET_WM_STATE_BELOW asked for before it is mapped.
        bool below = false;
    };

    explicit OwnWindow(const Wishes& wishes);
    ~OwnWindow();
    OwnWindow(const OwnWindow&) = delete;
    OwnWindow& operator=(const OwnWindow&) = delete;

    bool made() const { return display_ != nullptr; }
    std::uint32_t id() const { return window_; }

private:
    Display* display_;
    std::uint32_t window_ = 0;
};

}  // namespace tovren::hosttest
