#pragma once
// The two-step decision to cover a browser tab: a blocked tab seen once is a
// candidate that is read again at once; only the very same tab in the very
// same place on the next reading is covered, and the cover goes once a
// reading shows something else in front; a covered tab whose window moved
// keeps its cover until its new place is confirmed. A cover the host finds
// gone (its card put away, or under the browser's window) covers nothing:
// the same tab is read twice again and covered anew. A reading of an older
// request is ignored, and so, but for the candidate it drops, is a reading
// that did not come (or came more than a second late).
#include <cstdint>
#include <optional>
#include <vector>

#include "blocker/core/BrowserTab.h"

namespace tovren {

struct BrowserCheckAction {
    enum class Kind { show, none, confirm, remove };

    Kind kind = Kind::none;
    BrowserTab tab;  // for show

    static BrowserCheckAction show(BrowserTab tab) { return {Kind::show, std::move(tab)}; }
    static BrowserCheckAction none() { return {Kind::none, {}}; }
    static BrowserCheckAction confirm() { return {Kind::confirm, {}}; }
    static BrowserCheckAction remove() { return {Kind::remove, {}}; }

    friend bool operator==(const BrowserCheckAction& a, const BrowserCheckAction& b) {
        return a.kind == b.kind && (a.kind != Kind::show || a.tab == b.tab);
    }
};

class BrowserChecks final {
public:
    // Tags the read about to start; answers the new generation.
    std::int64_t begin();
    // Judges a reading. `startedAt` and `now` are monotonic seconds of the
    // engine's clock; `blocked` tells whether the tab's host is blocked now.
    BrowserCheckAction receive(std::int64_t generation, double startedAt, double now,
                               std::optional<std::int32_t> frontmostPID,
                               const std::optional<BrowserTab>& tab, bool blocked,
                               const std::vector<BrowserBounds>& displays);
    // Nothing blocked any more: forget everything.
    BrowserCheckAction clear();
    // The covered tab's card is no longer seen over it: its next readings
    // are a new sighting, covered again once two agree, while a reading that
    // would take a cover away still answers remove.
    void coverGone();

    const std::optional<BrowserTab>& covered() const { return covered_; }
    std::int64_t generation() const { return generation_; }

private:
    void forgetCover();

    std::int64_t generation_ = 0;
    std::optional<BrowserTab> pending_;
    std::optional<BrowserTab> covered_;
    // The covered tab's card went: the tab is no longer taken as covered.
    bool coverGone_ = false;
};

}  // namespace tovren
