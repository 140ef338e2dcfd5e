/*
 * Checks how a queue label becomes a thread name, first as a plain function over a table of
 * labels, then by reading the name back from the kernel on a queue's own thread.
 */
#include "support/ThreadName.h"

#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "support/SerialQueue.h"

namespace tovren {
namespace {

// /proc/thread-self stands for whichever thread opens it, so this must run on the thread whose
// name is wanted.
std::string currentThreadName() {
    std::ifstream comm("/proc/thread-self/comm");
    std::string name;
    std::getline(comm, name);
    return name;
}

TEST(ThreadName, LastLabelComponentCutToWhatTheKernelKeeps) {
    struct Case {
        std::string label;
        std::string name;
    };
    const Case cases[] = {
        {"com.quelvarion.tovren.local-server", "local-server"},
        {"com.quelvarion.tovren.launch-timing", "launch-timing"},
        {"http-client", "http-client"},
        {"a.much-longer-than-fifteen", "much-longer-tha"},
        {"trailing.", "trailing."},
        // A cut never splits a character: "é" takes two bytes at 14-15.
        {"x.abcdefghijklmn\xC3\xA9", "abcdefghijklmn"},
    };
    for (const auto& c : cases) EXPECT_EQ(threadNameFor(c.label), c.name) << c.label;
}

TEST(ThreadName, SerialQueueThreadCarriesItsLabel) {
    SerialQueue queue("com.example.test-queue");
    std::string seen;
    // The lambda moves the read onto the queue; called directly, it would report the test thread's
    // name.
    queue.sync([&] { seen = currentThreadName(); });
    EXPECT_EQ(seen, "test-queue");
}

}  // namespace
}  // namespace tovren
