#include "blocker/core/BrowserChecks.h"

#include <algorithm>

namespace tovren {

namespace {

// A reading older than this when it arrives may no longer show the screen.
constexpr double maxReadSeconds = 1.0;

bool sameReading(const BrowserTab& a, const BrowserTab& b) {
    return a.sameIdentity(b) && a.bounds == b.bounds;
}

}  // namespace

std::int64_t BrowserChecks::begin() { return ++generation_; }

BrowserCheckAction BrowserChecks::receive(std::int64_t generation, double startedAt, double now,
                                          std::optional<std::int32_t> frontmostPID,
                                          const std::optional<BrowserTab>& tab, bool blocked,
                                          const std::vector<BrowserBounds>& displays) {
    if (generation != generation_) return BrowserCheckAction::none();

    // No reading, or one too late to trust: it tells nothing of the tab. It
    // confirms nothing, and leaves a standing cover standing: a browser or a
    // machine too busy to answer in time must not uncover a blocked page.
    if (!tab || now - startedAt > maxReadSeconds) {
        pending_.reset();
        return BrowserCheckAction::none();
    }

    const bool qualifies =
        frontmostPID && tab->pid == *frontmostPID &&
        blocked && !tab->isMinimized && tab->isOnCurrentSpace && tab->bounds.width > 0 &&
        tab->bounds.height > 0 &&
        std::any_of(displays.begin(), displays.end(),
                    [&](const BrowserBounds& display) { return display.intersects(tab->bounds); });

    if (!qualifies) {
        pending_.reset();
        if (covered_) {
            forgetCover();
            return BrowserCheckAction::remove();
        }
        return BrowserCheckAction::none();
    }

    if (covered_ && !coverGone_ && sameReading(*covered_, *tab)) {
        pending_.reset();
        return BrowserCheckAction::none();
    }
    // Another tab: the cover goes. The covered tab itself, its window moved
    // or resized (made full screen, say), or its card gone, keeps its cover
    // while the new place is confirmed, which it then follows: the page is
    // never left uncovered in between.
    if (covered_ && !covered_->sameIdentity(*tab)) {
        forgetCover();
        pending_ = *tab;
        return BrowserCheckAction::remove();
    }
    if (pending_ && sameReading(*pending_, *tab)) {
        covered_ = *tab;
        coverGone_ = false;
        pending_.reset();
        return BrowserCheckAction::show(*tab);
    }
    pending_ = *tab;
    return BrowserCheckAction::confirm();
}

BrowserCheckAction BrowserChecks::clear() {
    pending_.reset();
    if (covered_) {
        forgetCover();
        return BrowserCheckAction::remove();
    }
    return BrowserCheckAction::none();
}

void BrowserChecks::coverGone() {
    if (covered_) coverGone_ = true;
}

void BrowserChecks::forgetCover() {
    covered_.reset();
    coverGone_ = false;
}

}  // namespace tovren
