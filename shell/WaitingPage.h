#pragma once
// The small page the window shows while the web address cannot be loaded; it
// tries the address again by itself after 2 seconds.
#include <string>
#include <string_view>

namespace tovren::WaitingPage {

// The whole HTML document for the web address `appURL`. The address stands in
// the page's script as a string literal escaped for a script inside HTML, so
// no address can end the script or change what it does.
std::string html(std::string_view appURL);

}  // namespace tovren::WaitingPage
