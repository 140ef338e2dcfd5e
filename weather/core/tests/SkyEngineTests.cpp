// The weather engine with fake collaborators: place searches and candidate
// tokens, the revision and place-generation bookkeeping, and the forecast
// rules (fresh copy, joining a running fetch, back-off, the quota counted on
// disk before the fetch, deadline and cancellation).
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "weather/core/SkyDeadline.h"
#include "weather/core/SkyFile.h"
#include "weather/core/SkyHelpers.h"
#include "weather/core/SkyJson.h"
#include "weather/core/SkySystem.h"
#include "SkyFakes.h"
#include "support/Clock.h"
#include "support/Json.h"
#include "support/SerialQueue.h"

namespace tovren {
namespace {

using namespace std::chrono_literals;
using test::Result;

// Drives a whole weather engine through its requests, with fakes for the store, location, geocoder
// and forecast provider, and compares the answers with the engine's document and the saved bytes.
// The usual path is to build the engine, choose Berlin through a search and its token, start a
// forecast, wait until the fake holds the request and then answer it by hand. Time has two
// independent sources: the fake clock decides ages, dates and quota, while the manual queue fires
// the time limits. Reading the document also serves as a way to let earlier requests settle.
// Resetting and rebuilding the engine over the same store imitates a relaunch.
const SystemTime kStart = *iso8601::parse("2026-03-01T10:00:00Z");

SkyPlacemark berlin() {
    // The coordinate has more digits than the engine keeps, so places made from it show the
    // rounding: 52.5244 and 13.4105 become 52.52 and 13.41.
    return {"Berlin", "Berlin", "Germany", "DE", "Europe/Berlin", SkyCoordinate{52.5244, 13.4105}};
}

// Equal arguments give equal payloads, so a test can compare a stored forecast with a fresh call,
// and repeated fetches return an unchanged attribution.
SkyWeatherPayload payload(const std::string& condition = "rain") {
    return {
        {SkyDay{"2026-03-01", condition, 8.5, 0.4, 31.0}},
        {SkyHour{"2026-03-01T11:00:00.000Z", condition, 7.0, 0.3}},
        SkyAttribution::service("Open-Meteo", "data:image/png;base64,AA==",
                                "data:image/png;base64,AQ==", "https://open-meteo.com/en/terms")};
}

class Engine : public ::testing::Test {
protected:
    void SetUp() override { clock->set(kStart); }

    // Ends the engine while the rest of the fixture is alive, since it holds a plain pointer to
    // the timers and, through the zone watcher, a function that captures this.
    void TearDown() override { engine.reset(); }

    // May be called again after the engine is reset. The store, the clock and the fakes carry over
    // with their contents and counts, while the engine and zone watcher are new.
    void make(bool withProvider = true) {
        SkyEngine::Collaborators c;
        c.store = store;
        c.location = location;
        c.geocoder = geocoder;
        if (withProvider) c.weatherProvider = provider;
        c.clock = clock;
        // The zone is read from a member, so a test can move the machine to another zone and then
        // refresh the watcher.
        c.zone = SkyTimeZoneWatcher::make(nullptr, [this] {
            std::lock_guard lock(zoneMutex);
            return zoneId;
        });
        zone = c.zone;
        c.temperatureUnit = [] { return std::string("C"); };
        c.timers = &timers;
        engine = std::make_unique<SkyEngine>(c, SkyTimeouts::standard());
    }

    // Moves virtual time once the engine has settled (its timers are set).
    void advance(std::chrono::milliseconds by) {
        engine->document();
        timers.advance(by);
    }

    SkyState state() {
        Result<SkyState> result;
        engine->state(result.done());
        return result.value();
    }

    // A typed search for Berlin in `document`; its one candidate.
    SkyCandidate searchBerlin(const std::string& attempt = "a1", std::int64_t document = 0) {
        Result<std::vector<SkyCandidate>> result;
        // Taken before the request, so that the wait below is for this search and is not satisfied
        // by an earlier one.
        const int before = geocoder->searches.count();
        engine->geocode(attempt, "Berlin", document, result.done());
        EXPECT_TRUE(geocoder->searches.waitForCount(before + 1));
        geocoder->searches.answer(std::vector<SkyPlacemark>{berlin()});
        auto candidates = result.value();
        EXPECT_EQ(candidates.size(), 1u);
        // The size check above does not stop the helper, so at() is used: on an empty list it
        // throws instead of reading past the end.
        return candidates.at(0);
    }

    SkyState choose(const SkyCandidate& candidate, std::int64_t document = 0) {
        Result<SkyState> result;
        // Passing the current revision keeps the choice from being refused as stale. The document
        // number has to match the one the search was made with.
        engine->setLocation(candidate.token, engine->document().rev, document, result.done());
        return result.value();
    }

    void chooseBerlin() { choose(searchBerlin()); }

