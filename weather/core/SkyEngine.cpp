/*
 * Keeps the chosen place and its forecast in one stored document and answers requests about them
 * as coroutines on one strand, so the shared state needs no lock. A place search hands out
 * candidates under tokens; setLocation trades a token for the stored place and drops the old
 * forecast. getWeather serves the stored forecast while it is fresh, joins a running fetch or
 * starts one within the quota, and can fall back to the stored copy marked stale. Other operations
 * can run during a wait, so searches and fetches check afterwards that their attempt or place is
 * still current.
 */
#include "weather/core/SkyEngine.h"

#include <future>
#include <map>

#include "weather/core/SkyAwait.h"
#include "weather/core/SkyFailure.h"
#include "weather/core/SkyFile.h"
#include "weather/core/SkyHelpers.h"
#include "weather/core/SkyStore.h"
#include "weather/core/SkySystem.h"
#include "weather/core/WeatherProviding.h"
#include "support/Clock.h"
#include "support/Crypto.h"
#include "support/SerialQueue.h"
#include "support/Text.h"
#include "support/Url.h"

namespace tovren {
namespace {

// A stored forecast younger than this is served without a fetch.
constexpr double kFreshSeconds = 3600;
constexpr double kBackoffSeconds = 3600;
// A sliding window that ends now, not a calendar day.
constexpr double kQuotaWindowSeconds = 86400;
constexpr std::size_t kQuotaFetches = 24;
constexpr std::size_t kMaxCandidates = 5;

// Negative when `to` lies before `from`, as can happen when the clock is set back; the freshness
// and quota checks test for that.
double secondsBetween(SystemTime from, SystemTime to) {
    return std::chrono::duration<double>(to - from).count();
}

// Throws outside the coroutine frame: GCC 12 may build an exception object
// thrown from a coroutine inside its frame, which is gone by the time the
// exception is caught.
[[noreturn]] void raise(SkyFailure failure) { throw failure; }

std::exception_ptr failure(SkyErrorCode code) { return std::make_exception_ptr(SkyFailure(code)); }

// A failed fix or search as the page sees it.
SkyFailure locationError(const std::exception_ptr& error) {
    // An exception_ptr does not show its type, so it is thrown again and sorted by the handlers.
    // It must not be null.
    try {
        std::rethrow_exception(error);
    } catch (const SkyFailure& failure) {
        return failure;
    } catch (const SkyCancelled&) {
        return SkyFailure(SkyErrorCode::cancelled);
    } catch (const SkyLocationFailure& failure) {
        return SkyFailure(failure.kind() == SkyLocationFailure::Kind::denied
                              ? SkyErrorCode::denied
                              : SkyErrorCode::unavailable);
    } catch (...) {
        return SkyFailure(SkyErrorCode::unavailable);
    }
}

// Differs from locationError in its last resort: an unknown failure counts as offline. A
// SkyFailure, such as the timeout made by race(), passes unchanged.
SkyFailure geocodeError(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const SkyFailure& failure) {
        return failure;
    } catch (const SkyCancelled&) {
        return SkyFailure(SkyErrorCode::cancelled);
    } catch (const SkyGeocodeFailure& failure) {
        return SkyFailure(failure.kind() == SkyGeocodeFailure::Kind::notFound
                              ? SkyErrorCode::notFound
                              : SkyErrorCode::offline);
    } catch (...) {
        return SkyFailure(SkyErrorCode::offline);
    }
}

SkyWeatherErrorKind errorKind(SkyWeatherProviderError::Kind kind) {
    switch (kind) {
        case SkyWeatherProviderError::Kind::authorization:
            return SkyWeatherErrorKind::authorization;
        case SkyWeatherProviderError::Kind::offline:
            return SkyWeatherErrorKind::offline;
        case SkyWeatherProviderError::Kind::quota:
            return SkyWeatherErrorKind::quota;
        case SkyWeatherProviderError::Kind::server:
        case SkyWeatherProviderError::Kind::attributionUnavailable:
            return SkyWeatherErrorKind::server;
    }
    // The switch has no default, so a compiler can warn about a kind without a case; this return
    // covers a value that matches none.
    return SkyWeatherErrorKind::server;
}

bool isAttributionUnavailable(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const SkyWeatherProviderError& failure) {
        return failure.kind() == SkyWeatherProviderError::Kind::attributionUnavailable;
    } catch (...) {
        return false;
    }
}

