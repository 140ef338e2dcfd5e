#include "support/Log.h"

#include <cerrno>
#include <mutex>
#include <string>

#include <unistd.h>

namespace tovren {

namespace {

std::mutex sinkMutex;
std::function<void(std::string_view)> sink;

void writeToStandardError(const std::string& line) {
    const char* data = line.data();
    std::size_t left = line.size();
    // One write normally carries the whole line; the loop only finishes a
    // short write.
    while (left > 0) {
        ssize_t written = ::write(STDERR_FILENO, data, left);
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;  // nowhere left to report it
        }
        data += written;
        left -= static_cast<std::size_t>(written);
    }
}

}  // namespace

void logLineWithPrefix(std::string_view prefix, std::string_view text) {
    std::string line;
    line.reserve(prefix.size() + text.size() + 1);
    line.append(prefix);
    // A line break inside the text would start a line without the prefix (or
    // let outside text forge one), so each entry stays on one line.
    for (char c : text) {
        line += (c == '\n' || c == '\r') ? ' ' : c;
    }
    {
        std::lock_guard lock(sinkMutex);
        if (sink) {
            sink(line);
            return;
        }
    }
    line += '\n';
    writeToStandardError(line);
}

void logLine(std::string_view text) { logLineWithPrefix("[tovren] ", text); }

void setLogSink(std::function<void(std::string_view)> newSink) {
    std::lock_guard lock(sinkMutex);
    sink = std::move(newSink);
}

}  // namespace tovren