    // Starts a forecast request and waits until the provider has it.
    std::unique_ptr<Result<SkyStoredWeather>> startWeather(int expectedCalls) {
        // Held on the heap so that the result keeps one address while the request is pending and
        // the helper returns.
        auto result = std::make_unique<Result<SkyStoredWeather>>();
        engine->getWeather(result->done());
        // The expected number is the provider's total since the fixture was created, not since the
        // engine was made, so it keeps rising across a relaunch.
        EXPECT_TRUE(provider->fetches.waitForCount(expectedCalls));
        return result;
    }

    SkyStoredWeather fetchOnce() {
        // Works only when the engine really has to fetch. If a fresh copy or a back-off answered
        // the request, the provider's count would not rise and the wait would fail.
        auto result = startWeather(provider->fetches.count() + 1);
        provider->fetches.answer(payload());
        return result->value();
    }

    std::shared_ptr<test::MemoryStore> store = std::make_shared<test::MemoryStore>();
    std::shared_ptr<test::FakeLocation> location = std::make_shared<test::FakeLocation>();
    std::shared_ptr<test::FakeGeocoder> geocoder = std::make_shared<test::FakeGeocoder>();
    std::shared_ptr<test::FakeProvider> provider = std::make_shared<test::FakeProvider>();
    std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
    std::mutex zoneMutex;
    std::string zoneId = "Europe/Berlin";
    std::shared_ptr<SkyTimeZoneWatcher> zone;
    ManualQueue timers;
    // Declared last and so destroyed first, before the timers and fakes it uses.
    std::unique_ptr<SkyEngine> engine;
};

// ---- revision and place generation

TEST_F(Engine, RevisionAndPlaceGenerationTable) {
    make();
    const SkyState fresh = state();
    EXPECT_EQ(fresh.rev, 0);
    EXPECT_EQ(fresh.placeGen, 0);
    EXPECT_EQ(fresh.permission, SkyPermission::granted);
    EXPECT_EQ(fresh.macTimeZone, "Europe/Berlin");
    EXPECT_EQ(fresh.weather, SkyWeatherAvailability::weatherkit);

    struct Step {
        const char* what;
        std::function<void(SkyEngine::Done<SkyState>)> run;
        std::string code;  // "(value)" or the failure
        std::int64_t rev;
        std::int64_t placeGen;
        bool place;
        std::optional<std::string> travel;
    };
    SkyCandidate candidate = searchBerlin();
    // The rows build on each other. Choosing moves the revision from 0 to 1 and the place
    // generation to 1; the accepted travel answer moves only the revision, to 2; clearing gives 3
    // and 2, and clearing again gives 4 and 3 although no place is left. A refused row keeps the
    // numbers of the row above it.
    const std::vector<Step> steps = {
        {"choose", [&](auto done) { engine->setLocation(candidate.token, 0, 0, done); }, "(value)",
         1, 1, true, std::nullopt},
        {"choose with a stale revision",
         [&](auto done) { engine->setLocation(candidate.token, 0, 0, done); }, "stale-rev", 1, 1,
         true, std::nullopt},
        {"travel answer for another zone",
         [&](auto done) { engine->answerTravel("Asia/Tokyo", 1, done); }, "invalid", 1, 1, true,
         std::nullopt},
        {"travel answer", [&](auto done) { engine->answerTravel("Europe/Berlin", 1, done); },
         "(value)", 2, 1, true, "Europe/Berlin"},
        {"travel answer with a stale revision",
         [&](auto done) { engine->answerTravel("Europe/Berlin", 1, done); }, "stale-rev", 2, 1,
         true, "Europe/Berlin"},
        {"clear", [&](auto done) { engine->clearLocation(2, done); }, "(value)", 3, 2, false,
         std::nullopt},
        {"clear without a place", [&](auto done) { engine->clearLocation(3, done); }, "(value)", 4,
         3, false, std::nullopt},
        {"clear with a stale revision", [&](auto done) { engine->clearLocation(0, done); },
         "stale-rev", 4, 3, false, std::nullopt},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        Result<SkyState> result;
        step.run(result.done());
        EXPECT_EQ(result.code(), step.code);
        // Decodes the saved bytes through a separate store, so the loop below checks what a
        // relaunch would read as well as what the engine holds in memory.
        const SkyFile saved = [&] {
            test::MemoryStore copy;
            copy.bytes = store->saved();
            return SkyFileCodec::load(copy);
        }();
        for (const SkyFile& file : {engine->document(), saved}) {
            EXPECT_EQ(file.rev, step.rev);
            EXPECT_EQ(file.placeGen, step.placeGen);
            EXPECT_EQ(file.place.has_value(), step.place);
            EXPECT_EQ(file.travelAnsweredFor, step.travel);
        }
        if (step.code == "stale-rev") {
            // The refusal carries the current state.
            try {
                std::rethrow_exception(result.error());
            } catch (const SkyFailure& failure) {
                ASSERT_TRUE(failure.state());
                EXPECT_EQ(failure.state()->rev, step.rev);
            }
        }
    }
}

TEST_F(Engine, ChoosingAPlaceClearsTravelAnswerWeatherAndError) {
    make();
    chooseBerlin();
    fetchOnce();
    Result<SkyState> travel;
    // The revision is still 1 after the fetch: storing a forecast does not advance it. The answer
    // makes it 2 and the second choice 3.
    engine->answerTravel("Europe/Berlin", 1, travel.done());
    ASSERT_EQ(travel.value().travelAnsweredFor, "Europe/Berlin");
    const SkyState after = choose(searchBerlin("a2"));
    EXPECT_EQ(after.rev, 3);
    EXPECT_EQ(after.placeGen, 2);
    EXPECT_FALSE(after.travelAnsweredFor);
    EXPECT_FALSE(engine->document().weather);
    EXPECT_TRUE(engine->document().attribution);  // kept
    // The record of past fetches outlives the place, so changing places gives no quota back.
    EXPECT_EQ(engine->document().calls.size(), 1u);
}

TEST_F(Engine, AFailedSaveKeepsTheChangeInMemory) {
    make();
    SkyCandidate candidate = searchBerlin();
    store->failSaves = true;
    Result<SkyState> result;
    engine->setLocation(candidate.token, 0, 0, result.done());
    EXPECT_EQ(result.code(), "(other: disk full)");
    // The caller gets the store's error, yet the choice has taken effect. A retry with revision 0
    // would now be refused as stale.
    EXPECT_EQ(state().rev, 1);
    EXPECT_EQ(store->saved(), "");
}

// ---- candidate tokens

TEST_F(Engine, TokenLifetimeDocumentGenerationAndAttempt) {
    make();
    SkyCandidate candidate = searchBerlin("a1", 4);
    struct Case {
        const char* what;
        std::chrono::milliseconds age;
        std::int64_t document;
        std::string code;
    };
    // The order of the rows matters. The first two refusals must leave the token usable, because
    // the third row accepts it at an age of exactly 600 s after 1 ms more was too old. That
    // success uses the token up, so the same call fails in the last row.
    for (const Case& c : {Case{"other page load", 0ms, 5, "cancelled"},
                          Case{"a moment too old", 600001ms, 4, "cancelled"},
                          Case{"exactly the lifetime", 600000ms, 4, "(value)"},
                          Case{"already chosen", 600000ms, 4, "cancelled"}}) {
        SCOPED_TRACE(c.what);
        clock->set(kStart + c.age);
        Result<SkyState> result;
        engine->setLocation(candidate.token, engine->document().rev, c.document, result.done());
        EXPECT_EQ(result.code(), c.code);
    }
}

TEST_F(Engine, StaleRevisionWinsOverAnUnknownToken) {
    make();
    Result<SkyState> result;
    // Both the revision and the token are wrong here. An unusable token alone gives "cancelled",
    // so "stale-rev" shows that the revision is judged first.
    engine->setLocation("no-such-token", 7, 0, result.done());
    EXPECT_EQ(result.code(), "stale-rev");
}

TEST_F(Engine, CancelLocateDropsTheAttemptOnlyForItsIdentifier) {
    make();
    SkyCandidate candidate = searchBerlin("a1");
    bool done = false;
    engine->cancelLocate("other", [&] { done = true; });
    Result<SkyState> kept;
    engine->setLocation(candidate.token, 0, 0, kept.done());
    EXPECT_EQ(kept.code(), "(value)");
    // Read after the later setLocation has answered, which relies on the engine handling its
    // requests in order.
    EXPECT_TRUE(done);

    SkyCandidate second = searchBerlin("a2");
    // An empty completion is accepted, and the cancel still takes effect before the next request.
    engine->cancelLocate("a2", nullptr);
    Result<SkyState> gone;
    engine->setLocation(second.token, 1, 0, gone.done());
    EXPECT_EQ(gone.code(), "cancelled");
}

// ---- place search

TEST_F(Engine, SearchTakesTheFirstFivePlacemarksWithCoordinates) {
    make();
    SkyPlacemark noCoordinate = berlin();
    noCoordinate.coordinate.reset();
    SkyPlacemark noZone = berlin();
    noZone.timeZone.reset();
    noZone.locality = "Paris";
    noZone.administrativeArea = "Île-de-France";
    noZone.isoCountryCode = "FR";
    Result<std::vector<SkyCandidate>> result;
    // The surrounding blanks and the newline are trimmed before the geocoder sees the query.
    engine->geocode("a1", "  Paris\n", 0, result.done());
    ASSERT_TRUE(geocoder->searches.waitForCount(1));
    // The cut to five comes before the check for coordinates. Of the seven, the last two are never
    // considered, and the one without a coordinate is not replaced by a later one, which leaves
    // four.
    geocoder->searches.answer(std::vector<SkyPlacemark>{noCoordinate, noZone, berlin(), berlin(),
                                                        berlin(), berlin(), berlin()});
    const auto candidates = result.value();
    ASSERT_EQ(candidates.size(), 4u);  // the first five, less the one without a coordinate
    EXPECT_EQ(geocoder->queries.at(0), "Paris");
    const SkyPlace& paris = candidates[0].place;
    EXPECT_EQ(paris.name, "Paris");
    // The region joins the administrative area and the country code, while the name comes from the
    // locality.
    EXPECT_EQ(paris.region, "Île-de-France, FR");
    EXPECT_EQ(paris.timeZone, "Europe/Berlin");  // the machine's zone
    EXPECT_EQ(paris.lat, 52.52);
    EXPECT_EQ(paris.lon, 13.41);
    EXPECT_EQ(paris.source, SkyPlaceSource::typed);
    EXPECT_EQ(paris.setAt, "2026-03-01T10:00:00.000Z");
    EXPECT_EQ(paris.setInTimeZone, "Europe/Berlin");
    EXPECT_EQ(candidates[0].token.size(), 36u);
    EXPECT_NE(candidates[0].token, candidates[1].token);
}

TEST_F(Engine, SearchFailuresAndLimits) {
    make();
    struct Case {
        const char* what;
        std::optional<SkyOutcome<std::vector<SkyPlacemark>>> answer;  // none: let it time out
        std::string code;
    };
    // An unknown failure is reported as offline, and an empty list counts as success with no
    // candidates, not as "not-found".
    const Case cases[] = {
        {"not found", std::make_exception_ptr(SkyGeocodeFailure(SkyGeocodeFailure::Kind::notFound)),
         "not-found"},
        {"offline", std::make_exception_ptr(SkyGeocodeFailure(SkyGeocodeFailure::Kind::offline)),
         "offline"},
        {"some other failure", std::make_exception_ptr(std::runtime_error("boom")), "offline"},
        {"no answer in time", std::nullopt, "timeout"},
        {"empty answer", std::vector<SkyPlacemark>{}, "(value)"},
    };
    int searches = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Result<std::vector<SkyCandidate>> result;
        engine->geocode("a1", "Berlin", 0, result.done());
        ASSERT_TRUE(geocoder->searches.waitForCount(++searches));
        if (c.answer) {
            geocoder->searches.answer(*c.answer);
        } else {
            // The standard search limit is 8 s: at 7999 ms the caller is still waiting, and one
            // more millisecond ends it.
            advance(7999ms);
            EXPECT_FALSE(result.ready());
            advance(1ms);
        }
        EXPECT_EQ(result.code(), c.code);
        // The fake answers its requests in order, so this also uses up the timed-out one.
        // Otherwise the next row's answer would go to the wrong search.
        if (!c.answer) geocoder->searches.answer(std::vector<SkyPlacemark>{berlin()});  // dropped
    }
    // The length is judged after trimming, so " x " counts as one character and is too short,
    // while 101 characters are too many.
    for (const std::string& query : {std::string(" x "), std::string(101, 'q')}) {
        Result<std::vector<SkyCandidate>> result;
        engine->geocode("a1", query, 0, result.done());
        EXPECT_EQ(result.code(), "invalid");
    }
    Result<std::vector<SkyCandidate>> longAttempt;
    engine->geocode(std::string(101, 'a'), "Berlin", 0, longAttempt.done());
    EXPECT_EQ(longAttempt.code(), "invalid");
}

TEST_F(Engine, ANewAttemptCancelsTheRunningSearch) {
    make();
    Result<std::vector<SkyCandidate>> first;
    engine->geocode("a1", "Berlin", 0, first.done());
    ASSERT_TRUE(geocoder->searches.waitForCount(1));
    // A malformed query still replaces the attempt and cancels its search.
    Result<std::vector<SkyCandidate>> second;
    engine->geocode("a2", "x", 0, second.done());
    EXPECT_EQ(second.code(), "invalid");
    EXPECT_EQ(first.code(), "cancelled");
    EXPECT_TRUE(geocoder->searches.waitForCancels(1));
    geocoder->searches.answer(std::vector<SkyPlacemark>{berlin()});  // too late, dropped
}

TEST_F(Engine, AttemptIdentifierOfOneHundredAndOneCharactersLeavesTheSearchRunning) {
    make();
    Result<std::vector<SkyCandidate>> running;
    engine->geocode("a1", "Berlin", 0, running.done());
    ASSERT_TRUE(geocoder->searches.waitForCount(1));
    Result<std::vector<SkyCandidate>> refused;
    // Unlike a malformed query under a good identifier, an over-long identifier is refused before
    // it replaces anything, so the search of "a1" goes on to give its candidate.
    engine->geocode(std::string(101, 'b'), "Berlin", 0, refused.done());
    EXPECT_EQ(refused.code(), "invalid");
    geocoder->searches.answer(std::vector<SkyPlacemark>{berlin()});
    EXPECT_EQ(running.value().size(), 1u);
}

// ---- device location

TEST_F(Engine, LocateRefusalsByPermission) {
    make();
    struct Case {
        SkyLocationStatus status;
        std::string code;
    };
    // The first row is authorized but has location services off, so the service switch is judged
    // ahead of the permission.
    for (const Case& c : {Case{{false, SkyAuthorization::authorized}, "services-off"},
                          Case{{true, SkyAuthorization::denied}, "denied"},
                          Case{{true, SkyAuthorization::restricted}, "restricted"}}) {
        location->set(c.status);
        Result<SkyCandidate> result;
        engine->locate("a1", 0, result.done());
        EXPECT_EQ(result.code(), c.code);
    }
    // A permission that is already decided is never asked for again.
    EXPECT_EQ(location->authorizations.count(), 0);
}

TEST_F(Engine, LocateAsksOnceThenFixesAndNamesThePlace) {
    make();
    location->set({true, SkyAuthorization::notDetermined});
    Result<SkyCandidate> result;
    engine->locate("a1", 0, result.done());
    ASSERT_TRUE(location->authorizations.waitForCount(1));
    location->authorizations.answer(SkyAuthorization::authorized);
    ASSERT_TRUE(location->fixes.waitForCount(1));
    // The fix is rounded before it goes to the geocoder: 51.4779 becomes 51.48, and -0.004 becomes
    // zero.
    location->fixes.answer(SkyCoordinate{-0.004, 51.4779});
    ASSERT_TRUE(geocoder->reverses.waitForCount(1));
    EXPECT_EQ(geocoder->reversed.at(0), (SkyCoordinate{0.0, 51.48}));
    // With neither a locality nor an administrative area, the name falls back to the country and
    // the region to the country code alone.
    geocoder->reverses.answer(std::optional<SkyPlacemark>(
        SkyPlacemark{std::nullopt, std::nullopt, "Kenya", "KE", "Africa/Nairobi", std::nullopt}));
    const SkyCandidate candidate = result.value();
    EXPECT_EQ(candidate.place.name, "Kenya");
    EXPECT_EQ(candidate.place.region, "KE");
    EXPECT_EQ(candidate.place.timeZone, "Africa/Nairobi");
    EXPECT_EQ(candidate.place.source, SkyPlaceSource::device);
    // Rounding -0.004 can leave a negative zero, which compares equal to 0.0. The equality check
    // above cannot see it, so the sign is checked here.
    EXPECT_FALSE(std::signbit(candidate.place.lat));
}

TEST_F(Engine, LocateAnswersAndTimeLimits) {
    make();
    struct Case {
        const char* what;
        std::optional<SkyAuthorization> asked;         // the answer when the permission is asked
        std::optional<SkyOutcome<SkyCoordinate>> fix;  // none: runs out of time
        std::string code;
    };
    const Case cases[] = {
        {"asked, denied", SkyAuthorization::denied, std::nullopt, "denied"},
        {"asked, no decision", SkyAuthorization::notDetermined, std::nullopt, "cancelled"},
        {"fix refused", std::nullopt,
         std::make_exception_ptr(SkyLocationFailure(SkyLocationFailure::Kind::denied)), "denied"},
        {"fix failed", std::nullopt,
         std::make_exception_ptr(SkyLocationFailure(SkyLocationFailure::Kind::unavailable)),
         "unavailable"},
        {"no fix in time", std::nullopt, std::nullopt, "timeout"},
    };
    int fixes = 0;
    int asks = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Rows with an answer start from an undecided permission, which forces the question. The
        // others start authorized and go straight to the fix.
        location->set(
            {true, c.asked ? SkyAuthorization::notDetermined : SkyAuthorization::authorized});
        Result<SkyCandidate> result;
        engine->locate("a1", 0, result.done());
        if (c.asked) {
            ASSERT_TRUE(location->authorizations.waitForCount(++asks));
            location->authorizations.answer(*c.asked);
        } else {
            ASSERT_TRUE(location->fixes.waitForCount(++fixes));
            if (c.fix) {
                location->fixes.answer(*c.fix);
            } else {
                advance(10s);
            }
        }
        EXPECT_EQ(result.code(), c.code);
    }
    // The row that times out comes last, so its open request cannot take the answer meant for
    // another row.
    location->fixes.answer(SkyCoordinate{1, 1});  // the timed-out fix, dropped
}