// Uses splitUrl only as a test and returns the text as it was given.
std::optional<std::string> validURL(const std::string& text) {
    if (!splitUrl(text)) return std::nullopt;
    return text;
}

}  // namespace

struct SkyEngine::Impl {
    // The one running forecast fetch and its identity; both empty when none
    // runs. finish() with an older fetch's id leaves a newer one alone.
    struct WeatherTaskSlot {
        std::shared_ptr<sky::Task<SkyStoredWeather>> task;
        std::optional<std::string> id;
        void finish(const std::string& which) {
            if (id != which) return;
            task.reset();
            id.reset();
        }
    };

    // The latest place search and the candidates it offered. It outlives the search itself so that
    // setLocation can redeem a token, until a newer search, a cancel, or a chosen or cleared place
    // drops it.
    struct Attempt {
        std::string id;
        std::int64_t document = 0;
        // Empty until searchFrame has spawned the task.
        std::function<void()> cancel;
        // Each token leads to its place and the time it was made, from which setLocationOp works
        // out its age.
        std::map<std::string, std::pair<SkyPlace, SystemTime>> tokens;
    };

    Impl(Collaborators collaborators, const SkyTimeouts& timeouts)
        : c(std::move(collaborators)),
          timeouts(timeouts),
          queue(std::make_unique<SerialQueue>("tovren.sky.engine")),
          strand(asio::make_strand(queue->context())) {
        // Read before any operation can be posted, so this access needs no strand.
        file = SkyFileCodec::load(*c.store);
    }

    ~Impl() {
        // What holds tasks (and so executors) goes on the engine's thread;
        // then our strand handle; the queue then runs what was posted, stops
        // its thread and drops the coroutines that still wait.
        std::promise<void> cleared;
        // The block uses `cleared` on this stack, so the destructor has to wait for it. It must
        // not run on the engine's own thread, which would then wait for a block that only it can
        // run.
        asio::post(*strand, [this, &cleared] {
            attempt.reset();
            weatherTask = {};
            cleared.set_value();
        });
        cleared.get_future().wait();
        strand.reset();
        queue.reset();
    }

    Queue& timers() { return c.timers ? *c.timers : *queue; }

    // Starts the operation on the strand from whichever thread calls, and hands `done` its outcome
    // there. T must be default-constructible, because the completion receives a value even after
    // an error.
    template <typename T>
    void run(asio::awaitable<T> operation, Done<T> done) {
        asio::co_spawn(*strand, std::move(operation),
                       [done = std::move(done)](std::exception_ptr error, T value) {
                           // After an error `value` is just a default-made T, so the error has to
                           // be looked at first.
                           done(error ? SkyOutcome<T>(error) : SkyOutcome<T>(std::move(value)));
                       });
    }

    // ---- collaborator waits

    // Each wait builds its operation and arguments as named values first:
    // GCC 12 mishandles temporaries inside a co_await expression.
    template <typename T>
    asio::awaitable<T> race(std::optional<double> limit, sky::Start<T> operation) {
        // Without a limit no timer is started, so the timeout error is never used and can stay
        // null.
        std::exception_ptr timeout = limit ? failure(SkyErrorCode::timeout) : nullptr;
        T value = co_await sky::withDeadline<T>(timers(), limit, timeout, std::move(operation));
        co_return value;
    }

    asio::awaitable<SkyLocationStatus> locationStatus() {
        sky::Start<SkyLocationStatus> operation = [location = c.location](auto done) {
            location->status([done](SkyLocationStatus status) { done(status); });
            // There is nothing to cancel this call with, so the cancel function is empty;
            // withDeadline tests for that. A cancelled wait still ends, and the late status is
            // dropped.
            return SkyCancel();
        };
        SkyLocationStatus status = co_await race(std::nullopt, std::move(operation));
        co_return status;
    }

