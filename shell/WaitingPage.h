#pragma once
// The small page the window shows while the web address cannot be loaded; it
// tries the address again by itself after 2 seconds, or, when the page's own
// process kept ending, says why and tries again later.
#include <chrono>
#include <string>
#include <string_view>

namespace tovren::WaitingPage {

// The whole HTML document for the web address `appURL`. The address stands in
// the page's script as a string literal escaped for a script inside HTML, so
// no address can end the script or change what it does.
std::string html(std::string_view appURL);

// The page shown when the page's process ended too often: `reason` (plain
// text) and when it tries the address again.
std::string html(std::string_view appURL, std::string_view reason,
                 std::chrono::milliseconds retryAfter);

}  // namespace tovren::WaitingPage