TEST_F(Engine, ReverseStepThatRunsOutOfTimeStillGivesACandidate) {
    make();
    zoneId = "Europe/Paris";
    Result<SkyCandidate> result;
    engine->locate("a1", 0, result.done());
    ASSERT_TRUE(location->fixes.waitForCount(1));
    location->fixes.answer(SkyCoordinate{48.8566, 2.3522});
    ASSERT_TRUE(geocoder->reverses.waitForCount(1));
    // The zone changes while the reverse step is still waiting, and the finished candidate must
    // carry the new one.
    zone->refresh();
    // Uses up the 5 s limit of the reverse step. The position is already known by then, so the
    // engine fills in a generic name and the machine's zone instead of failing.
    advance(5s);
    const SkyCandidate candidate = result.value();
    EXPECT_EQ(candidate.place.name, "Current location");
    EXPECT_FALSE(candidate.place.region);
    EXPECT_EQ(candidate.place.timeZone, "Europe/Paris");
    geocoder->reverses.answer(std::optional<SkyPlacemark>());  // late, dropped
}

TEST_F(Engine, ASecondLocateCancelsTheFirstWhileItWaitsForItsFix) {
    make();
    Result<SkyCandidate> first;
    engine->locate("a1", 0, first.done());
    ASSERT_TRUE(location->fixes.waitForCount(1));
    Result<SkyCandidate> second;
    engine->locate("a2", 0, second.done());
    EXPECT_EQ(first.code(), "cancelled");
    EXPECT_EQ(location->fixes.cancels(), 1);
    ASSERT_TRUE(location->fixes.waitForCount(2));
    // Answers go out in request order, so the first one belongs to the cancelled attempt and must
    // not become the result of the second.
    location->fixes.answer(SkyCoordinate{0, 0});  // the cancelled one, dropped
    location->fixes.answer(SkyCoordinate{52.52, 13.41});
    ASSERT_TRUE(geocoder->reverses.waitForCount(1));
    geocoder->reverses.answer(std::optional<SkyPlacemark>(berlin()));
    EXPECT_EQ(second.value().place.name, "Berlin");
}

