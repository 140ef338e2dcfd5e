/*
 * Waits for a child's end by polling its pidfd as a GLib source. watch() packs the child and its
 * handler into a heap-allocated Watch that belongs to the source; childEnded() then runs from the
 * context's loop, reaps the child, calls the handler and removes the source, which frees the
 * Watch.
 */
#include "platform/ChildReaper.h"

#include <glib-unix.h>
#include <glib.h>

namespace tovren {
namespace {

struct Watch {
    std::shared_ptr<ChildProcess> child;
    std::function<void(const ChildExit&)> ended;
};

gboolean childEnded(gint, GIOCondition, gpointer data) {
    auto* watch = static_cast<Watch*>(data);
    // Readable means ended; the exit is collected at once, never waited for.
    auto exit = watch->child->reap(false);
    if (!exit) return G_SOURCE_CONTINUE;
    if (watch->ended) watch->ended(*exit);
    return G_SOURCE_REMOVE;
}

}  // namespace

ChildReaper::ChildReaper(GMainContext* context) : context_(context) {}

void ChildReaper::watch(std::shared_ptr<ChildProcess> child,
                        std::function<void(const ChildExit&)> ended) const {
    // Read before the next line moves `child` away, which leaves the pointer empty.
    const int fd = child->pidfd();
    auto* state = new Watch{std::move(child), std::move(ended)};
    GSource* source = g_unix_fd_source_new(fd, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP));
    g_source_set_callback(source, G_SOURCE_FUNC(childEnded), state,
                          [](gpointer data) { delete static_cast<Watch*>(data); });
    g_source_attach(source, context_);
    // The context holds its own reference once the source is attached, so the source lives on
    // until childEnded() removes it.
    g_source_unref(source);
}

}  // namespace tovren