    asio::awaitable<SkyAuthorization> requestAuthorization() {
        sky::Start<SkyAuthorization> operation = [location = c.location](auto done) {
            return location->requestAuthorization(
                [done](SkyAuthorization answer) { done(answer); });
        };
        // No time limit, unlike the fix and the geocoder calls: the wait lasts until an answer
        // comes or the search is cancelled.
        SkyAuthorization answer = co_await race(std::nullopt, std::move(operation));
        co_return answer;
    }

    // Fails with a timeout after timeouts.fix seconds, 10 by default, which locationError passes
    // on unchanged.
    asio::awaitable<SkyCoordinate> requestFix() {
        sky::Start<SkyCoordinate> operation = [location = c.location](auto done) {
            return location->requestFix(std::move(done));
        };
        SkyCoordinate fix =
            co_await race(std::optional<double>(timeouts.fix), std::move(operation));
        co_return fix;
    }

    asio::awaitable<std::optional<SkyPlacemark>> reverse(SkyCoordinate coordinate) {
        sky::Start<std::optional<SkyPlacemark>> operation = [geocoder = c.geocoder,
                                                             coordinate](auto done) {
            return geocoder->reverse(coordinate, std::move(done));
        };
        std::optional<SkyPlacemark> placemark =
            co_await race(std::optional<double>(timeouts.reverseGeocode), std::move(operation));
        co_return placemark;
    }

    asio::awaitable<std::vector<SkyPlacemark>> search(std::string query) {
        sky::Start<std::vector<SkyPlacemark>> operation = [geocoder = c.geocoder,
                                                           query](auto done) {
            return geocoder->search(query, std::move(done));
        };
        std::vector<SkyPlacemark> placemarks =
            co_await race(std::optional<double>(timeouts.geocode), std::move(operation));
        co_return placemarks;
    }

    // ---- state

    std::string temperatureUnit() const {
        return c.temperatureUnit ? c.temperatureUnit() : SkyUnits::macTemperatureUnit();
    }

    asio::awaitable<SkyState> stateOp() {
        SkyState state;
        // These three are copied before the wait below, so they belong together even if another
        // operation changes the document during it.
        state.rev = file.rev;
        state.placeGen = file.placeGen;
        state.place = file.place;
        const SkyLocationStatus status = co_await locationStatus();
        state.permission = status.permission();
        state.macTimeZone = c.zone->identifier();
        state.temperatureUnit = temperatureUnit();
        // Tells only whether a provider was given; trouble with its fetches shows in weatherError.
        state.weather =
            c.weatherProvider ? SkyWeatherAvailability::weatherkit : SkyWeatherAvailability::none;
        state.weatherError = weatherError;
        state.travelAnsweredFor = file.travelAnsweredFor;
        co_return state;
    }

    // Encodes the whole document, not just what changed, so callers update `file` first and then
    // call this.
    void persist() { c.store->save(SkyFileCodec::encode(file)); }

    // ---- place searches

    bool current(const std::string& id, std::int64_t document) const {
        // Turns false once the attempt has been dropped or replaced by one with another id or
        // document. The search bodies ask this after a wait, before they act on its result.
        return attempt && attempt->id == id && attempt->document == document;
    }

    void startAttempt(const std::string& id, std::int64_t document) {
        const std::size_t length = text::characterCount(id);
        // Checked before anything is touched, so an unusable id leaves the running search alone.
        // The length is in characters, not bytes.
        if (length < 1 || length > 100) raise(SkyFailure(SkyErrorCode::invalid));
        if (attempt && attempt->cancel) attempt->cancel();
        // Starts with no tokens, so candidates of the earlier search can no longer be chosen.
        attempt = Attempt{id, document, {}, {}};
    }