// ---- forecasts

TEST_F(Engine, NoProviderOrNoPlace) {
    make(/*withProvider=*/false);
    Result<SkyStoredWeather> none;
    engine->getWeather(none.done());
    // There is no place either at this point, so a missing provider is reported ahead of a missing
    // place.
    EXPECT_EQ(none.code(), "unavailable");
    EXPECT_EQ(state().weather, SkyWeatherAvailability::none);
    // Assigning a new engine would build it before the old one is destroyed. The reset keeps two
    // engines from sharing the store.
    engine.reset();
    make();
    Result<SkyStoredWeather> noPlace;
    engine->getWeather(noPlace.done());
    EXPECT_EQ(noPlace.code(), "no-place");
}

TEST_F(Engine, FetchStoresTheRecordAndServesItFreshForAnHour) {
    make();
    chooseBerlin();
    const SkyStoredWeather record = fetchOnce();
    EXPECT_EQ(record.weather.source, SkyWeatherSource::weatherkit);
    EXPECT_EQ(record.weather.placeGen, 1);
    // The key is made from the rounded coordinates, not from those the geocoder gave.
    EXPECT_EQ(record.weather.placeKey, "52.52,13.41");
    EXPECT_EQ(record.weather.fetchedAt, "2026-03-01T10:00:00.000Z");
    EXPECT_FALSE(record.weather.stale);
    EXPECT_EQ(record.forMacDate, "2026-03-01");
    EXPECT_EQ(record.weather.days, payload().days);
    const auto& call = provider->calls.at(0);
    EXPECT_EQ(call.place.name, "Berlin");
    EXPECT_EQ(call.now, kStart);
    EXPECT_EQ(call.macZone, "Europe/Berlin");
    EXPECT_FALSE(call.stored);
    const SkyFile saved = engine->document();
    EXPECT_EQ(saved.weather, record);
    EXPECT_EQ(saved.attribution,
              (SkyStoredAttribution{payload().attribution, "2026-03-01T10:00:00.000Z"}));
    EXPECT_FALSE(saved.retryAfter);

    // One second short of the hour the stored record is returned as it is, and the provider's
    // count stays at 1.
    clock->set(kStart + 3599s);
    Result<SkyStoredWeather> fresh;
    engine->getWeather(fresh.done());
    EXPECT_EQ(fresh.value(), record);
    EXPECT_EQ(provider->fetches.count(), 1);

    // An hour later a new fetch starts; an unchanged attribution keeps its time.
    clock->set(kStart + 3600s);
    fetchOnce();
    EXPECT_EQ(provider->fetches.count(), 2);
    EXPECT_EQ(provider->calls.at(1).stored, saved.attribution);
    // The same attribution came back within its lifetime, so its first time is kept. Renewing the
    // time at each fetch would let its age never run out.
    EXPECT_EQ(engine->document().attribution->fetchedAt, "2026-03-01T10:00:00.000Z");
}

