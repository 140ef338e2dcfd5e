/*
 * Runs the weather and calendar self-checks and compares the line each one reports: its text, a
 * flag that is set on the failing lines, and an exit status. The weather check gets its forecast
 * source from a factory in the service description, so a fake source can supply the answer and
 * record the place asked about. The calendar part turns a finished result into a line.
 */
#include <gtest/gtest.h>

#include "shell/SelfCheck.h"

namespace tovren {
namespace {

struct FakeForecast final : WeatherForecastSource {
    Forecast answer;
    std::vector<WeatherPlace>* places = nullptr;
    void fetch(const WeatherPlace& place, SystemTime, const std::string& timeZone,
               std::function<void(Forecast)> done) override {
        // The list belongs to the test, because the check takes over the source and the test
        // cannot ask it afterwards.
        if (places) places->push_back(place);
        EXPECT_EQ(timeZone, "Europe/Berlin");
        // Answering inside the call means that the line is there as soon as the check returns; the
        // tests read it without waiting.
        done(answer);
    }
};

TEST(SelfCheck, WeatherOutcomes) {
    using Forecast = WeatherForecastSource::Forecast;
    struct Case {
        Forecast forecast;
        SelfCheckLine line;
    };
    // An error text gives status 4 and is quoted in the line. Without an error the number decides:
    // 0 is an empty forecast with status 3, while 1 and 10 both pass with status 0.
    const std::vector<Case> cases = {
        {{"the service is unreachable", 0},
         {"WeatherKit selfcheck failed: the service is unreachable", true, 4}},
        {{std::nullopt, 0}, {"WeatherKit forecast empty", true, 3}},
        {{std::nullopt, 1}, {"WeatherKit forecast OK", false, 0}},
        {{std::nullopt, 10}, {"WeatherKit forecast OK", false, 0}},
    };
    const SystemTime now = SystemTime{} + std::chrono::seconds(1767225600);  // 2026-01-01T00:00:00Z
    for (const auto& c : cases) {
        std::vector<WeatherPlace> places;
        WeatherSelfcheckService service;
        service.hasWeatherKit = true;
        service.makeProvider = [&] {
            auto provider = std::make_unique<FakeForecast>();
            provider->answer = c.forecast;
            provider->places = &places;
            return provider;
        };
        std::vector<SelfCheckLine> lines;
        SelfCheck::weather(service, now, "Europe/Berlin",
                           [&](SelfCheckLine line) { lines.push_back(line); });
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0], c.line);
        ASSERT_EQ(places.size(), 1u);
        const WeatherPlace& place = places[0];
        EXPECT_EQ(place.name, "Greenwich");
        EXPECT_EQ(place.region, std::nullopt);
        EXPECT_EQ(place.lat, 51.48);
        EXPECT_EQ(place.lon, 0.0);
        EXPECT_EQ(place.timeZone, "Europe/London");
        EXPECT_EQ(place.source, "typed");
        // The moment is written in UTC, although the zone passed in is Berlin, where the clock
        // already shows 01:00.
        EXPECT_EQ(place.setAt, "2026-01-01T00:00:00Z");
        EXPECT_EQ(place.setInTimeZone, "Europe/Berlin");
    }
}

TEST(SelfCheck, WithoutTheEntitlementNoProviderIsMade) {
    WeatherSelfcheckService service;
    bool made = false;
    // The flag for the entitlement is left at its default here, and that must be enough to stop
    // before the factory is called.
    service.makeProvider = [&] {
        made = true;
        return std::unique_ptr<WeatherForecastSource>();
    };
    std::vector<SelfCheckLine> lines;
    SelfCheck::weather(service, SystemTime{}, "UTC",
                       [&](SelfCheckLine line) { lines.push_back(line); });
    EXPECT_FALSE(made);
    EXPECT_EQ(lines, (std::vector<SelfCheckLine>{{"WeatherKit entitlement missing", true, 2}}));
    // Outside a bundle that names a forecast service there is none.
    EXPECT_FALSE(SelfCheck::installedWeather().hasWeatherKit);
}

TEST(SelfCheck, CalendarOutcomes) {
    // No error text means success; a text is appended to the failing line, with status 5.
    EXPECT_EQ(SelfCheck::calendarLine(std::nullopt),
              (SelfCheckLine{"EventKit calendar selfcheck OK", false, 0}));
    EXPECT_EQ(SelfCheck::calendarLine("access denied"),
              (SelfCheckLine{"EventKit calendar selfcheck failed: access denied", true, 5}));
    // The check itself runs against Evolution Data Server: see the process
    // tests of the start modes.
}

}  // namespace
}  // namespace tovren