    SkyCandidate candidate(SkyPlace place, const std::string& id, std::int64_t document) {
        // locateBody comes here straight from the wait for a name, so the attempt may be gone or
        // belong to a newer search, which must not receive this token.
        if (!current(id, document)) raise(SkyFailure(SkyErrorCode::cancelled));
        std::string token = makeUuid();
        attempt->tokens[token] = {place, c.clock->now()};
        // The map holds its own copies of both, so they can be moved out here.
        return {std::move(token), std::move(place)};
    }

    // `timeZone` is the place's own zone, while the last field records the machine's zone at this
    // moment; the two can differ for a place that was typed.
    SkyPlace buildPlace(const SkyPlacemark::Naming& naming, double lat, double lon,
                        std::string timeZone, SkyPlaceSource source) const {
        return {naming.name,
                naming.region,
                lat,
                lon,
                std::move(timeZone),
                source,
                SkyISO::string(c.clock->now()),
                c.zone->identifier()};
    }

    // The frame around both kinds of search. The caller creates `body`, but an awaitable does not
    // run until it is spawned, so the body finds its attempt already registered.
    template <typename T>
    asio::awaitable<T> searchFrame(std::string id, std::int64_t document, asio::awaitable<T> body) {
        startAttempt(id, document);
        auto task = sky::Task<T>::spawn(*strand, std::move(body));
        // A weak pointer, so that the attempt, kept for its tokens, does not also keep a finished
        // task and its result. Cancelling after the end then does nothing.
        attempt->cancel = [weak = std::weak_ptr(task)] {
            if (auto running = weak.lock()) running->cancel();
        };
        T result = co_await task->wait();
        co_return result;
    }

    asio::awaitable<SkyCandidate> locateBody(std::string id, std::int64_t document) {
        const SkyLocationStatus status = co_await locationStatus();
        // Comes before the authorization step, so no permission is requested while location
        // services are off.
        if (!status.servicesEnabled) raise(SkyFailure(SkyErrorCode::servicesOff));
        SkyAuthorization authorization = status.authorization;
        if (authorization == SkyAuthorization::notDetermined) {
            try {
                authorization = co_await requestAuthorization();
            } catch (const SkyCancelled&) {
                // A cancelled request and an answer that settles nothing both end the search as
                // cancelled below.
                authorization = SkyAuthorization::notDetermined;
            }
            if (!current(id, document)) raise(SkyFailure(SkyErrorCode::cancelled));
            if (authorization == SkyAuthorization::notDetermined) {
                raise(SkyFailure(SkyErrorCode::cancelled));
            }
        }
        if (authorization == SkyAuthorization::denied) raise(SkyFailure(SkyErrorCode::denied));
        if (authorization == SkyAuthorization::restricted) {
            raise(SkyFailure(SkyErrorCode::restricted));
        }

        SkyCoordinate fix;
        std::exception_ptr fixError;
        try {
            fix = co_await requestFix();
        } catch (...) {
            // Timeouts and cancellations land here as well as location failures; locationError
            // tells them apart.
            fixError = std::current_exception();
        }
        if (fixError) raise(locationError(fixError));
        if (!current(id, document)) raise(SkyFailure(SkyErrorCode::cancelled));

        // The rounded coordinate is what the geocoder is asked about and what the place stores;
        // the exact fix goes no further.
        const SkyCoordinate rounded{SkyRound::coordinate(fix.lat), SkyRound::coordinate(fix.lon)};
        std::optional<SkyPlacemark> placemark;
        // A cancellation during naming is caught here too; candidate() then throws cancelled
        // unless the attempt is still current.
        try {
            placemark = co_await reverse(rounded);
        } catch (...) {
            placemark.reset();  // naming is best effort: the fix still counts
        }
        // Used when no placemark came. A placemark without a zone replaces the name and region but
        // leaves the machine's zone.
        SkyPlacemark::Naming naming{"Current location", std::nullopt};
        std::string timeZone = c.zone->identifier();
        if (placemark) {
            naming = placemark->naming();
            if (placemark->timeZone) timeZone = *placemark->timeZone;
        }
        co_return candidate(buildPlace(naming, rounded.lat, rounded.lon, std::move(timeZone),
                                       SkyPlaceSource::device),
                            id, document);
    }

