/*
 * Fetches a forecast, reduces it to days and the remaining hours of today, and attaches the
 * attribution that must go with it. fetch() moves to the provider's serial queue, sends the
 * request, checks and reads the answer, then hands the payload to attribution(), which takes the
 * credit from memory, from the caller's stored copy or from a download. Completions hold the
 * provider weakly and run on that queue, which is what protects the remembered attribution. A
 * cancelled request, or one whose provider is gone, gets no answer.
 */
#include "weather/desktop/OpenMeteoProvider.h"

#include <atomic>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <thread>

#include "weather/core/SkyHelpers.h"
#include "support/Encoding.h"
#include "support/HttpClient.h"
#include "support/Json.h"
#include "support/SerialQueue.h"
#include "support/Url.h"
#include "support/ZonedCalendar.h"

namespace tovren {
namespace {

using Kind = SkyWeatherProviderError::Kind;

constexpr std::string_view kPngSignature{"\x89PNG\r\n\x1a\n", 8};
constexpr auto kRequestTimeout = std::chrono::seconds(15);

std::exception_ptr providerError(Kind kind) {
    return std::make_exception_ptr(SkyWeatherProviderError(kind));
}

// The column `name` of a daily or hourly block, or nothing when absent.
const Json* column(const Json& block, const char* name) {
    const Json* values = json::member(block, name);
    // A value of another type is treated like a missing column, so the accessors below only have
    // to deal with null or an array.
    return values && values->is_array() ? values : nullptr;
}

// Columns are parallel to the time column but may be shorter or absent; a gap gives no value
// instead of failing the whole forecast.
std::optional<double> number(const Json* values, std::size_t i) {
    if (!values || i >= values->size()) return std::nullopt;
    return json::asNumber((*values)[i]);
}

std::string condition(const Json* codes, std::size_t i) {
    // -1 has no case in conditionToken(), so a missing or non-integer code becomes "unknown".
    if (!codes || i >= codes->size()) return OpenMeteoProvider::conditionToken(-1);
    const auto code = json::asIntegral((*codes)[i]);
    return OpenMeteoProvider::conditionToken(code.value_or(-1));
}

std::optional<double> fraction(const Json* percents, std::size_t i) {
    const auto percent = number(percents, i);
    if (!percent) return std::nullopt;
    // The service sends percents and the payload holds fractions: 35 becomes 0.35.
    return *percent / 100.0;
}

}  // namespace

// Used on `queue` once requests run, so `cached` has no lock. The client is declared after the
// queue and therefore destroyed before it, while the queue that its completions go to still
// exists.
struct OpenMeteoProvider::State {
    explicit State(SkySettings s) : settings(std::move(s)) {}
    SkySettings settings;
    SerialQueue queue{"tovren.sky.provider"};
    HttpClient http;
    // The attribution last obtained and the time its week counts from.
    std::optional<std::pair<SkyAttribution, SystemTime>> cached;
};

// What one fetch carries through its asynchronous steps, shared by the completions and the cancel
// function. `cancelled` is atomic because it can be set from outside the queue.
struct OpenMeteoFetch {
    SkyPlace place;
    SystemTime now;
    std::string macZone;
    std::optional<SkyStoredAttribution> stored;
    WeatherProviding::Done done;
    std::atomic<bool> cancelled{false};

