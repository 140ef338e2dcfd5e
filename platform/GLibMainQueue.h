#pragma once
// The application's main queue: work runs on a GLib main context (the
// default one unless told otherwise), in the order it was posted.
#include "support/Queue.h"

typedef struct _GMainContext GMainContext;

namespace tovren {

class GLibMainQueue final : public Queue {
public:
    // nullptr: the default main context.
    explicit GLibMainQueue(GMainContext* context = nullptr);
    ~GLibMainQueue() override;
    GLibMainQueue(const GLibMainQueue&) = delete;
    GLibMainQueue& operator=(const GLibMainQueue&) = delete;

    void async(std::function<void()> work) override;
    std::shared_ptr<CancelHandle> asyncAfter(std::chrono::milliseconds delay,
                                             std::function<void()> work) override;
    // True on the thread that owns (is iterating) the context.
    bool isCurrent() const override;

    // The process-wide queue on the default main context.
    static GLibMainQueue& main();

private:
    GMainContext* context_;
};

}  // namespace tovren
