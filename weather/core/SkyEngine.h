#pragma once
// The weather engine: one serialized object that holds the weather document
// in memory and answers every weather operation of the page. Its operations
// run one at a time on the engine's own strand; an operation that waits (for
// the location service, the geocoder, the weather service or another
// operation's task) lets the others run meanwhile, and re-checks what it
// depends on when it continues.
//
// Every operation takes a completion that runs once, on the engine's
// thread, with the value or the failure: a SkyFailure for the page-facing
// refusals, or the store's own error when a save fails.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "weather/core/SkyLocation.h"
#include "weather/core/SkyValues.h"

namespace tovren {

class Clock;
class Queue;
class SkyDataStore;
class SkyTimeZoneWatcher;
class WeatherProviding;
struct SkyTimeouts;
struct SkyFile;

class SkyEngine {
public:
    struct Collaborators {
        std::shared_ptr<SkyDataStore> store;
        std::shared_ptr<LocationProviding> location;
        std::shared_ptr<Geocoding> geocoder;
        std::shared_ptr<WeatherProviding> weatherProvider;  // none: no weather service
        std::shared_ptr<Clock> clock;
        std::shared_ptr<SkyTimeZoneWatcher> zone;
        // The machine's preferred temperature unit, "C" or "F"; empty: from
        // the locale.
        std::function<std::string()> temperatureUnit;
        // Where the deadline timers run; none: the engine's own queue.
        Queue* timers = nullptr;
    };

    template <typename T>
    using Done = std::function<void(SkyOutcome<T>)>;

    // Loads the weather document once, now.
    SkyEngine(Collaborators collaborators, const SkyTimeouts& timeouts);
    // Operations still waiting are dropped with the engine's thread; their
    // completions never run.
    ~SkyEngine();
    SkyEngine(const SkyEngine&) = delete;
    SkyEngine& operator=(const SkyEngine&) = delete;

    void state(Done<SkyState> done);
    void cancelLocate(std::string attempt, std::function<void()> done);
    // The attempt identifier ties a search to the page; the document
    // generation to one page load.
    void locate(std::string attempt, std::int64_t document, Done<SkyCandidate> done);
    void geocode(std::string attempt, std::string query, std::int64_t document,
                 Done<std::vector<SkyCandidate>> done);
    void setLocation(std::string token, std::int64_t expectRev, std::int64_t document,
                     Done<SkyState> done);
    void clearLocation(std::int64_t expectRev, Done<SkyState> done);
    void answerTravel(std::string macTimeZone, std::int64_t expectRev, Done<SkyState> done);
    void getWeather(Done<SkyStoredWeather> done);
    // The legal page of the attribution in use; none when none is known.
    void attributionURL(std::function<void(std::optional<std::string>)> done);

    // A copy of the document as the engine holds it, taken on its thread.
    SkyFile document();

private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

}  // namespace tovren
