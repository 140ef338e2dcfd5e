#pragma once
// Finds a browser's front window and address bar on the accessibility bus
// (AT-SPI2) and reads the address and the window's bounds. The application
// is the one whose process is the window's _NET_WM_PID; its front frame is
// the active one (else the first one shown). Chromium-family browsers show
// the address bar as an entry "Address and search bar" (the address without
// its scheme) when started with renderer accessibility; Firefox as a combo
// box "Search or enter address" (id "urlbar-input") carrying the text. The
// bar found is kept until the front window changes.
//
// It speaks the AT-SPI protocol over a D-Bus connection of its own with
// blocking calls, all the calls of one read within a second, so it runs on
// any one thread (the reader's worker) and never iterates a main loop.
#include <cstdint>
#include <memory>
#include <optional>

#include "blocker/core/BrowserTab.h"
#include "blocker/core/SupportedBrowser.h"

namespace tovren {

class AtspiBrowserLookup final {
public:
    AtspiBrowserLookup();
    ~AtspiBrowserLookup();
    AtspiBrowserLookup(const AtspiBrowserLookup&) = delete;
    AtspiBrowserLookup& operator=(const AtspiBrowserLookup&) = delete;

    std::optional<BrowserTab> read(SupportedBrowser browser, std::int32_t pid);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace tovren
