#include "shell/PageReloadLimit.h"

namespace tovren {

PageReloadLimit::PageReloadLimit(int limit, std::chrono::seconds window)
    : limit_(limit), window_(window) {}

std::optional<std::chrono::milliseconds> PageReloadLimit::ended(Clock::time_point now) {
    while (!reloads_.empty() && now - reloads_.front() >= window_) reloads_.pop_front();
    if (static_cast<int>(reloads_.size()) < limit_) {
        reloads_.push_back(now);
        return std::nullopt;
    }
    if (reloads_.empty()) return std::chrono::duration_cast<std::chrono::milliseconds>(window_);
    // Rounded up: the waiting page's own try comes once a load is free.
    const auto wait = reloads_.front() + window_ - now;
    return std::chrono::ceil<std::chrono::milliseconds>(wait);
}

}  // namespace tovren