    asio::awaitable<std::vector<SkyCandidate>> geocodeBody(std::string id, std::string query,
                                                           std::int64_t document) {
        const std::string trimmed = text::trimWhitespaceAndLineBreaks(query);
        const std::size_t length = text::characterCount(trimmed);
        // Counted after trimming, so " a " has length 1 and is refused. searchFrame has replaced
        // the earlier search by now, so even a refused query ends that one.
        if (length < 2 || length > 100) raise(SkyFailure(SkyErrorCode::invalid));
        std::vector<SkyPlacemark> placemarks;
        std::exception_ptr searchError;
        try {
            placemarks = co_await search(trimmed);
        } catch (...) {
            searchError = std::current_exception();
        }
        if (searchError) raise(geocodeError(searchError));
        if (!current(id, document)) raise(SkyFailure(SkyErrorCode::cancelled));
        std::vector<SkyCandidate> candidates;
        // The limit counts placemarks looked at, not candidates made: if the second of six has no
        // coordinate, the result is four candidates and the sixth is not tried.
        for (std::size_t i = 0; i < placemarks.size() && i < kMaxCandidates; ++i) {
            const SkyPlacemark& placemark = placemarks[i];
            if (!placemark.coordinate) continue;
            candidates.push_back(candidate(
                buildPlace(placemark.naming(), SkyRound::coordinate(placemark.coordinate->lat),
                           SkyRound::coordinate(placemark.coordinate->lon),
                           placemark.timeZone.value_or(c.zone->identifier()),
                           SkyPlaceSource::typed),
                id, document));
        }
        // When no placemark has a coordinate this is an empty list, not a failure.
        co_return candidates;
    }

    // ---- changes of the document

    asio::awaitable<void> checkRev(std::int64_t expectRev) {
        // With matching revs nothing here waits, so the caller's change applies to the very rev it
        // expected. Otherwise the failure carries the current state, which spares the caller a
        // second request.
        if (expectRev == file.rev) co_return;
        SkyState current = co_await stateOp();
        raise(SkyFailure::staleRev(std::move(current)));
    }

    void cancelWeatherTask() {
        if (weatherTask.task) weatherTask.task->cancel();
        // Emptied at once, not when the task ends, so the next getWeather starts a fetch for the
        // new place instead of joining the cancelled one.
        weatherTask = {};
        weatherError.reset();
    }

    void placeChanged(std::optional<SkyPlace> place) {
        file.place = std::move(place);
        // Rises even when the same place is chosen again, which marks any fetch begun earlier as
        // outdated.
        ++file.placeGen;
        ++file.rev;
        // Only what belongs to the old place is dropped. The counted fetches stay, so changing the
        // place does not renew the quota.
        file.weather.reset();
        file.retryAfter.reset();
        file.travelAnsweredFor.reset();
    }

    asio::awaitable<SkyState> setLocationOp(std::string token, std::int64_t expectRev,
                                            std::int64_t document) {
        co_await checkRev(expectRev);
        // A token is good only for the document whose search produced it.
        if (!attempt || attempt->document != document) raise(SkyFailure(SkyErrorCode::cancelled));
        const auto found = attempt->tokens.find(token);
        if (found == attempt->tokens.end()) raise(SkyFailure(SkyErrorCode::cancelled));
        const double age = secondsBetween(found->second.second, c.clock->now());
        // An age of exactly tokenLifetime, 600 seconds by default, is still accepted. A
        // not-a-number lifetime makes the comparison false and so refuses the token.
        if (!(age <= timeouts.tokenLifetime)) raise(SkyFailure(SkyErrorCode::cancelled));
        // Copied before the reset below, which destroys the map that `found` points into.
        SkyPlace place = found->second.first;
        // Every token of the search goes with it, so a second setLocation with one of them is
        // refused.
        attempt.reset();
        cancelWeatherTask();
        placeChanged(std::move(place));
        persist();
        SkyState state = co_await stateOp();
        co_return state;
    }

