// The weather values: their JSON forms, the enumeration texts and the small
// helpers for instants, days, rounding and display text.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "weather/core/SkyFailure.h"
#include "weather/core/SkyHelpers.h"
#include "weather/core/SkyJson.h"
#include "support/Json.h"

namespace tovren {
namespace {

// Has no region and a longitude of zero, so tests can see that an absent optional is left out.
SkyPlace greenwich() {
    return {"Greenwich",
            std::nullopt,
            51.48,
            0.0,
            "Europe/London",
            SkyPlaceSource::typed,
            "2026-03-01T00:00:00.000Z",
            "UTC"};
}

SkyAttribution service() {
    return SkyAttribution::service("Open-Meteo", "data:image/png;base64,AA==",
                                   "data:image/png;base64,AQ==", "https://open-meteo.com/en/terms");
}

TEST(SkyJson, OptionalKeysAreOmittedExceptForecastNumbers) {
    // The three numbers are not given and so stay unset. In forecasts they are written as null, so
    // the keys are always there for a reader, whereas other unset fields lose their key.
    const Json day = SkyJson::write(SkyDay{"2026-03-01", "rain"});
    EXPECT_EQ(day, Json::parse(R"({"date":"2026-03-01","condition":"rain","highC":null,
        "precipChance":null,"maxGustKmh":null})"));
    const Json hour = SkyJson::write(SkyHour{"2026-03-01T10:00:00.000Z", "clear", 4.5});
    EXPECT_EQ(hour, Json::parse(R"({"at":"2026-03-01T10:00:00.000Z","condition":"clear",
        "tempC":4.5,"precipChance":null})"));
    EXPECT_FALSE(SkyJson::write(greenwich()).contains("region"));
    const Json state = SkyJson::write(SkyState{});
    for (const char* key : {"place", "weatherError", "travelAnsweredFor"}) {
        EXPECT_FALSE(state.contains(key)) << key;
    }
    EXPECT_EQ(state["v"], 1);
    EXPECT_EQ(state["permission"], "not-asked");
}

TEST(SkyJson, ReadsOptionalKeysMissingOrNullAndRefusesMissingRequiredOnes) {
    Json day = Json::parse(R"({"date":"2026-03-01","condition":"rain","precipChance":0.5})");
    const SkyDay read = SkyJson::readDay(day);
    EXPECT_FALSE(read.highC);
    EXPECT_EQ(read.precipChance, 0.5);

    Json place = SkyJson::write(greenwich());
    // An explicit null reads the same as a missing key, and the unknown key is skipped; the
    // comparison with the original shows that neither leaves a trace.
    place["region"] = nullptr;
    place["unknown"] = "ignored";
    EXPECT_EQ(SkyJson::readPlace(place), greenwich());
    place.erase("setInTimeZone");
    EXPECT_THROW(SkyJson::readPlace(place), SkyDecodeError);

    Json wrongType = SkyJson::write(greenwich());
    // A number written as text is refused, not converted.
    wrongType["lat"] = "51.48";
    EXPECT_THROW(SkyJson::readPlace(wrongType), SkyDecodeError);
    Json badSource = SkyJson::write(greenwich());
    badSource["source"] = "gps";
    EXPECT_THROW(SkyJson::readPlace(badSource), SkyDecodeError);
}

TEST(SkyJson, StoredRecordsAreFlat) {
    // In memory the weather is nested inside the stored record, next to the date it was stored
    // for. In JSON both share one level, so there is no "weather" key.
    SkyStoredWeather stored{{SkyWeatherSource::weatherkit,
                             3,
                             "51.48,0.00",
                             "2026-03-01T00:00:00.000Z",
                             false,
                             {SkyDay{"2026-03-01", "rain", 7.5, 0.25, 30}},
                             {},
                             service()},
                            "2026-03-01"};
    const Json json = SkyJson::write(stored);
    EXPECT_EQ(json["forMacDate"], "2026-03-01");
    EXPECT_EQ(json["source"], "weatherkit");
    EXPECT_TRUE(json["days"].is_array());
    EXPECT_FALSE(json.contains("weather"));
    EXPECT_EQ(SkyJson::readStoredWeather(json), stored);

    const Json attribution =
        SkyJson::write(SkyStoredAttribution{service(), "2026-03-01T00:00:00.000Z"});
    // The whole key list is compared, so an extra level or a stray key fails the test as well as a
    // missing one.
    std::vector<std::string> keys;
    for (const auto& item : attribution.items()) keys.push_back(item.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"fetchedAt", "kind", "legalURL", "markDark",
                                              "markLight", "serviceName"}));
}