TEST_F(Engine, TheMachinesDayBoundsFreshness) {
    make();
    chooseBerlin();
    clock->set(*iso8601::parse("2026-03-01T22:50:00Z"));  // 23:50 in Berlin
    fetchOnce();
    // Only 15 minutes have passed, far less than the hour of freshness, but the local date has
    // moved from March 1 to March 2, so the stored forecast no longer serves.
    clock->set(*iso8601::parse("2026-03-01T23:05:00Z"));  // the next day in Berlin
    fetchOnce();
    EXPECT_EQ(provider->fetches.count(), 2);
    EXPECT_EQ(engine->document().weather->forMacDate, "2026-03-02");
}

TEST_F(Engine, TheQuotaIsCountedOnDiskBeforeTheFetch) {
    make();
    chooseBerlin();
    auto pending = startWeather(1);
    // The provider has the request: the file already counts it.
    test::MemoryStore crashed;
    crashed.bytes = store->saved();
    EXPECT_NE(crashed.bytes->find(R"("calls":["2026-03-01T10:00:00.000Z"])"), std::string::npos);
    provider->fetches.answer(payload());
    pending->value();

    // A file with 23 earlier fetches in the last day: the next fetch is the
    // 24th; a run that crashed after counting it leaves no free fetch.
    SkyFile file = engine->document();
    file.calls.clear();
    // The entries lie 30 minutes apart, the oldest 690 minutes back, so all 23 fall within the
    // last day.
    for (int i = 0; i < 23; ++i) {
        file.calls.push_back(SkyISO::string(kStart - std::chrono::minutes(30 * (i + 1))));
    }
    // Without this the stored forecast would be served as fresh and no fetch would start. It would
    // also give the refused request below something to fall back on.
    file.weather.reset();
    store->bytes = SkyFileCodec::encode(file);
    engine.reset();
    make();
    auto counted = startWeather(2);
    const std::string onDisk = store->saved();

    *store->bytes = onDisk;  // what the next launch finds after a crash here
    // The first engine is still waiting for its fetch, but the file already lists 24 calls. The
    // second engine, reading the same bytes, must therefore refuse without reaching the provider.
    auto restarted =
        std::make_unique<SkyEngine>(SkyEngine::Collaborators{store, location, geocoder, provider,
                                                             clock, zone, nullptr, &timers},
                                    SkyTimeouts::standard());
    Result<SkyStoredWeather> refused;
    restarted->getWeather(refused.done());
    EXPECT_EQ(refused.code(), "unavailable");
    EXPECT_EQ(provider->fetches.count(), 2);
    Result<SkyState> restartedState;
    restarted->state(restartedState.done());
    EXPECT_EQ(restartedState.value().weatherError, SkyWeatherErrorKind::quota);
    // Ended before the pending fetch is answered, so that just one engine is left to write to the
    // store.
    restarted.reset();

    provider->fetches.answer(payload());
    counted->value();
}

