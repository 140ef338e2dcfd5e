/*
 * Assembles the weather side of a launch. makePageBridge reads the bundle and run settings, has
 * chooseProvider pick the forecast source, and passes both to makeBridge, which builds the engine
 * and wraps it in a bridge. It then ties the bridge's page generation to the host's navigation
 * events.
 */
#include "weather/desktop/SkyLaunch.h"

#include <glib.h>

#include "guards/PageBridgeHost.h"
#include "platform/GLibMainQueue.h"
#include "settings/AppSettings.h"
#include "weather/desktop/OpenMeteoProvider.h"
#include "weather/desktop/QAOfflineWeatherProvider.h"
#include "weather/desktop/SkyBridge.h"
#include "weather/desktop/SkySettings.h"

namespace tovren::SkyLaunch {

std::shared_ptr<WeatherProviding> chooseProvider(bool isolated, bool weatherOffline,
                                                 const SkySettings& settings) {
    // Both flags are needed: the offline flag outside an isolated run falls through to the
    // configured service.
    if (isolated && weatherOffline) return std::make_shared<QAOfflineWeatherProvider>();
    if (settings.hasWeatherService()) return OpenMeteoProvider::make(settings);
    return nullptr;
}

std::shared_ptr<SkyBridge> makeBridge(std::shared_ptr<WeatherProviding> provider,
                                      const SkySettings& settings, std::string expectedOrigin,
                                      std::function<std::optional<std::string>()> currentURL,
                                      std::function<void(const std::string&)> openURL,
                                      Queue& main) {
    SkyBridge::Options options;
    options.expectedOrigin = std::move(expectedOrigin);
    options.currentURL = std::move(currentURL);
    options.openURL = std::move(openURL);
    options.openLocationSettings = openLocationSettings;
    return std::make_shared<SkyBridge>(SkyBridge::makeEngine(std::move(provider), settings, main),
                                       std::move(options), main);
}

void openLocationSettings() {
    gchar* program = g_find_program_in_path("gnome-control-center");
    if (!program) return;
    // GLib needs the null at the end of the list. The program path is used by the spawn call, so
    // it is freed only afterwards.
    const gchar* argv[] = {program, "location", nullptr};
    g_spawn_async(nullptr, const_cast<gchar**>(argv), nullptr, G_SPAWN_DEFAULT, nullptr, nullptr,
                  nullptr, nullptr);
    g_free(program);
}

std::shared_ptr<PageMessageHandler> makePageBridge(PageBridgeHost& host) {
    const AppSettings& run = host.settings();
    SkySettings settings = SkySettings::fromBundle(host.bundleInfo());
    // The bundle does not supply the data folder, so it is set before makeBridge, where the
    // engine's store takes its directory from it.
    settings.dataDir = run.dataDir;
    auto bridge = makeBridge(
        chooseProvider(run.flags.isolated, run.flags.weatherOffline, settings), settings,
        "http://127.0.0.1:" + std::to_string(run.port), [&host] { return host.currentPageURL(); },
        host.opener(), GLibMainQueue::main());
    // The hook holds the bridge weakly, so the host's callback does not extend its life.
    host.onNavigationStarted([weak = std::weak_ptr(bridge)] {
        if (const auto held = weak.lock()) ++held->documentGeneration;
    });
    return bridge;
}

}  // namespace tovren::SkyLaunch