TEST(SkyJson, AttributionKinds) {
    // This kind can be read from its name alone; the url appears when it is written but is not
    // needed for reading.
    const SkyAttribution plain = SkyJson::readAttribution(Json::parse(R"({"kind":"open-meteo"})"));
    EXPECT_EQ(plain, SkyAttribution::openMeteo());
    EXPECT_FALSE(plain.legalPage());
    const Json written = SkyJson::write(plain);
    EXPECT_EQ(written["kind"], "open-meteo");
    EXPECT_TRUE(written["url"].is_string());

    Json noLegal = SkyJson::write(service());
    // The service kind, in contrast, cannot be read without its legal page.
    noLegal.erase("legalURL");
    EXPECT_THROW(SkyJson::readAttribution(noLegal), SkyDecodeError);
    // Caught by hand because the message is checked as well as the type: an unknown kind must be
    // named as the cause.
    try {
        SkyJson::readAttribution(Json::parse(R"({"kind":"apple"})"));
        FAIL() << "an unknown kind was read";
    } catch (const SkyDecodeError& error) {
        EXPECT_NE(std::string(error.what()).find("unknown attribution"), std::string::npos);
    }
    EXPECT_EQ(service().legalPage(), "https://open-meteo.com/en/terms");
}

// JSON has no form for NaN or infinity, and the library would print them as null. For highC that
// would look like an absent value, so the write fails instead.
TEST(SkyJson, NumbersThatAreNotFiniteFailTheWrite) {
    SkyPlace place = greenwich();
    place.lat = std::numeric_limits<double>::quiet_NaN();
    EXPECT_THROW(SkyJson::write(place), SkyEncodeError);
    EXPECT_THROW(SkyJson::write(SkyDay{"d", "c", std::numeric_limits<double>::infinity()}),
                 SkyEncodeError);
}

TEST(SkyValues, EnumerationTexts) {
    EXPECT_EQ(skyErrorCode("stale-rev"), SkyErrorCode::staleRev);
    // The texts must match exactly; an underscore in place of the hyphen gives no code.
    EXPECT_FALSE(skyErrorCode("stale_rev"));
    EXPECT_EQ(skyText(SkyErrorCode::notFound), "not-found");
    EXPECT_EQ(skyText(SkyPermission::servicesOff), "services-off");
    EXPECT_EQ(skyWeatherSource("open-meteo"), SkyWeatherSource::openMeteo);
    EXPECT_EQ(SkyFailure::staleRev(SkyState{}).code(), SkyErrorCode::staleRev);
    EXPECT_EQ(SkyFailure(SkyErrorCode::timeout), SkyFailure(SkyErrorCode::timeout));
    EXPECT_FALSE(SkyFailure(SkyErrorCode::timeout) == SkyFailure::staleRev(SkyState{}));
}

