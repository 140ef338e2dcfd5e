#pragma once
// Finds a browser's front window and the page it shows on the accessibility
// bus (AT-SPI2) and reads the page's address and the window's bounds. The
// application is the one whose process is the window's; the frame read is
// the one over the window in front, of its title, when that window is given
// (the card over it takes the focus, so the browser's own "active" state
// says nothing then), else the one the browser calls active, else its only
// frame shown. Every window of the browser is a frame of its application,
// named after the window's title; Chromium adds " (Incognito)" to the name
// of a private window, which its title does not carry.
// The address is the document's own (its "DocURL" attribute in Firefox,
// "URI" in Chromium-family browsers, which show their documents when started
// with renderer accessibility): the first document shown in the frame, found
// by the browser itself (the accessibility bus's Collection), passing over
// DevTools' own documents, which Chromium shows in the page's window ahead of
// the page while DevTools are open. The address
// bar is never read: its text is whatever is being typed into it. The
// document is searched anew at every read: Chromium leaves the documents of
// its tabs behind, and of pages left, "showing".
//
// It speaks the AT-SPI protocol over a D-Bus connection of its own with
// blocking calls, all the calls of one read within a second, so it runs on
// any one thread (the reader's worker) and never iterates a main loop.
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "blocker/core/BrowserTab.h"
#include "blocker/core/SupportedBrowser.h"
#include "blocker/host/BrowserTabReading.h"

namespace tovren {

class AtspiBrowserLookup final {
public:
    AtspiBrowserLookup();
    ~AtspiBrowserLookup();
    AtspiBrowserLookup(const AtspiBrowserLookup&) = delete;
    AtspiBrowserLookup& operator=(const AtspiBrowserLookup&) = delete;

    std::optional<BrowserTab> read(SupportedBrowser browser, std::int32_t pid,
                                   std::optional<BrowserFrontWindow> window = std::nullopt);

    // How a frame's accessible name stands to a window's title: the title
    // itself, the title with a word in brackets after it, or something else.
    enum class FrameName { title, markedTitle, other };
    static FrameName frameNameFits(std::string_view name, std::string_view title);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace tovren