TEST_F(Engine, QuotaWindowCountsOnlyTheLastDay) {
    make();
    chooseBerlin();
    SkyFile file = engine->document();
    for (int i = 0; i < 23; ++i) file.calls.push_back(SkyISO::string(kStart - 3600s));
    file.calls.push_back(SkyISO::string(kStart - 86400s));  // exactly a day old: gone
    file.calls.push_back(SkyISO::string(kStart + 60s));     // in the future: gone
    file.calls.push_back("not a time");
    store->bytes = SkyFileCodec::encode(file);
    engine.reset();
    make();
    fetchOnce();
    const auto calls = engine->document().calls;
    // The 23 recent calls plus the one just counted. The day-old, future and unreadable entries
    // were dropped, or the fetch would have been refused.
    EXPECT_EQ(calls.size(), 24u);
    EXPECT_EQ(calls.back(), "2026-03-01T10:00:00.000Z");

    // The forecast is now an hour old and needs a fetch, but the 24 calls are still within the
    // day. The stored copy is returned marked stale instead of an error.
    clock->set(kStart + 3600s);
    Result<SkyStoredWeather> refused;
    engine->getWeather(refused.done());
    const SkyStoredWeather stale = refused.value();
    EXPECT_TRUE(stale.weather.stale);
    EXPECT_EQ(state().weatherError, SkyWeatherErrorKind::quota);
    EXPECT_EQ(provider->fetches.count(), 1);
}

