/*
 * Passes the URLs the application is asked to open to two takers. open() keeps the last meeting
 * return link as the single pending one and starts its delivery, then offers the whole list to the
 * partner router. Delivery and retry form a loop around the pending link that ends when the page
 * takes it or its time runs out. A flag holds back a second page call while one is in flight, and
 * timers and callbacks hold the object weakly.
 */
#include "shell/IncomingLinks.h"

#include "partners/core/PartnerLaunchRouter.h"

namespace tovren {

std::shared_ptr<IncomingLinks> IncomingLinks::make(Queue& mainQueue, const Clock& clock,
                                                   PartnerLaunchRouter& partners, Settings settings,
                                                   Hooks hooks) {
    return std::make_shared<IncomingLinks>(mainQueue, clock, partners, settings, std::move(hooks));
}

IncomingLinks::IncomingLinks(Queue& mainQueue, const Clock& clock, PartnerLaunchRouter& partners,
                             Settings settings, Hooks hooks)
    : mainQueue_(mainQueue),
      clock_(clock),
      partners_(partners),
      settings_(settings),
      hooks_(std::move(hooks)) {}

std::optional<TrelmarReturnLink> IncomingLinks::pending() const {
    if (!pending_) return std::nullopt;
    return pending_->link;
}

void IncomingLinks::open(const std::vector<std::string>& urls) {
    // A test run takes links only when it asks for them.
    if (settings_.isolated && !settings_.partnerLinks) return;
    const bool owns = settings_.ownership == ServerOwnership::own;

    std::optional<TrelmarReturnLink> latest;
    for (const auto& url : urls) {
        // The last URL that parses wins; one that does not parse leaves an earlier match in place.
        if (auto link = TrelmarReturnLink::parse(url)) latest = std::move(link);
    }
    // Only the copy that owns the server serves the page that can take it.
    if (latest && owns) {
        // Replaces a link still waiting and starts a fresh 20 seconds.
        pending_ = Pending{std::move(*latest), clock_.now() + keepFor};
        deliverTrelmarReturn();
        if (hooks_.bringToFront) hooks_.bringToFront();
    }

    const bool delivered = partners_.open(urls, owns);
    if (settings_.isolated) {
        hooks_.writeError("QA partner link: " + std::to_string(urls.size()) +
                          " url(s), delivered " + (delivered ? "true" : "false") + ", queued " +
                          std::to_string(partners_.waitingCount()) + "\n");
    }
    if (!delivered && partners_.waitingCount() > 0) {
        // At launch the owning copy opens its links before the page's partner
        // bridge exists; they go to the page once it does.
        hooks_.writeError(owns ? "Partner link queued until the page is ready\n"
                               : "Partner link queued until this app owns the local server\n");
    } else if (delivered && hooks_.bringToFront) {
        hooks_.bringToFront();
    }
}

void IncomingLinks::deliverTrelmarReturn() {
    if (delivering_ || !pending_) return;
    // Checked at each attempt: a link that arrived at second 0 is dropped by the first attempt at
    // second 20 or later.
    if (clock_.now() >= pending_->until) {
        pending_.reset();
        return;
    }
    if (!hooks_.hasWebView || !hooks_.hasWebView()) {
        retryLater();
        return;
    }
    delivering_ = true;
    // Copied, because open() may replace the pending link before the page answers.
    const TrelmarReturnLink handedOver = pending_->link;
    std::weak_ptr<IncomingLinks> weak = weak_from_this();
    hooks_.callPage(handedOver.pageURL(), [weak, handedOver](std::optional<std::string> result) {
        const auto self = weak.lock();
        if (!self) return;
        self->delivering_ = false;
        // The result is JSON text, so the hook's true arrives as the word "true"; false or a
        // failed call leads to a retry.
        if (result && *result == "true") {
            // Clears only the link that was handed over, so a different one that came meanwhile is
            // kept.
            if (self->pending_ && self->pending_->link == handedOver) self->pending_.reset();
            // A newer link arrived while this one was in flight.
            if (self->pending_) self->deliverTrelmarReturn();
            return;
        }
        self->retryLater();
    });
}

void IncomingLinks::retryLater() {
    std::weak_ptr<IncomingLinks> weak = weak_from_this();
    mainQueue_.asyncAfter(retryAfter, [weak] {
        if (const auto self = weak.lock()) self->deliverTrelmarReturn();
    });
}

}  // namespace tovren
