/*
 * Decides whether a block list is well formed and when two of its parts are equal.
 * BlockList::validate checks the cheap size limits first, then repeated ids, then each window and
 * each item. A failed rule ends in invalid(), so the caller gets the same error code whichever
 * rule it was.
 */
#include "blocker/core/BlockList.h"

#include <algorithm>
#include <unordered_set>

#include "blocker/core/BlockerError.h"
#include "blocker/core/BlockerText.h"
#include "blocker/core/Hostnames.h"
#include "blocker/core/ProtectedApps.h"
#include "support/Ascii.h"
#include "support/Text.h"
#include "support/Utf16.h"

namespace tovren {

namespace {

[[noreturn]] void invalid() { throw BlockerError(BlockerError::Code::invalid); }

bool isBundleCharacter(char c) { return ascii::isAlphanumeric(c) || c == '-' || c == '.'; }

void validateItem(const BlockItem& item) {
    if (text::utf16Length(item.id) > 260) invalid();
    if (text::utf16Length(item.name) > 200) invalid();
    if (blockertext::hasForbiddenNameCharacter(item.name)) invalid();

    std::string_view id(item.id);
    if (id.starts_with("app:")) {
        std::string_view bundleID = id.substr(4);
        // The character rule keeps the id ASCII, so bytes are UTF-16 units.
        if (bundleID.empty() || bundleID.size() > 255) invalid();
        if (!std::all_of(bundleID.begin(), bundleID.end(), isBundleCharacter)) invalid();
        if (ProtectedApps::contains(bundleID)) invalid();
    } else if (id.starts_with("site:")) {
        std::string_view host = id.substr(5);
        auto normalized = Hostnames::normalize(host);
        // The host must already be in normalized form: an id that normalize would change is
        // refused, not rewritten, so one site cannot enter under two spellings.
        if (!normalized || *normalized != host) invalid();
        if (Hostnames::isRefused(*normalized)) invalid();
    } else {
        invalid();
    }
}

// Ids compare as canonically equivalent texts: compare their NFC forms.
template <typename T>
bool hasDuplicateId(const std::vector<T>& values) {
    std::unordered_set<std::string> seen;
    for (const auto& value : values) {
        std::string key = value.id;
        // ASCII text is its own NFC form and skips the conversion; when nfc gives nothing, the raw
        // bytes are the key.
        if (!ascii::isAscii(key)) key = text::nfc(key).value_or(key);
        if (!seen.insert(std::move(key)).second) return true;
    }
    return false;
}

}  // namespace

bool operator==(const BlockItem& a, const BlockItem& b) {
    return blockertext::sameText(a.id, b.id) && blockertext::sameText(a.name, b.name);
}

bool operator==(const BlockWindow& a, const BlockWindow& b) {
    // The order of days counts: {1, 2} and {2, 1} are different windows here.
    return blockertext::sameText(a.id, b.id) && a.days == b.days && a.start == b.start &&
           a.end == b.end;
}

void BlockWindow::validate() const {
    auto idLength = text::utf16Length(id);
    if (idLength == 0 || idLength > 64) invalid();
    if (days.empty()) invalid();
    for (std::size_t i = 0; i < days.size(); ++i) {
        for (std::size_t j = i + 1; j < days.size(); ++j) {
            if (days[i] == days[j]) invalid();
        }
    }
    for (auto day : days) {
        if (day < 1 || day > 7) invalid();
    }
    // 1425 is 23:45, the last quarter hour of a day. A window that lasts until midnight has end 0,
    // which lies before its start and so counts as running into the next day.
    if (start < 0 || start > 1425) invalid();
    if (end == start) invalid();
    if (end < 0 || end > 1425) invalid();
    if (end % 15 != 0 || start % 15 != 0) invalid();
}

void BlockList::validate() const {
    if (items.size() > maxItems || windows.size() > maxWindows) invalid();
    if (hasDuplicateId(items)) invalid();
    if (hasDuplicateId(windows)) invalid();
    for (const auto& window : windows) window.validate();
    for (const auto& item : items) validateItem(item);
}

}  // namespace tovren