TEST_F(Engine, CallersJoinTheRunningFetch) {
    make();
    chooseBerlin();
    auto first = startWeather(1);
    Result<SkyStoredWeather> second;
    engine->getWeather(second.done());
    engine->document();  // the second request has reached the running fetch
    provider->fetches.answer(payload());
    // Both callers are served by the one answer, with equal records.
    EXPECT_EQ(first->value(), second.value());
    EXPECT_EQ(provider->fetches.count(), 1);
}

TEST_F(Engine, AFailedFetchBacksOffAndJoinersGetTheRawError) {
    make();
    chooseBerlin();
    fetchOnce();
    // Past the hour of freshness, so a fetch is needed, while the old record remains available as
    // a fallback.
    clock->set(kStart + 4000s);
    auto first = startWeather(2);
    Result<SkyStoredWeather> second;
    engine->getWeather(second.done());
    engine->document();
    provider->fetches.answer(
        std::make_exception_ptr(SkyWeatherProviderError(SkyWeatherProviderError::Kind::server)));
    // The caller who started the fetch gets the stored forecast marked stale. The one who joined
    // gets the provider's failure unchanged, without that fallback.
    EXPECT_TRUE(first->value().weather.stale);
    EXPECT_EQ(second.code(), "(other: the weather service failed)");
    EXPECT_EQ(state().weatherError, SkyWeatherErrorKind::server);
    EXPECT_EQ(engine->document().retryAfter,
              (SkyRetryAfter{1, SkyISO::string(kStart + 4000s + 3600s)}));

    // Within the hour: the stale copy, no provider call.
    clock->set(kStart + 4000s + 3599s);
    Result<SkyStoredWeather> held;
    engine->getWeather(held.done());
    EXPECT_TRUE(held.value().weather.stale);
    EXPECT_EQ(provider->fetches.count(), 2);

    // A new place is not held back.
    chooseBerlin();
    EXPECT_FALSE(state().weatherError);
    // The clock has not moved, so the old back-off would still apply. Choosing a place, even the
    // same one, starts a new generation that is free to fetch.
    fetchOnce();
    EXPECT_EQ(provider->fetches.count(), 3);
}

