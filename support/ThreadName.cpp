#include "support/ThreadName.h"

#include <pthread.h>

namespace tovren {

std::string threadNameFor(std::string_view label) {
    const auto dot = label.rfind('.');
    std::string_view name = dot == std::string_view::npos ? label : label.substr(dot + 1);
    if (name.empty()) name = label;
    // The kernel keeps 15 bytes and a terminator; never cut a UTF-8 sequence.
    std::size_t size = std::min<std::size_t>(name.size(), 15);
    while (size > 0 && size < name.size() &&
           (static_cast<unsigned char>(name[size]) & 0xC0) == 0x80)
        --size;
    return std::string(name.substr(0, size));
}

void nameCurrentThread(std::string_view label) {
    const std::string name = threadNameFor(label);
    pthread_setname_np(pthread_self(), name.c_str());
}

}  // namespace tovren