    asio::awaitable<SkyState> clearLocationOp(std::int64_t expectRev) {
        co_await checkRev(expectRev);
        // A search may still be running; once its attempt is gone it can no longer offer a
        // candidate for the cleared place.
        if (attempt && attempt->cancel) attempt->cancel();
        attempt.reset();
        cancelWeatherTask();
        placeChanged(std::nullopt);
        persist();
        SkyState state = co_await stateOp();
        co_return state;
    }

    asio::awaitable<SkyState> answerTravelOp(std::string macTimeZone, std::int64_t expectRev) {
        co_await checkRev(expectRev);
        // The answer counts only for the zone the machine is in now; if that changed after the
        // question was put, the answer is refused.
        if (macTimeZone != c.zone->identifier()) raise(SkyFailure(SkyErrorCode::invalid));
        file.travelAnsweredFor = std::move(macTimeZone);
        ++file.rev;
        persist();
        SkyState state = co_await stateOp();
        co_return state;
    }

    // ---- forecasts

    SkyStoredWeather fallback() const {
        // The stored forecast must belong to the place chosen now, but its age does not matter.
        // The flag is set on a copy, so the document's own record is not marked stale.
        if (file.weather && file.weather->weather.placeGen == file.placeGen && file.place &&
            file.place->key() == file.weather->weather.placeKey) {
            SkyStoredWeather copy = *file.weather;
            copy.weather.stale = true;
            return copy;
        }
        raise(SkyFailure(SkyErrorCode::unavailable));
    }

    // Takes its arguments by value because it runs on while the document may change, so it must
    // not refer into `file`.
    asio::awaitable<SkyStoredWeather> fetchBody(std::shared_ptr<WeatherProviding> provider,
                                                SkyPlace place, SystemTime now,
                                                std::optional<SkyStoredAttribution> stored,
                                                std::int64_t gen, std::string key,
                                                std::string today) {
        sky::Start<SkyWeatherPayload> operation = [provider, place, now, stored,
                                                   zone = c.zone](auto done) {
            return provider->fetch(place, now, zone->zone(), stored, std::move(done));
        };
        const SkyWeatherPayload payload =
            co_await race(std::optional<double>(timeouts.weather), std::move(operation));
        SkyStoredWeather record;
        // `gen` and `key` are those from the start of the fetch, not read again here, which lets
        // getWeatherOp notice that the place changed meanwhile.
        record.weather = {SkyWeatherSource::weatherkit,
                          gen,
                          std::move(key),
                          SkyISO::string(now),
                          false,
                          payload.days,
                          payload.hours,
                          payload.attribution};
        record.forMacDate = std::move(today);
        co_return record;
    }