TEST_F(Engine, AFetchPastTheDeadlineTimesOut) {
    make();
    chooseBerlin();
    auto first = startWeather(1);
    Result<SkyStoredWeather> second;
    engine->getWeather(second.done());
    engine->document();
    // The forecast limit is 15 s, counted on the manual queue; the fake clock stays where it was.
    advance(14999ms);
    EXPECT_FALSE(first->ready());
    advance(1ms);
    EXPECT_EQ(first->code(), "unavailable");  // no stored forecast to fall back on
    EXPECT_EQ(second.code(), "timeout");
    EXPECT_EQ(provider->fetches.cancels(), 1);
    // The joiner sees the plain time-out, while the recorded state files it under offline, the
    // kind used for time-outs.
    EXPECT_EQ(state().weatherError, SkyWeatherErrorKind::offline);
    provider->fetches.answer(payload());  // the late answer is dropped
    EXPECT_FALSE(engine->document().weather);
}

TEST_F(Engine, MissingAttributionLeavesNoBackOff) {
    make();
    chooseBerlin();
    auto first = startWeather(1);
    provider->fetches.answer(std::make_exception_ptr(
        SkyWeatherProviderError(SkyWeatherProviderError::Kind::attributionUnavailable)));
    EXPECT_EQ(first->code(), "unavailable");
    // This failure is not recorded as a weather error and sets no waiting time, so the next
    // request reaches the provider at once with the clock unmoved.
    EXPECT_FALSE(state().weatherError);
    EXPECT_FALSE(engine->document().retryAfter);
    fetchOnce();
    EXPECT_EQ(provider->fetches.count(), 2);
}

TEST_F(Engine, ChangingThePlaceDuringAFetchCancelsIt) {
    make();
    chooseBerlin();
    auto pending = startWeather(1);
    Result<SkyState> cleared;
    engine->clearLocation(1, cleared.done());
    // Waits for the clearing to finish before the cancelled fetch is examined.
    cleared.value();
    EXPECT_EQ(pending->code(), "cancelled");
    EXPECT_EQ(provider->fetches.cancels(), 1);
    provider->fetches.answer(payload());
    EXPECT_FALSE(engine->document().weather);
    // A fetch ended by a change of place is no failure of the service, so it causes no back-off,
    // and its late answer is not stored.
    EXPECT_FALSE(engine->document().retryAfter);
}

TEST_F(Engine, SaveFailures) {
    make();
    chooseBerlin();
    store->failSaves = true;
    Result<SkyStoredWeather> counting;
    engine->getWeather(counting.done());
    EXPECT_EQ(counting.code(), "(other: disk full)");
    // The call has to be saved before the provider is asked. When that save fails, the request
    // ends with the store's error and no fetch is spent.
    EXPECT_EQ(provider->fetches.count(), 0);

    // Counting works, storing the answer does not: a server failure with
    // back-off, answered with the new forecast marked stale.
    store->failSaves = false;
    auto pending = startWeather(1);
    // Set once the provider holds the request, when the count is already on disk, so the save that
    // fails is the one for the answer.
    store->failSaves = true;
    provider->fetches.answer(payload());
    const SkyStoredWeather answer = pending->value();
    EXPECT_TRUE(answer.weather.stale);
    EXPECT_EQ(answer.weather.days, payload().days);
    store->failSaves = false;
    EXPECT_EQ(state().weatherError, SkyWeatherErrorKind::server);
    EXPECT_TRUE(engine->document().retryAfter);
}

TEST_F(Engine, AttributionURLPrefersTheForecastsOwn) {
    make();
    std::optional<std::string> url = "(unset)";
    // Waits for the callback before returning, so the promise it captures by reference is still
    // alive when it is set.
    const auto ask = [&] {
        std::promise<std::optional<std::string>> answer;
        engine->attributionURL([&](std::optional<std::string> u) { answer.set_value(u); });
        return answer.get_future().get();
    };
    EXPECT_FALSE(ask());
    SkyFile file;
    // The file has an attribution but no forecast, and its time "x" cannot be read. The link is
    // still given, so its age plays no part here.
    file.attribution = SkyStoredAttribution{
        SkyAttribution::service("S", "m", "m", "https://stored.example/legal"), "x"};
    store->bytes = SkyFileCodec::encode(file);
    engine.reset();
    make();
    EXPECT_EQ(ask(), "https://stored.example/legal");
    chooseBerlin();
    fetchOnce();
    // Once a forecast is stored, the link is the one that came with it.
    EXPECT_EQ(ask(), "https://open-meteo.com/en/terms");
}

}  // namespace
}  // namespace tovren
