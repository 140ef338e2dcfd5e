/*
 * Checks the text the logger hands to its sink or, when no sink is set, writes to standard error.
 * The fixture collects each line in a vector and must remove its sink after the test, because the
 * sink is shared by the whole process and points into the fixture. The last test stays outside the
 * fixture: it needs the sink empty and swaps descriptor 2 for a temporary file.
 */
#include "support/Log.h"

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

namespace tovren {
namespace {

class LogTest : public ::testing::Test {
protected:
    void SetUp() override {
        setLogSink([this](std::string_view line) { lines_.emplace_back(line); });
    }
    void TearDown() override { setLogSink({}); }

    std::vector<std::string> lines_;
};

TEST_F(LogTest, SinkReceivesPrefixedLines) {
    logLine("local API error: disk full");
    logLineWithPrefix("[tovren-health] ", "vendor unreachable");
    logLine("");
    EXPECT_EQ(lines_,
              (std::vector<std::string>{"[tovren] local API error: disk full",
                                        "[tovren-health] vendor unreachable", "[tovren] "}));
}

TEST_F(LogTest, LineBreaksInTextCannotStartAnotherLine) {
    logLine("agentd: reason\n[tovren] forged\r\nline");
    ASSERT_EQ(lines_.size(), 1u);
    // Each line break character turns into one space, so "\r\n" leaves two spaces before the last
    // word.
    EXPECT_EQ(lines_[0], "[tovren] agentd: reason [tovren] forged  line");
}

TEST_F(LogTest, ConcurrentWritersDeliverWholeLines) {
    // The sink itself takes no lock: the logger serialises calls into it.
    std::vector<std::thread> writers;
    for (int w = 0; w < 4; ++w) {
        writers.emplace_back([w] {
            for (int i = 0; i < 250; ++i) {
                logLine("writer " + std::to_string(w) + " line " + std::to_string(i));
            }
        });
    }
    for (auto& writer : writers) {
        writer.join();
    }
    ASSERT_EQ(lines_.size(), 1000u);
    for (const auto& line : lines_) {
        EXPECT_TRUE(line.starts_with("[tovren] writer ")) << line;
    }
}

TEST(LogStandardError, WritesOneTerminatedLineToFd2) {
    setLogSink({});
    std::FILE* capture = std::tmpfile();
    ASSERT_NE(capture, nullptr);
    // Text still buffered in stderr would otherwise be flushed into the capture file after the
    // swap.
    std::fflush(stderr);
    const int savedStderr = ::dup(STDERR_FILENO);
    ASSERT_GE(savedStderr, 0);
    ASSERT_GE(::dup2(::fileno(capture), STDERR_FILENO), 0);
    logLine("to the journal");
    logLineWithPrefix("[tovren-health] ", "second");
    ::dup2(savedStderr, STDERR_FILENO);
    ::close(savedStderr);

    // Descriptor 2 shared its file offset with the capture, so the offset now stands after the
    // written lines.
    std::rewind(capture);
    std::string written;
    char buffer[256];
    std::size_t got;
    while ((got = std::fread(buffer, 1, sizeof buffer, capture)) > 0) {
        written.append(buffer, got);
    }
    std::fclose(capture);
    EXPECT_EQ(written, "[tovren] to the journal\n[tovren-health] second\n");
}

}  // namespace
}  // namespace tovren