TEST(SkyRound, Coordinates) {
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        double in;
        double out;
    };
    // Rounds to two decimals with halves away from zero: 0.125 gives 0.13 and -0.125 gives -0.13.
    // 1.005 gives 1.0 because the nearest double lies slightly below 1.005. Infinity passes
    // through unchanged.
    for (const Case& c : {Case{51.4779, 51.48}, Case{-0.004, 0.0}, Case{0.005, 0.01},
                          Case{-0.005, -0.01}, Case{1.005, 1.0}, Case{0.125, 0.13},
                          Case{-0.125, -0.13}, Case{inf, inf}, Case{-0.0, 0.0}}) {
        const double r = SkyRound::coordinate(c.in);
        EXPECT_EQ(r, c.out) << c.in;
        if (r == 0) {
            // -0.0 equals 0.0, so the comparison above cannot see the sign of a zero; it is
            // checked separately.
            EXPECT_FALSE(std::signbit(r)) << c.in;
        }
    }
    // NaN is not equal to itself, so it cannot be a row in the table.
    EXPECT_TRUE(std::isnan(SkyRound::coordinate(std::nan(""))));
    // A negative zero would print as "-0.00" and give one rounded place two different keys.
    EXPECT_EQ(SkyRound::placeKey(-0.001, 0.001), "0.00,0.00");
    EXPECT_EQ(SkyRound::placeKey(51.4779, -0.0015), "51.48,0.00");
    EXPECT_EQ(SkyRound::placeKey(-33.8688, 151.2093), "-33.87,151.21");
}

TEST(SkyISO, InstantsAndDays) {
    const SystemTime quarter =
        *iso8601::parse("2026-03-01T00:00:00Z") + std::chrono::milliseconds(250);
    // The fraction is written with three digits, while reading also accepts a text without one.
    EXPECT_EQ(SkyISO::string(quarter), "2026-03-01T00:00:00.250Z");
    EXPECT_EQ(SkyISO::date("2026-03-01T00:00:00.250Z"), quarter);
    EXPECT_EQ(SkyISO::date("2026-03-01T00:00:00Z"), *iso8601::parse("2026-03-01T00:00:00Z"));
    // An offset is applied, so 01:00 at +01:00 is midnight UTC.
    EXPECT_EQ(SkyISO::date("2026-03-01T01:00:00+01:00"), *iso8601::parse("2026-03-01T00:00:00Z"));
    // A day alone, or a time without a zone, does not fix an instant and gives no value.
    EXPECT_FALSE(SkyISO::date("2026-03-01"));
    EXPECT_FALSE(SkyISO::date("2026-03-01T00:00:00"));

    const SystemTime late = *iso8601::parse("2026-03-01T23:30:00Z");
    EXPECT_EQ(SkyISO::day(late, "UTC"), "2026-03-01");
    // Berlin is one hour ahead of UTC at this date, so 23:30 UTC is already 00:30 on the next day
    // there.
    EXPECT_EQ(SkyISO::day(late, "Europe/Berlin"), "2026-03-02");

    // Europe/Berlin moves its clocks forward on 2026-03-29: that day has 23 hours.
    const SystemTime morning = *iso8601::parse("2026-03-29T08:00:00Z");
    // The end of the day is the next local midnight: 00:00 on 30 March at UTC+2 is 22:00 UTC.
    // Adding 24 hours to the day's start, 23:00 UTC on 28 March, would end it an hour late.
    EXPECT_EQ(SkyISO::endOfDay(morning, "Europe/Berlin"), *iso8601::parse("2026-03-29T22:00:00Z"));
    EXPECT_EQ(SkyISO::endOfDay(late, "UTC"), *iso8601::parse("2026-03-02T00:00:00Z"));
}

TEST(SkyText, Plain) {
    struct Case {
        std::optional<std::string> in;
        std::size_t limit;
        std::optional<std::string> out;
    };
    // Line breaks inside the text become spaces, outer white space and the zero-width space go,
    // and text with nothing left becomes absent. The limit is applied last and the result is not
    // trimmed again: "ab cd" cut to 3 keeps its trailing space.
    const Case cases[] = {
        {std::nullopt, 80, std::nullopt},       {"   ", 80, std::nullopt}, {"a\nb", 80, "a b"},
        {"\tCaf\u00e9\u200b", 80, "Caf\u00e9"}, {"abcdef", 3, "abc"},      {"ab cd", 3, "ab "},
        {"Cafe\u0301s", 4, "Cafe\u0301"},  // the accent belongs to the fourth character
        {"\u2028Paris\u00a0", 80, "Paris"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(SkyText::plain(c.in, c.limit), c.out) << c.in.value_or("(absent)");
    }
}

}  // namespace
}  // namespace tovren