    asio::awaitable<SkyStoredWeather> getWeatherOp() {
        if (!c.weatherProvider) raise(SkyFailure(SkyErrorCode::unavailable));
        if (!file.place) raise(SkyFailure(SkyErrorCode::noPlace));
        // Taken once, so the freshness, back-off and quota checks all judge the same moment.
        const SystemTime now = c.clock->now();
        const std::string today = SkyISO::day(now, c.zone->zone());
        const std::string key = file.place->key();
        const std::int64_t gen = file.placeGen;

        if (file.weather) {
            const SkyStoredWeather& stored = *file.weather;
            const auto fetchedAt = SkyISO::date(stored.weather.fetchedAt);
            // The day has to match as well as the age: a forecast fetched at 23:50 is only 1200
            // seconds old at 00:10, yet it is fetched anew because the date changed.
            if (stored.weather.placeGen == gen && stored.weather.placeKey == key &&
                stored.forMacDate == today && fetchedAt) {
                const double age = secondsBetween(*fetchedAt, now);
                if (age >= 0 && age < kFreshSeconds) co_return stored;
            }
        }

        // Comes before the back-off and the quota, since joining starts no fetch. A joining caller
        // receives the fetch's own value or failure.
        if (weatherTask.task) {
            // Held locally because the slot can be emptied during the wait.
            auto running = weatherTask.task;
            SkyStoredWeather joined = co_await running->wait();
            co_return joined;
        }

        // Tied to the generation, so a failure for one place does not hold back another. A time
        // that cannot be read holds nothing back.
        if (file.retryAfter && file.retryAfter->placeGen == gen) {
            const auto at = SkyISO::date(file.retryAfter->at);
            if (at && now < *at) co_return fallback();
        }

        // Calls that are unreadable, too old or dated in the future are left out, and the
        // shortened list replaces the stored one, so it cannot grow past the quota.
        std::vector<std::string> recent;
        for (const std::string& call : file.calls) {
            const auto at = SkyISO::date(call);
            if (!at) continue;
            const double age = secondsBetween(*at, now);
            if (age >= 0 && age < kQuotaWindowSeconds) recent.push_back(call);
        }
        // With 23 recent calls a fetch may start and becomes the 24th; with 24 the caller gets the
        // stored forecast, if it fits.
        if (recent.size() >= kQuotaFetches) {
            weatherError = SkyWeatherErrorKind::quota;
            co_return fallback();
        }
        // The fetch is counted on disk before it starts: a crash or a failed
        // fetch still uses up its place in the quota.
        recent.push_back(SkyISO::string(now));
        file.calls = std::move(recent);
        // If this save throws, the request ends before any fetch starts.
        persist();

        // Copied now, so the provider and the policy below work from the same attribution even if
        // the document's changes during the fetch.
        const std::optional<SkyStoredAttribution> storedAttribution = file.attribution;
        const std::string id = makeUuid();
        auto task = sky::Task<SkyStoredWeather>::spawn(
            *strand,
            fetchBody(c.weatherProvider, *file.place, now, storedAttribution, gen, key, today));
        // Nothing waits between the check for a running fetch and this line, so two callers cannot
        // both start one.
        weatherTask = {task, id};

        std::optional<SkyStoredWeather> record;
        std::exception_ptr error;
        try {
            record = co_await task->wait();
        } catch (...) {
            error = std::current_exception();
        }
        // Needed after success and failure alike: otherwise later callers would join this ended
        // task and get its old outcome.
        weatherTask.finish(id);
        const auto samePlace = [this, gen](const std::string& placeKey) {
            return file.placeGen == gen && file.place && file.place->key() == placeKey;
        };
        if (record) {
            if (!samePlace(record->weather.placeKey)) {
                error = failure(SkyErrorCode::cancelled);
            } else {
                file.weather = *record;
                file.retryAfter.reset();
                weatherError.reset();
                const SkyAttribution& attribution = record->weather.attribution;
                file.attribution = SkyStoredAttribution{
                    attribution,
                    SkyAttributionPolicy::fetchedAt(attribution, storedAttribution, now)};
                try {
                    persist();
                } catch (...) {
                    // The new forecast is already in `file`, so the failure path below can still
                    // return it through fallback(), marked stale.
                    error = std::current_exception();
                }
                if (!error) co_return *record;
            }
        }
        // Past this line `error` is set, by a failed fetch or a failed save. If the place changed,
        // that failure must not put an error or a back-off on the new one.
        if (!samePlace(key)) raise(SkyFailure(SkyErrorCode::cancelled));
        // Leaves no error and no back-off, so the next request may try again at once, within the
        // quota.
        if (isAttributionUnavailable(error)) {
            weatherError.reset();
            file.retryAfter.reset();
            co_return fallback();
        }
        weatherError = errorKind(SkyWeatherProviderError::classify(error));
        // Counted from the start of the request: a fetch begun at 12:00 that fails 15 seconds
        // later is held back until 13:00.
        file.retryAfter = SkyRetryAfter{
            gen, SkyISO::string(now + std::chrono::seconds(static_cast<int>(kBackoffSeconds)))};
        try {
            persist();
        } catch (...) {
            // The back-off still holds in memory; the next save writes it.
        }
        co_return fallback();
    }

