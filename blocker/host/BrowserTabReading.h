#pragma once
// Reads a browser's front tab: one read at a time, an answer within a second
// or none, the completion once on the main loop.
#include <cstdint>
#include <functional>
#include <optional>

#include "blocker/core/BrowserTab.h"
#include "blocker/core/SupportedBrowser.h"

namespace tovren {

class BrowserTabReading {
public:
    virtual ~BrowserTabReading() = default;
    virtual void read(SupportedBrowser browser, std::int32_t pid,
                      std::function<void(std::optional<BrowserTab>)> completion) = 0;
};

}  // namespace tovren
