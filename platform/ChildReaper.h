#pragma once
// Collects the exits of child processes on a GLib main loop: each watched
// child's pidfd becomes readable when it ends, the main loop collects it and
// calls the handler there. No SIGCHLD handler and no thread of its own.
#include <functional>
#include <memory>

#include "platform/ChildProcess.h"

typedef struct _GMainContext GMainContext;

namespace tovren {

class ChildReaper {
public:
    // nullptr: the default main context (the application's main loop).
    explicit ChildReaper(GMainContext* context = nullptr);
    ChildReaper(const ChildReaper&) = delete;
    ChildReaper& operator=(const ChildReaper&) = delete;

    // Calls `ended` once, on the context's thread, after the child has ended
    // and been collected (also when someone else collected it first). The
    // watch keeps the child object alive until then. Safe from any thread.
    void watch(std::shared_ptr<ChildProcess> child,
               std::function<void(const ChildExit&)> ended) const;

private:
    GMainContext* context_;
};

}  // namespace tovren
