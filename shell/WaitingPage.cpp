/*
 * Joins fixed pieces of HTML and script around a card, an address and a delay. Both html()
 * overloads choose the card and the delay and leave the joining to page(), whose order matters
 * because the script pieces are fragments that only parse together. Card text goes through
 * escaped() and the address through scriptLiteral(); the two escapings are not interchangeable.
 * The finished script waits once, then replaces the location, so a retry adds no history entry.
 */
#include "shell/WaitingPage.h"

#include "guards/AppNavigationPolicy.h"

namespace tovren::WaitingPage {
namespace {

// A JSON string literal is a script string literal; "/" is already written
// as "\/". "<", ">" and "&" are escaped too so the HTML parser never sees
// markup inside the script.
std::string scriptLiteral(std::string_view text) {
    const auto literal = AppNavigationPolicy::jsString(text);
    // When no literal can be made, a quoted empty string still gives replace() an argument, so the
    // script parses.
    if (!literal) return "\"\"";
    std::string out;
    out.reserve(literal->size());
    for (char c : *literal) {
        switch (c) {
            case '<':
                out += "\\u003c";
                break;
            case '>':
                out += "\\u003e";
                break;
            case '&':
                out += "\\u0026";
                break;
            default:
                out += c;
        }
    }
    return out;
}

constexpr std::string_view kHead = R"(<!doctype html>
<html>
<head>
<meta charset="utf-8">
<style>
html, body { height: 100%; }
body { margin: 0; display: grid; place-items: center; min-height: 100vh; background: #F8F8F9; color: #413F39;
  font: 15px/1.5 "Avenir Next", system-ui, sans-serif; }
@media (prefers-color-scheme: dark) { body { background: #18181A; color: #E6E6E6; } }
.card { text-align: center; max-width: 340px; }
.dot { width: 10px; height: 10px; border-radius: 50%; background: #E3FF74; margin: 0 auto 14px;
  animation: pulse 1.6s ease-in-out infinite; }
@keyframes pulse { 50% { opacity: 0.35; transform: scale(0.8); } }
.muted { color: #787878; font-size: 13px; margin-top: 6px; }
code { font-size: 12px; background: rgba(120,120,120,.12); padding: 2px 6px; border-radius: 4px; }
</style>
</head>
<body>
)";

constexpr std::string_view kWaiting = R"(<div class="card">
<div class="dot"></div>
<div>Waiting for the local app…</div>
<div class="muted">start it with <code>pnpm dev</code> — this window reconnects on its own</div>
</div>
)";

// The last parenthesis belongs to the raw string's own delimiter, so the text ends in an open
// "replace(" that kTail closes after the address.
constexpr std::string_view kScript = R"(<script>
setTimeout(function () { window.location.replace()";

constexpr std::string_view kTail = R"(); }, )";

constexpr std::string_view kEnd = R"();
</script>
</body>
</html>
)";

// Text as HTML content.
std::string escaped(std::string_view text) {
    std::string out;
    for (char c : text) {
        // Each input character is replaced once, so text that already holds "&lt;" becomes
        // "&amp;lt;" and is shown as it was written.
        switch (c) {
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '&':
                out += "&amp;";
                break;
            case '"':
                out += "&quot;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

std::string page(std::string_view card, std::string_view appURL,
                 std::chrono::milliseconds retryAfter) {
    std::string out(kHead);
    out += card;
    out += kScript;
    out += scriptLiteral(appURL);
    out += kTail;
    out += std::to_string(retryAfter.count());
    out += kEnd;
    return out;
}

}  // namespace

std::string html(std::string_view appURL) {
    // The two seconds convert to milliseconds, so the script's timer gets 2000.
    return page(kWaiting, appURL, std::chrono::seconds(2));
}

std::string html(std::string_view appURL, std::string_view reason,
                 std::chrono::milliseconds retryAfter) {
    // Rounded up for the text only: 1500 ms reads "2 seconds" while the timer still runs 1500.
    const auto seconds = std::chrono::ceil<std::chrono::seconds>(retryAfter).count();
    std::string card = "<div class=\"card\">\n<div>" + escaped(reason) +
                       "</div>\n<div class=\"muted\">This window tries again in " +
                       std::to_string(seconds) + (seconds == 1 ? " second" : " seconds") +
                       ".</div>\n</div>\n";
    return page(card, appURL, retryAfter);
}

}  // namespace tovren::WaitingPage
