#pragma once
// How a launch sets up weather: which forecast source it uses, and the page
// bridge with its engine.
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace tovren {

class PageBridgeHost;
class PageMessageHandler;
class Queue;
class SkyBridge;
class WeatherProviding;
struct SkySettings;

namespace SkyLaunch {

// The test provider that is always offline in a test run with
// --qa-weather-offline; else Open-Meteo when a forecast service is
// configured; else none.
std::shared_ptr<WeatherProviding> chooseProvider(bool isolated, bool weatherOffline,
                                                 const SkySettings& settings);

// The bridge and its engine; the engine loads the weather file now.
std::shared_ptr<SkyBridge> makeBridge(std::shared_ptr<WeatherProviding> provider,
                                      const SkySettings& settings, std::string expectedOrigin,
                                      std::function<std::optional<std::string>()> currentURL,
                                      std::function<void(const std::string&)> openURL, Queue& main);

// The page bridge "tovrenSky" of this launch over its host: the provider
// the run's settings choose, the forecast service of the bundle, and a new
// page load drops the replies meant for the old page.
std::shared_ptr<PageMessageHandler> makePageBridge(PageBridgeHost& host);

// Opens the desktop's location privacy settings (GNOME's), when installed.
void openLocationSettings();

}  // namespace SkyLaunch
}  // namespace tovren
