/*
 * Describes eight browsers in one fixed table and derives everything else from it: lookup by raw
 * value or bundle id, and the AppleScript that asks a browser for its front tab. A
 * SupportedBrowser carries just its kind, and each property is read from the table row with that
 * index. The dictionary in the row selects the wording of the script, since browsers differ in how
 * they name tabs. Apart from the table, stableID turns any text into a repeatable non-negative
 * number.
 */
#include "blocker/core/SupportedBrowser.h"

namespace tovren {

namespace {

struct BrowserFacts {
    std::string_view rawValue;
    std::string_view bundleID;
    std::string_view displayName;
    SupportedBrowser::Dictionary dictionary;
    // Has to agree with the script for the row's dictionary: the safari and chromium scripts
    // return the window bounds as a fourth value, the browserCompany script does not.
    bool reportsBounds;
};

const BrowserFacts& facts(SupportedBrowser::Kind kind) {
    using D = SupportedBrowser::Dictionary;
    // Rows must stand in the order of Kind's numeric values, because the kind is used directly as
    // the index and the array's [] does not check the range. A new browser needs its row here, a
    // larger array size and an entry in allCases().
    static const std::array<BrowserFacts, 8> table{{
        {"safari", "com.apple.Safari", "Safari", D::safari, true},
        {"chrome", "com.google.Chrome", "Chrome", D::chromium, true},
        {"arc", "company.thebrowser.Browser", "Arc", D::browserCompany, false},
        {"brave", "com.brave.Browser", "Brave", D::chromium, true},
        {"edge", "com.microsoft.edgemac", "Edge", D::chromium, true},
        {"dia", "company.thebrowser.dia", "Dia", D::browserCompany, false},
        {"firefox", "org.mozilla.firefox", "Firefox", D::none, false},
        {"chromium", "org.chromium.Chromium", "Chromium", D::chromium, true},
    }};
    return table[static_cast<std::size_t>(kind)];
}

// The running test encloses the tell block because telling an application that is not running
// would launch it.
constexpr std::string_view scriptOpening = "if application id \"";
constexpr std::string_view scriptMiddle = "\" is running then\n    tell application id \"";
// Asking for the front window with none open would raise a script error, so that case returns
// missing value first. The list order is window id, tab, address, bounds, and whoever reads the
// result depends on it.
constexpr std::string_view safariClosing =
    "\"\n"
    "        if (count of windows) is 0 then return missing value\n"
    "        set frontWindow to front window\n"
    "        set frontTab to current tab of frontWindow\n"
    "        return {id of frontWindow, index of frontTab, URL of frontTab, bounds of "
    "frontWindow}\n"
    "    end tell\n"
    "end if\n"
    "return missing value";
// Gives the same four values as the Safari script, with the tab again as an index, so both results
// have one shape.
constexpr std::string_view chromiumClosing =
    "\"\n"
    "        if (count of windows) is 0 then return missing value\n"
    "        set frontWindow to front window\n"
    "        return {id of frontWindow, active tab index of frontWindow, URL of active tab of "
    "frontWindow, "
    "bounds of frontWindow}\n"
    "    end tell\n"
    "end if\n"
    "return missing value";
// Here the second value is the tab's id, not its index, and the list ends after the address.
constexpr std::string_view browserCompanyClosing =
    "\"\n"
    "        if (count of windows) is 0 then return missing value\n"
    "        set frontWindow to front window\n"
    "        set frontTab to active tab of frontWindow\n"
    "        return {id of frontWindow, id of frontTab, URL of frontTab}\n"
    "    end tell\n"
    "end if\n"
    "return missing value";

}  // namespace

const std::array<SupportedBrowser, 8>& SupportedBrowser::allCases() {
    static const std::array<SupportedBrowser, 8> cases{safari, chrome, arc, brave, edge,
                                                       dia,    firefox, chromium};
    return cases;
}

std::optional<SupportedBrowser> SupportedBrowser::fromRawValue(std::string_view raw) {
    for (auto browser : allCases()) {
        // Raw values compare exactly, case included: "safari" is found, "Safari" is not.
        if (browser.rawValue() == raw) return browser;
    }
    return std::nullopt;
}

std::optional<SupportedBrowser> SupportedBrowser::fromBundleID(std::string_view bundleID) {
    for (auto browser : allCases()) {
        // Unlike ProtectedApps::contains, this does not fold case, so the id must be spelled as in
        // the table.
        if (browser.bundleID() == bundleID) return browser;
    }
    return std::nullopt;
}

std::string_view SupportedBrowser::rawValue() const { return facts(kind_).rawValue; }
std::string_view SupportedBrowser::bundleID() const { return facts(kind_).bundleID; }
std::string_view SupportedBrowser::displayName() const { return facts(kind_).displayName; }
SupportedBrowser::Dictionary SupportedBrowser::dictionary() const {
    return facts(kind_).dictionary;
}
bool SupportedBrowser::reportsBounds() const { return facts(kind_).reportsBounds; }

std::string SupportedBrowser::frontTabScript() const {
    std::string_view closing;
    switch (dictionary()) {
        case Dictionary::safari:
            closing = safariClosing;
            break;
        case Dictionary::chromium:
            closing = chromiumClosing;
            break;
        case Dictionary::browserCompany:
            closing = browserCompanyClosing;
            break;
        case Dictionary::none:
            // An empty script means the browser cannot be asked this way, as with Firefox; callers
            // should test for it before running anything.
            return {};
    }
    std::string script;
    // The bundle id goes in twice, for the running test and for the tell block. It is placed
    // between quotes without escaping, so an id in the table must not contain a quote.
    script.append(scriptOpening)
        .append(bundleID())
        .append(scriptMiddle)
        .append(bundleID())
        .append(closing);
    return script;
}

// A 64-bit FNV-1a hash of the bytes. It depends on nothing but the text, so the same text gives
// the same number in every run, which std::hash does not promise.
std::int64_t SupportedBrowser::stableID(std::string_view text) {
    std::uint64_t hash = 14695981039346656037ULL;
    for (char c : text) {
        // The cast keeps a byte above 0x7F from being sign-extended where char is signed: 0xE9
        // would otherwise flip the upper 56 bits as well. Changing this, or the order of XOR and
        // multiply, changes the ids.
        hash ^= static_cast<std::uint8_t>(c);
        // Unsigned overflow wraps modulo 2^64, which the hash relies on.
        hash *= 1099511628211ULL;
    }
    // Clearing the top bit keeps the result from being negative. Different texts can still share
    // an id, so equal ids do not prove equal texts.
    return static_cast<std::int64_t>(hash & 0x7FFFFFFFFFFFFFFFULL);
}

}  // namespace tovren