    // The last check before the caller is reached; once cancelled, `done` is not called.
    void finish(SkyWeatherOutcome outcome) {
        if (cancelled) return;
        done(std::move(outcome));
    }
};

OpenMeteoProvider::OpenMeteoProvider(SkySettings settings)
    : state_(std::make_unique<State>(std::move(settings))) {}

OpenMeteoProvider::~OpenMeteoProvider() = default;

std::shared_ptr<OpenMeteoProvider> OpenMeteoProvider::make(SkySettings settings) {
    // The last reference may go on the provider's own queue (a completion
    // holding it); the queue cannot be stopped from its own thread.
    return std::shared_ptr<OpenMeteoProvider>(
        new OpenMeteoProvider(std::move(settings)), [](OpenMeteoProvider* provider) {
            // Deleting here would make the queue's thread wait for itself, so the deletion moves
            // to a thread of its own.
            if (provider->state_->queue.isCurrent()) {
                std::thread([provider] { delete provider; }).detach();
            } else {
                delete provider;
            }
        });
}

// `dayZone` decides where the service starts each day, so readForecast() has to be given the same
// zone to name those days correctly.
std::string OpenMeteoProvider::forecastURL(const std::string& base, const SkyPlace& place,
                                           const std::string& dayZone) {
    char coordinates[96];
    // Four decimals, so 52.52437 is sent as 52.5244. The longest pair in range, -90.0000 and
    // -180.0000, needs 37 characters and fits the buffer.
    std::snprintf(coordinates, sizeof coordinates, "latitude=%.4f&longitude=%.4f", place.lat,
                  place.lon);
    std::string url = base;
    while (!url.empty() && url.back() == '/') url.pop_back();
    url += "/v1/forecast?";
    url += coordinates;
    url +=
        "&daily=weather_code,temperature_2m_max,precipitation_probability_max,wind_gusts_10m_max"
        "&hourly=weather_code,temperature_2m,precipitation_probability"
        "&temperature_unit=celsius&wind_speed_unit=kmh&timeformat=unixtime&forecast_days=10"
        "&timezone=" +
        percentEncode(dayZone);
    return url;
}

// Several codes share a token, for example 61, 63, 80 and 81 all give "rain". A code without a
// case gives "unknown" and not an error, so a new code from the service does not break the
// forecast.
std::string OpenMeteoProvider::conditionToken(std::int64_t code) {
    switch (code) {
        case 0:
            return "clear";
        case 1:
            return "mostlyClear";
        case 2:
            return "partlyCloudy";
        case 3:
            return "cloudy";
        case 45:
        case 48:
            return "foggy";
        case 51:
        case 53:
        case 55:
            return "drizzle";
        case 56:
        case 57:
            return "freezingDrizzle";
        case 61:
        case 63:
        case 80:
        case 81:
            return "rain";
        case 65:
        case 82:
            return "heavyRain";
        case 66:
        case 67:
            return "freezingRain";
        case 71:
        case 85:
            return "flurries";
        case 73:
        case 77:
            return "snow";
        case 75:
        case 86:
            return "heavySnow";
        case 95:
        case 96:
            return "thunderstorms";
        case 99:
            return "hail";
        default:
            return "unknown";
    }
}

// Uses two zones on purpose: days are named in the zone of the place, while the hours run to the
// end of today in `macZone`. Missing blocks or time columns throw a server error; other missing
// columns only leave gaps.
SkyWeatherPayload OpenMeteoProvider::readForecast(const Json& answer, SystemTime now,
                                                  const std::string& dayZone,
                                                  const std::string& macZone) {
    const Json* daily = json::member(answer, "daily");
    const Json* hourly = json::member(answer, "hourly");
    if (!daily || !daily->is_object() || !hourly || !hourly->is_object()) {
        throw SkyWeatherProviderError(Kind::server);
    }
    const Json* dayTimes = column(*daily, "time");
    const Json* hourTimes = column(*hourly, "time");
    if (!dayTimes || !hourTimes) throw SkyWeatherProviderError(Kind::server);

    SkyWeatherPayload payload;
    const Json* dayCodes = column(*daily, "weather_code");
    const Json* highs = column(*daily, "temperature_2m_max");
    const Json* dayChances = column(*daily, "precipitation_probability_max");
    const Json* gusts = column(*daily, "wind_gusts_10m_max");
    for (std::size_t i = 0; i < dayTimes->size() && payload.days.size() < maxDays; ++i) {
        const auto at = json::asIntegral((*dayTimes)[i]);
        // A row without a time cannot be placed on a day, so the whole answer is refused.
        if (!at) throw SkyWeatherProviderError(Kind::server);
        SkyDay day;
        // The time is an instant and needs the zone to become a date. Midnight of 10 March in
        // Tokyo is 15:00 UTC on 9 March, which would give the wrong day if read as UTC.
        day.date = SkyISO::day(SystemTime{} + std::chrono::seconds(*at), dayZone);
        day.condition = condition(dayCodes, i);
        day.highC = number(highs, i);
        day.precipChance = fraction(dayChances, i);
        day.maxGustKmh = number(gusts, i);
        payload.days.push_back(std::move(day));
    }

    const SystemTime end = SkyISO::endOfDay(now, macZone);
    const Json* hourCodes = column(*hourly, "weather_code");
    const Json* temperatures = column(*hourly, "temperature_2m");
    const Json* hourChances = column(*hourly, "precipitation_probability");
    for (std::size_t i = 0; i < hourTimes->size(); ++i) {
        const auto at = json::asIntegral((*hourTimes)[i]);
        if (!at) throw SkyWeatherProviderError(Kind::server);
        const SystemTime instant = SystemTime{} + std::chrono::seconds(*at);
        // Keeps instants from `now` up to but not including `end`. With `now` at 10:30, the 10:00
        // row is dropped and 11:00 is the first kept.
        if (instant < now || instant >= end) continue;
        payload.hours.push_back(SkyHour{SkyISO::string(instant), condition(hourCodes, i),
                                        number(temperatures, i), fraction(hourChances, i)});
    }
    return payload;
}

// Copies the arguments into the request, because the references may be gone by the time the queue
// runs the work.
WeatherProviding::Cancel OpenMeteoProvider::fetch(
    const SkyPlace& place, SystemTime now, const std::string& macZone,
    const std::optional<SkyStoredAttribution>& storedAttribution, Done done) {
    auto request = std::make_shared<OpenMeteoFetch>();
    request->place = place;
    request->now = now;
    request->macZone = macZone;
    request->stored = storedAttribution;
    request->done = std::move(done);
    // A weak reference, so a waiting request does not keep the provider alive.
    std::weak_ptr<OpenMeteoProvider> weak = weak_from_this();
    state_->queue.async([weak, request] {
        auto self = weak.lock();
        if (!self) return;
        State& state = *self->state_;
        // A place whose zone is unknown here gets its days in the machine's zone. The choice is
        // captured below, so that the request and the reading of its answer agree.
        const std::string dayZone = zoned::isKnownZone(request->place.timeZone)
                                        ? request->place.timeZone
                                        : request->macZone;
        HttpRequest get;
        get.url = forecastURL(state.settings.forecastBase, request->place, dayZone);
        get.timeout = kRequestTimeout;
        get.headers = {{"Accept", "application/json"}};
        state.http.send(std::move(get), state.queue, [weak, request, dayZone](HttpResult result) {
            auto self = weak.lock();
            if (!self || request->cancelled) return;
            if (!result.ok()) {
                // Wrapped as a network error so that classify() can tell a connection problem from
                // other failures by its kind.
                const Kind kind = SkyWeatherProviderError::classify(
                    std::make_exception_ptr(SkyNetworkError(*result.error)));
                return request->finish(providerError(kind));
            }
            const int status = result.response->status;
            // 401 and 403 are kept apart as refusals; other statuses than 200, such as 404 or 500,
            // are server errors.
            if (status == 401 || status == 403)
                return request->finish(providerError(Kind::authorization));
            if (status != 200) return request->finish(providerError(Kind::server));
            SkyWeatherPayload payload;
            try {
                const auto answer = json::parseObject(result.response->body);
                if (!answer) throw SkyWeatherProviderError(Kind::server);
                payload = readForecast(*answer, request->now, dayZone, request->macZone);
            } catch (const SkyWeatherProviderError& error) {
                return request->finish(std::make_exception_ptr(error));
            }
            self->attribution(request, std::move(payload));
        });
    });
    // Only raises the flag: a transfer already started goes on, and its result is dropped. The
    // function holds the request, not the provider, so it can be called after the provider is
    // gone.
    return [request] { request->cancelled = true; };
}

// Tries the cheapest source first and runs on the provider's queue. The age is measured against
// the request's own `now`, not the clock at this moment.
void OpenMeteoProvider::attribution(const std::shared_ptr<OpenMeteoFetch>& request,
                                    SkyWeatherPayload payload) {
    State& state = *state_;
    const SystemTime now = request->now;
    if (state.cached && std::chrono::duration<double>(now - state.cached->second).count() <
                            SkyAttributionPolicy::lifetime) {
        payload.attribution = state.cached->first;
        return request->finish(std::move(payload));
    }
    if (auto stored = SkyAttributionPolicy::reusable(request->stored, now)) {
        // Remembers the time it was first obtained, not the present one. A copy stored six days
        // ago is thus good for one more day and not for another week.
        state.cached = {*stored, *SkyISO::date(request->stored->fetchedAt)};
        payload.attribution = *stored;
        return request->finish(std::move(payload));
    }
    std::weak_ptr<OpenMeteoProvider> weak = weak_from_this();
    // Held by pointer so that the completion, which is const inside std::function, can still move
    // the payload out.
    auto shared = std::make_shared<SkyWeatherPayload>(std::move(payload));
    downloadAttribution([weak, request, shared](std::optional<SkyAttribution> downloaded) {
        auto self = weak.lock();
        if (!self || request->cancelled) return;
        if (downloaded) {
            // Only a completed download starts a new lifetime.
            self->state_->cached = {*downloaded, request->now};
            shared->attribution = *downloaded;
            return request->finish(std::move(*shared));
        }
        // An expired copy is better than no forecast. It is not put in `cached`, so the next fetch
        // tries the download again.
        if (auto fallback = SkyAttributionPolicy::fallback(request->stored)) {
            shared->attribution = *fallback;
            return request->finish(std::move(*shared));
        }
        // Without an attribution the forecast is withheld, even though it was read successfully.
        request->finish(providerError(Kind::attributionUnavailable));
    });
}

// Fetches the marks one after the other, and the dark one only when the light one has arrived.
// Both are needed: if either is missing, the answer is nothing. The provider is locked anew in
// each completion, as it may go between the two requests.
void OpenMeteoProvider::downloadAttribution(
    std::function<void(std::optional<SkyAttribution>)> done) {
    std::weak_ptr<OpenMeteoProvider> weak = weak_from_this();
    mark(state_->settings.markLightURL, [weak, done](std::optional<std::string> light) {
        auto self = weak.lock();
        if (!self) return;
        if (!light) return done(std::nullopt);
        self->mark(self->state_->settings.markDarkURL, [weak, done,
                                                        light](std::optional<std::string> dark) {
            auto self = weak.lock();
            if (!self) return;
            if (!dark) return done(std::nullopt);
            const SkySettings& settings = self->state_->settings;
            done(SkyAttribution::service(settings.serviceName, *light, *dark, settings.legalURL));
        });
    });
}

void OpenMeteoProvider::mark(const std::string& url,
                             std::function<void(std::optional<std::string>)> done) {
    HttpRequest get;
    get.url = url;
    get.timeout = kRequestTimeout;
    // The client is given the limit for the transfer, and the completion checks the size again
    // before encoding. A body of exactly `maxMarkBytes` is accepted.
    get.maxBodyBytes = maxMarkBytes;
    state_->http.send(std::move(get), state_->queue, [done](HttpResult result) {
        if (!result.ok() || result.response->status != 200) return done(std::nullopt);
        const std::string& body = result.response->body;
        // The content is judged by its first bytes, so an error page sent with status 200 is not
        // passed on as an image.
        if (body.size() > maxMarkBytes || !body.starts_with(kPngSignature)) {
            return done(std::nullopt);
        }
        // A data URL carries the image itself, so showing it needs no further request. Base64
        // turns 3 bytes into 4 characters, so a mark of 300 bytes becomes 400 characters plus the
        // prefix.
        done("data:image/png;base64," + base64Encode(body));
    });
}

}  // namespace tovren
