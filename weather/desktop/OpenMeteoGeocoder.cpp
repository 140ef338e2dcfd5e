/*
 * Turns a text query into a web request and its JSON answer into placemarks. search() builds the
 * address, sends the request and passes the parsed body to readResults(); the outcome reaches the
 * caller through one callback. Transport errors, other statuses and unreadable answers are all
 * reported as the same offline failure, while an empty result is a success.
 */
#include "weather/desktop/OpenMeteoGeocoder.h"

#include <atomic>
#include <nlohmann/json.hpp>

#include "support/HttpClient.h"
#include "support/Json.h"
#include "support/JsonFields.h"
#include "support/Url.h"

namespace tovren {

OpenMeteoGeocoder::OpenMeteoGeocoder(std::string base)
    : base_(std::move(base)), http_(std::make_unique<HttpClient>()) {}

OpenMeteoGeocoder::~OpenMeteoGeocoder() = default;

std::string OpenMeteoGeocoder::searchURL(const std::string& base, const std::string& query) {
    // Trailing slashes go, so that a base ending in "/" or "//" still gives a single slash before
    // the path.
    std::string url = base;
    while (!url.empty() && url.back() == '/') url.pop_back();
    return url + "/v1/search?name=" + percentEncode(query) + "&count=5&language=en&format=json";
}

std::vector<SkyPlacemark> OpenMeteoGeocoder::readResults(const Json& answer) {
    if (!answer.is_object()) throw SkyGeocodeFailure(SkyGeocodeFailure::Kind::offline);
    std::vector<SkyPlacemark> placemarks;
    const Json* results = json::member(answer, "results");
    // A missing or null list is a valid answer without matches, unlike a list of the wrong type,
    // which throws.
    if (!results || results->is_null()) return placemarks;  // nothing found
    if (!results->is_array()) throw SkyGeocodeFailure(SkyGeocodeFailure::Kind::offline);
    for (const Json& result : *results) {
        // Enforced here as well as in the request, so a longer answer is cut. Entries that are not
        // objects are skipped and do not count towards the 5.
        if (placemarks.size() == 5) break;
        if (!result.is_object()) continue;
        SkyPlacemark placemark;
        placemark.locality = json::stringMember(result, "name");
        placemark.administrativeArea = json::stringMember(result, "admin1");
        placemark.country = json::stringMember(result, "country");
        placemark.isoCountryCode = json::stringMember(result, "country_code");
        placemark.timeZone = json::stringMember(result, "timezone");
        const Json* lat = json::member(result, "latitude");
        const Json* lon = json::member(result, "longitude");
        const auto latitude = lat ? json::asNumber(*lat) : std::nullopt;
        const auto longitude = lon ? json::asNumber(*lon) : std::nullopt;
        // Both numbers are needed; with only one of them the placemark is kept without a
        // coordinate.
        if (latitude && longitude) placemark.coordinate = SkyCoordinate{*latitude, *longitude};
        placemarks.push_back(std::move(placemark));
    }
    return placemarks;
}

SkyCancel OpenMeteoGeocoder::search(
    const std::string& query, std::function<void(SkyOutcome<std::vector<SkyPlacemark>>)> done) {
    // Shared by the completion and the cancel function, and atomic because they may run on
    // different threads.
    auto cancelled = std::make_shared<std::atomic<bool>>(false);
    HttpRequest get;
    get.url = searchURL(base_, query);
    get.timeout = std::chrono::seconds(15);
    get.headers = {{"Accept", "application/json"}};
    http_->send(std::move(get), [done, cancelled](HttpResult result) {
        // Cancelling does not stop the transfer: the caller hears SkyCancelled when the response
        // or error arrives.
        if (*cancelled) return done(std::make_exception_ptr(SkyCancelled()));
        const auto offline =
            std::make_exception_ptr(SkyGeocodeFailure(SkyGeocodeFailure::Kind::offline));
        if (!result.ok() || result.response->status != 200) return done(offline);
        const auto answer = json::parse(result.response->body);
        if (!answer) return done(offline);
        // readResults() reports a bad answer by throwing, which is turned into an outcome here so
        // that it does not escape into the HTTP client.
        try {
            done(readResults(*answer));
        } catch (const SkyGeocodeFailure&) {
            done(std::current_exception());
        }
    });
    return [cancelled] { *cancelled = true; };
}

SkyCancel OpenMeteoGeocoder::reverse(
    SkyCoordinate, std::function<void(SkyOutcome<std::optional<SkyPlacemark>>)> done) {
    // Answers before returning, so there is nothing left to cancel.
    done(std::optional<SkyPlacemark>());
    return {};
}

}  // namespace tovren
