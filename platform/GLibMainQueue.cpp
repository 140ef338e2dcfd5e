/*
 * Runs posted functions on a GLib context by wrapping each in a one-shot source. async() uses an
 * idle source and asyncAfter() a timeout source; both go through attach(), which hands the
 * function to the source as a heap-allocated Work. runOnce() calls it and has the source removed,
 * and dropWork() frees it whether it ran or was cancelled.
 */
#include "platform/GLibMainQueue.h"

#include <glib.h>

#include <atomic>

namespace tovren {
namespace {

struct Work {
    std::function<void()> run;
};

gboolean runOnce(gpointer data) {
    auto* work = static_cast<Work*>(data);
    if (work->run) work->run();
    return G_SOURCE_REMOVE;
}

void dropWork(gpointer data) { delete static_cast<Work*>(data); }

class SourceHandle final : public CancelHandle {
public:
    explicit SourceHandle(GSource* source) : source_(source) {}
    // Gives up only the handle's reference. The context keeps its own, so dropping the handle does
    // not cancel the work; only cancel() does.
    ~SourceHandle() override { g_source_unref(source_); }
    void cancel() override { g_source_destroy(source_); }

private:
    GSource* source_;
};

GSource* attach(GMainContext* context, GSource* source, std::function<void()> work) {
    // Idle sources start at a lower priority than timeouts. With one priority for both, posted
    // work is not held back behind other default-priority sources.
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    g_source_set_callback(source, runOnce, new Work{std::move(work)}, dropWork);
    g_source_attach(source, context);
    return source;
}

}  // namespace

GLibMainQueue::GLibMainQueue(GMainContext* context)
    : context_(context ? g_main_context_ref(context)
                       : g_main_context_ref(g_main_context_default())) {}

GLibMainQueue::~GLibMainQueue() { g_main_context_unref(context_); }

void GLibMainQueue::async(std::function<void()> work) {
    g_source_unref(attach(context_, g_idle_source_new(), std::move(work)));
}

std::shared_ptr<CancelHandle> GLibMainQueue::asyncAfter(std::chrono::milliseconds delay,
                                                        std::function<void()> work) {
    // A negative delay would wrap to a huge unsigned interval in the cast below, so -5 becomes 0
    // and the work runs on a coming iteration.
    const auto ms = delay.count() < 0 ? 0 : delay.count();
    GSource* source =
        attach(context_, g_timeout_source_new(static_cast<guint>(ms)), std::move(work));
    return std::make_shared<SourceHandle>(source);
}

bool GLibMainQueue::isCurrent() const { return g_main_context_is_owner(context_); }

GLibMainQueue& GLibMainQueue::main() {
    static GLibMainQueue queue;
    return queue;
}

}  // namespace tovren
