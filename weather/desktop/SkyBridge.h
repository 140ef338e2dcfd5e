#pragma once
// The page bridge with reply "tovrenSky": the page's only door to the
// weather engine. It checks that a message comes from the main frame of the
// application's own page, validates it against a fixed table of operations
// and keys, runs the engine operation, and replies once with a value or an
// error code. A successful reply that arrives after a newer page load began
// is answered "cancelled". It also opens the location settings and the
// weather service's legal page.
//
// Lives on the main queue; engine completions come back to it there.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "guards/PageBridgeValidation.h"
#include "guards/PageMessage.h"

namespace tovren {

class Queue;
class SkyEngine;
class WeatherProviding;
struct SkySettings;

class SkyBridge final : public PageMessageHandler, public std::enable_shared_from_this<SkyBridge> {
public:
    struct Options {
        // "http://127.0.0.1:" and the local server's port.
        std::string expectedOrigin;
        // The web view's current address; none while there is no view.
        std::function<std::optional<std::string>()> currentURL;
        // Hands an outside address to the system.
        std::function<void(const std::string&)> openURL;
        // Opens the system's location privacy settings.
        std::function<void()> openLocationSettings;
    };

    SkyBridge(std::shared_ptr<SkyEngine> engine, Options options, Queue& main);

    // The engine of this build: the weather file under SkyPaths, device
    // location over GeoClue, Open-Meteo place search, the system clock, the
    // zone watched through /etc/localtime and the standard time limits.
    static std::shared_ptr<SkyEngine> makeEngine(std::shared_ptr<WeatherProviding> provider,
                                                 const SkySettings& settings, Queue& main);

    static const PageBridgeValidation::Allowed& allowed();

    void receive(const PageMessage& message, PageReplyCallback reply) override;
    bool trusted(const PageMessage& message) const;

    // Raised by the shell at the start of every navigation of the web view.
    std::int64_t documentGeneration = 0;

    SkyEngine& engine() { return *engine_; }

private:
    void perform(const std::string& op, const Json& fields, std::int64_t generation,
                 PageReplyCallback reply);

    std::shared_ptr<SkyEngine> engine_;
    Options options_;
    Queue& main_;
};

}  // namespace tovren
