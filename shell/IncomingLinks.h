#pragma once
// URLs of the tovren scheme opened with the application: meeting return
// links go to the page through its Trelmar hook, kept for 20 seconds and
// offered again every half second until the page takes them; every URL is
// also offered to the partner launch router. Main queue only.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/TrelmarReturnLink.h"
#include "support/Clock.h"
#include "support/Queue.h"
#include "support/ServerOwnership.h"

namespace tovren {

class PartnerLaunchRouter;

class IncomingLinks : public std::enable_shared_from_this<IncomingLinks> {
public:
    // A link is given up this long after it arrived.
    static constexpr std::chrono::seconds keepFor{20};
    static constexpr std::chrono::milliseconds retryAfter{500};
    // Run in the page's main frame with the argument `url`.
    static constexpr std::string_view pageHook =
        "if (typeof window.__tovrenTrelmarLink !== 'function') return false; "
        "window.__tovrenTrelmarLink(url); return true;";

    struct Settings {
        bool isolated = false;      // --qa-isolated
        bool partnerLinks = false;  // --qa-partner-links
        ServerOwnership ownership = ServerOwnership::failed;
    };
    struct Hooks {
        // Whether the web view exists yet.
        std::function<bool()> hasWebView;
        // Runs `pageHook` with `url`; `done` gets the JSON text of the result,
        // nullopt when the call failed.
        std::function<void(const std::string& url,
                           std::function<void(std::optional<std::string>)> done)>
            callPage;
        // Orders the main window front, makes it key and activates the app.
        std::function<void()> bringToFront;
        // One line on standard error (with its line feed).
        std::function<void(std::string_view)> writeError;
    };

    // Use make(): retries hold the object weakly.
    static std::shared_ptr<IncomingLinks> make(Queue& mainQueue, const Clock& clock,
                                               PartnerLaunchRouter& partners, Settings settings,
                                               Hooks hooks);

    // The application was asked to open `urls`.
    void open(const std::vector<std::string>& urls);
    // Hands the pending return link to the page, or schedules a retry.
    void deliverTrelmarReturn();

    std::optional<TrelmarReturnLink> pending() const;
    bool delivering() const { return delivering_; }

    IncomingLinks(Queue& mainQueue, const Clock& clock, PartnerLaunchRouter& partners,
                  Settings settings, Hooks hooks);

private:
    struct Pending {
        TrelmarReturnLink link;
        SystemTime until;
    };
    void retryLater();

    Queue& mainQueue_;
    const Clock& clock_;
    PartnerLaunchRouter& partners_;
    Settings settings_;
    Hooks hooks_;
    std::optional<Pending> pending_;
    bool delivering_ = false;
};

}  // namespace tovren
