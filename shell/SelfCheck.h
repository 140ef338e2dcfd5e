#pragma once
// The two self-check modes: the weather self-check (--sky-selfcheck) asks the
// weather service for one forecast; the calendar self-check
// (--calendar-selfcheck, or a bundle built for it) runs the calendar host's
// own check against the calendar store. Each prints one line and ends the
// process with a status that tells the outcome. The services come in through
// two seams that the weather and calendar subsystems fill.
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "support/Iso8601.h"

namespace tovren {

// The one line a self-check ends with.
struct SelfCheckLine {
    std::string text;  // without its line feed
    bool standardError = true;
    int status = 0;
    bool operator==(const SelfCheckLine&) const = default;
};

// The weather module's place record, as the weather self-check fills it.
struct WeatherPlace {
    std::string name;
    std::optional<std::string> region;
    double lat = 0;
    double lon = 0;
    std::string timeZone;
    std::string source;  // "device" or "typed"
    std::string setAt;   // ISO-8601
    std::string setInTimeZone;
};

// The weather provider as the self-check sees it: one forecast request.
class WeatherForecastSource {
public:
    struct Forecast {
        std::optional<std::string> failure;  // the error's description when the request failed
        std::size_t dayCount = 0;            // days in the answer
    };
    virtual ~WeatherForecastSource() = default;
    // `done` may be called on any thread, once.
    virtual void fetch(const WeatherPlace& place, SystemTime now, const std::string& timeZone,
                       std::function<void(Forecast)> done) = 0;
};

struct WeatherSelfcheckService {
    // The application may use the system weather service.
    bool hasWeatherKit = false;
    std::function<std::unique_ptr<WeatherForecastSource>()> makeProvider;
};

// Runs the calendar host's check; `done` gets nullopt when it passed, else
// the error's description. Called on the main thread; `done` too.
using CalendarCheck = std::function<void(std::function<void(std::optional<std::string>)> done)>;

namespace SelfCheck {

// Greenwich, typed, set now in the given zone.
WeatherPlace fixedPlace(SystemTime now, const std::string& timeZone);

// The weather check. Without the entitlement no provider is made and no
// request is sent. `finish` gets the line, once, on the provider's thread.
void weather(const WeatherSelfcheckService& service, SystemTime now, const std::string& timeZone,
             std::function<void(SelfCheckLine)> finish);

SelfCheckLine calendarLine(const std::optional<std::string>& failure);

// The services of this build. The weather check asks Open-Meteo, the
// forecast service of this build, when the bundle configures one; the
// calendar check runs against the session's Evolution Data Server.
WeatherSelfcheckService installedWeather();
CalendarCheck installedCalendar();

// The modes as start-up enters them; they end the process.
[[noreturn]] void runWeather(const WeatherSelfcheckService& service);
[[noreturn]] void runCalendar(const CalendarCheck& check);

}  // namespace SelfCheck
}  // namespace tovren
