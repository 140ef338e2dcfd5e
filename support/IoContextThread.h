#pragma once
// What a thread that serves an Asio io_context does: the serial queues' one
// thread each, and the few objects that keep such a thread of their own.
#include <functional>
#include <string>

namespace asio {
class io_context;
}

namespace tovren {

// Runs `context` on the calling thread, which takes the name `threadName`,
// until the context runs out of work or is stopped. A handler that throws
// does not end it: the failure goes to the log as "<who>: work failed: ..."
// and the loop carries on.
void serveIoContext(asio::io_context& context, const std::string& threadName,
                    const std::string& who);

// Runs `work` on the thread serving `context` and waits for it; what `work`
// throws is thrown here. Never from that thread: it would wait for ever.
void runAndWait(asio::io_context& context, const std::function<void()>& work);

}  // namespace tovren