    std::optional<std::string> attributionURL() const {
        // The stored forecast's attribution comes first; the separately kept one still serves
        // after a change of place has dropped the forecast. A link that cannot be read gives no
        // URL, without trying the second source.
        if (file.weather &&
            file.weather->weather.attribution.kind == SkyAttribution::Kind::weatherkit) {
            return validURL(file.weather->weather.attribution.legalURL);
        }
        if (file.attribution &&
            file.attribution->attribution.kind == SkyAttribution::Kind::weatherkit) {
            return validURL(file.attribution->attribution.legalURL);
        }
        return std::nullopt;
    }

    Collaborators c;
    SkyTimeouts timeouts;
    // Declared before the strand, which is built from its context: members are initialized in the
    // order of declaration.
    std::unique_ptr<SerialQueue> queue;
    // Optional so that the destructor can drop it before the queue it runs on.
    std::optional<sky::Strand> strand;
    SkyFile file;
    // Held in memory only, so it starts out empty after a restart.
    std::optional<SkyWeatherErrorKind> weatherError;
    std::optional<Attempt> attempt;
    WeatherTaskSlot weatherTask;
};

SkyEngine::SkyEngine(Collaborators collaborators, const SkyTimeouts& timeouts)
    : impl_(std::make_shared<Impl>(std::move(collaborators), timeouts)) {}

SkyEngine::~SkyEngine() = default;

void SkyEngine::state(Done<SkyState> done) { impl_->run(impl_->stateOp(), std::move(done)); }

void SkyEngine::cancelLocate(std::string attempt, std::function<void()> done) {
    // The plain pointer holds because ~Impl waits behind this block on the same strand.
    asio::post(*impl_->strand, [impl = impl_.get(), attempt = std::move(attempt), done] {
        // A late cancel for an older search does not match and leaves the newer one alone; `done`
        // is called either way.
        if (impl->attempt && impl->attempt->id == attempt) {
            if (impl->attempt->cancel) impl->attempt->cancel();
            impl->attempt.reset();
        }
        if (done) done();
    });
}

void SkyEngine::locate(std::string attempt, std::int64_t document, Done<SkyCandidate> done) {
    Impl* impl = impl_.get();
    // `attempt` is copied into both coroutines. Moving it into one could hand the other an emptied
    // string, since the order of evaluating arguments is not fixed.
    impl->run(
        impl->searchFrame<SkyCandidate>(attempt, document, impl->locateBody(attempt, document)),
        std::move(done));
}

void SkyEngine::geocode(std::string attempt, std::string query, std::int64_t document,
                        Done<std::vector<SkyCandidate>> done) {
    Impl* impl = impl_.get();
    impl->run(impl->searchFrame<std::vector<SkyCandidate>>(
                  attempt, document, impl->geocodeBody(attempt, std::move(query), document)),
              std::move(done));
}

void SkyEngine::setLocation(std::string token, std::int64_t expectRev, std::int64_t document,
                            Done<SkyState> done) {
    impl_->run(impl_->setLocationOp(std::move(token), expectRev, document), std::move(done));
}

void SkyEngine::clearLocation(std::int64_t expectRev, Done<SkyState> done) {
    impl_->run(impl_->clearLocationOp(expectRev), std::move(done));
}

void SkyEngine::answerTravel(std::string macTimeZone, std::int64_t expectRev, Done<SkyState> done) {
    impl_->run(impl_->answerTravelOp(std::move(macTimeZone), expectRev), std::move(done));
}

void SkyEngine::getWeather(Done<SkyStoredWeather> done) {
    impl_->run(impl_->getWeatherOp(), std::move(done));
}

void SkyEngine::attributionURL(std::function<void(std::optional<std::string>)> done) {
    asio::post(*impl_->strand,
               [impl = impl_.get(), done = std::move(done)] { done(impl->attributionURL()); });
}

// Blocks until the strand has copied the document. Called on the engine's own thread, for example
// from a `done` callback, it would wait forever.
SkyFile SkyEngine::document() {
    std::promise<SkyFile> copy;
    auto future = copy.get_future();
    asio::post(*impl_->strand, [impl = impl_.get(), &copy] { copy.set_value(impl->file); });
    return future.get();
}

}  // namespace tovren
