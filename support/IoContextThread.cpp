/*
 * Keeps a thread serving an io_context despite throwing handlers, and lets another thread run work
 * there and wait for it.
 */
#include "support/IoContextThread.h"

#include <asio/io_context.hpp>
#include <asio/post.hpp>

#include <exception>
#include <future>

#include "support/Log.h"
#include "support/ThreadName.h"

namespace tovren {

void serveIoContext(asio::io_context& context, const std::string& threadName,
                    const std::string& who) {
    nameCurrentThread(threadName);
    for (;;) {
        try {
            // After a handler throws, Asio allows run() to be called again without a restart, so
            // the handlers still queued get their turn.
            context.run();
            return;
        } catch (const std::exception& e) {
            logLine(who + ": work failed: " + e.what());
        } catch (...) {
            logLine(who + ": work failed with an unknown exception");
        }
    }
}

void runAndWait(asio::io_context& context, const std::function<void()>& work) {
    std::promise<void> done;
    auto finished = done.get_future();
    // Capturing by reference suffices because get() holds this frame until the work has ended.
    asio::post(context, [&work, &done] {
        try {
            work();
            done.set_value();
        } catch (...) {
            done.set_exception(std::current_exception());
        }
    });
    finished.get();
}

}  // namespace tovren
