#include "shell/WaitingPage.h"

#include "guards/AppNavigationPolicy.h"

namespace tovren::WaitingPage {
namespace {

// A JSON string literal is a script string literal; "/" is already written
// as "\/". "<", ">" and "&" are escaped too so the HTML parser never sees
// markup inside the script.
std::string scriptLiteral(std::string_view text) {
    const auto literal = AppNavigationPolicy::jsString(text);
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
<div class="card">
<div class="dot"></div>
<div>Waiting for the local app…</div>
<div class="muted">start it with <code>pnpm dev</code> — this window reconnects on its own</div>
</div>
<script>
setTimeout(function () { window.location.replace()";

constexpr std::string_view kTail = R"(); }, 2000);
</script>
</body>
</html>
)";

}  // namespace

std::string html(std::string_view appURL) {
    std::string out(kHead);
    out += scriptLiteral(appURL);
    out += kTail;
    return out;
}

}  // namespace tovren::WaitingPage
