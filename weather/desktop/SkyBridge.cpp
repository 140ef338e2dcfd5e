/*
 * Carries a page message from its checks to its reply. receive tests the sender and the message's
 * shape at once, notes the page generation and queues perform on the main queue. perform picks the
 * engine call by operation name and turns its outcome into a reply, which goes back through the
 * main queue. The generation noted on arrival travels with the request, so a navigation in between
 * turns a success into "cancelled". makeEngine builds the engine that a bridge is then given.
 */
#include "weather/desktop/SkyBridge.h"

#include <nlohmann/json.hpp>

#include "weather/core/SkyDeadline.h"
#include "weather/core/SkyEngine.h"
#include "weather/core/SkyFailure.h"
#include "weather/core/SkyJson.h"
#include "weather/core/SkyStore.h"
#include "weather/core/SkySystem.h"
#include "weather/desktop/DeviceLocation.h"
#include "weather/desktop/GeoClueLocationManager.h"
#include "weather/desktop/LocaltimeNotices.h"
#include "weather/desktop/OpenMeteoGeocoder.h"
#include "weather/desktop/SkySettings.h"
#include "support/Clock.h"
#include "support/Queue.h"
#include "support/Url.h"

namespace tovren {
namespace {

// A record as the reply carries it; null when it cannot be written.
template <typename T>
Json encoded(const T& value) {
    try {
        return SkyJson::write(value);
    } catch (const SkyEncodeError&) {
        return Json(nullptr);
    }
}

// Sorts an engine error by rethrowing it, so the pointer must hold an exception. A SkyFailure
// gives its own code, and anything else becomes "unavailable".
PageReply failureReply(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const SkyFailure& failure) {
        if (failure.isStaleRev()) {
            // A stale revision goes back as a success carrying the current state, so the page
            // receives that state together with the error name. Being a success, it is also
            // subject to the generation check in perform.
            return PageReply::success(
                Json{{"error", "stale-rev"}, {"state", encoded(*failure.state())}});
        }
        return PageReply::failure(std::string(skyText(failure.code())));
    } catch (...) {
        return PageReply::failure("unavailable");
    }
}

bool sameOrigin(const std::optional<UrlParts>& a, const std::optional<UrlParts>& b) {
    return a && b && a->scheme == b->scheme && a->host == b->host && a->port == b->port;
}

}  // namespace

SkyBridge::SkyBridge(std::shared_ptr<SkyEngine> engine, Options options, Queue& main)
    : engine_(std::move(engine)), options_(std::move(options)), main_(main) {}

std::shared_ptr<SkyEngine> SkyBridge::makeEngine(std::shared_ptr<WeatherProviding> provider,
                                                 const SkySettings& settings, Queue& main) {
    // One watcher of the zone link for the life of the process.
    static LocaltimeNotices notices;
    // Each collaborator is filled in before the engine is built, because the whole set is moved
    // into its constructor.
    SkyEngine::Collaborators c;
    c.store = std::make_shared<FileSkyStore>(SkyPaths::directory(settings.dataDir));
    c.location = std::make_shared<DeviceLocationProvider>(
        DeviceLocationProvider::Platform{makeGeoClueLocationManager, geoClueAvailable}, main);
    c.geocoder = std::make_shared<OpenMeteoGeocoder>(settings.geocodingBase);
    c.weatherProvider = std::move(provider);
    // The clock is a process-wide object that the engine does not own, so the deleter does
    // nothing; a default one would delete the shared clock with the last pointer.
    c.clock = std::shared_ptr<Clock>(&SystemClock::shared(), [](Clock*) {});
    c.zone = SkyTimeZoneWatcher::make(&notices, SkyTimeZoneWatcher::systemRead);
    return std::make_shared<SkyEngine>(std::move(c), SkyTimeouts::standard());
}

const PageBridgeValidation::Allowed& SkyBridge::allowed() {
    // Maps each operation to the keys validation is given for it. A new operation needs a row here
    // and a branch in perform; without the branch it would end in the final "invalid" reply.
    static const PageBridgeValidation::Allowed table = {
        {"getState", {"v", "op"}},
        {"getWeather", {"v", "op"}},
        {"locate", {"v", "op", "attempt"}},
        {"cancelLocate", {"v", "op", "attempt"}},
        {"geocode", {"v", "op", "attempt", "query"}},
        {"setLocation", {"v", "op", "token", "expectRev"}},
        {"clearLocation", {"v", "op", "expectRev"}},
        {"answerTravel", {"v", "op", "macTimeZone", "expectRev"}},
        {"openLocationSettings", {"v", "op"}},
        {"openAttribution", {"v", "op"}},
    };
    return table;
}

// Both the view's current address and the sending frame's origin must match the expected origin,
// since either alone could belong to another page. No current address means no match.
bool SkyBridge::trusted(const PageMessage& message) const {
    if (!message.frame.isMainFrame) return false;
    const auto current = options_.currentURL ? options_.currentURL() : std::nullopt;
    if (!current) return false;
    const auto expected = splitUrl(options_.expectedOrigin);
    // The expected origin must name its port, because two absent ports would compare equal in
    // sameOrigin.
    if (!expected || !expected->port) return false;
    return sameOrigin(splitUrl(*current), expected) &&
           sameOrigin(splitUrl(message.frame.origin), expected);
}

void SkyBridge::receive(const PageMessage& message, PageReplyCallback reply) {
    if (!reply) return;
    // Taken on arrival and not inside the queued task, so a navigation that starts while the task
    // waits still counts as a newer page.
    const std::int64_t generation = documentGeneration;
    if (!trusted(message)) return reply(PageReply::failure("invalid"));
    std::string op;
    Json fields;
    try {
        std::tie(op, fields) = PageBridgeValidation::command(message.body, allowed());
    } catch (const std::exception&) {
        return reply(PageReply::failure("invalid"));
    }
    // The queued task holds the bridge weakly, so waiting work does not keep it alive; if it has
    // gone, the page still gets an answer.
    std::weak_ptr<SkyBridge> weak = weak_from_this();
    main_.async([weak, op, fields, generation, reply] {
        auto self = weak.lock();
        if (!self) return reply(PageReply::failure("cancelled"));
        self->perform(op, fields, generation, reply);
    });
}

void SkyBridge::perform(const std::string& op, const Json& fields, std::int64_t generation,
                        PageReplyCallback reply) {
    std::weak_ptr<SkyBridge> weak = weak_from_this();
    // Engine answers come on the engine's thread; the page is answered on the
    // main queue, and a success only while the same page is loaded.
    const auto answer = [weak, generation, reply, &main = main_](PageReply result) {
        main.async([weak, generation, reply, result = std::move(result)] {
            auto self = weak.lock();
            // For a request received at generation 3, a navigation raises the counter to 4 and its
            // success becomes "cancelled". A failure passes unchanged, as it carries no page data.
            if (result.ok() && (!self || self->documentGeneration != generation)) {
                return reply(PageReply::failure("cancelled"));
            }
            reply(result);
        });
    };
    // Builds an engine completion from a function that turns the value into JSON. The outcome is a
    // variant with the value first, so the error alternative is ruled out before index 0 is read.
    const auto onValue = [answer](auto toJson) {
        return [answer, toJson](auto outcome) {
            if (auto* error = std::get_if<std::exception_ptr>(&outcome)) {
                return answer(failureReply(*error));
            }
            answer(PageReply::success(toJson(std::get<0>(outcome))));
        };
    };
    const auto stateJson = [](const SkyState& state) { return encoded(state); };

    // Reading a field can throw PageBridgeInvalid. Each branch reads its fields before or while
    // forming the engine call's arguments, so a bad field is answered "invalid" without starting
    // the operation.
    try {
        if (op == "getState") {
            engine_->state(onValue(stateJson));
        } else if (op == "getWeather") {
            engine_->getWeather(onValue([](const SkyStoredWeather& w) { return encoded(w); }));
        } else if (op == "locate") {
            const std::string attempt = PageBridgeValidation::string(fields, "attempt");
            // The attempt is copied into the completion and returned with the result, which lets
            // the page match a late answer to the request it made.
            engine_->locate(attempt, generation, onValue([attempt](const SkyCandidate& c) {
                                return Json{{"attempt", attempt}, {"candidate", encoded(c)}};
                            }));
        } else if (op == "cancelLocate") {
            const std::string attempt = PageBridgeValidation::string(fields, "attempt");
            engine_->cancelLocate(attempt, [answer] {
                answer(PageReply::success(Json{{"ok", true}}));
            });
        } else if (op == "geocode") {
            const std::string attempt = PageBridgeValidation::string(fields, "attempt");
            const std::string query = PageBridgeValidation::string(fields, "query");
            engine_->geocode(attempt, query, generation,
                             onValue([attempt](const std::vector<SkyCandidate>& candidates) {
                                 Json results = Json::array();
                                 try {
                                     for (const auto& c : candidates) {
                                         results.push_back(SkyJson::write(c));
                                     }
                                 } catch (const SkyEncodeError&) {
                                     // One candidate that cannot be written makes the whole list
                                     // null, so the page never takes a partial list for a complete
                                     // one.
                                     results = nullptr;
                                 }
                                 return Json{{"attempt", attempt}, {"results", results}};
                             }));
        } else if (op == "setLocation") {
            const std::string token = PageBridgeValidation::string(fields, "token");
            const std::int64_t expectRev = PageBridgeValidation::integer(fields, "expectRev");
            engine_->setLocation(token, expectRev, generation, onValue(stateJson));
        } else if (op == "clearLocation") {
            engine_->clearLocation(PageBridgeValidation::integer(fields, "expectRev"),
                                   onValue(stateJson));
        } else if (op == "answerTravel") {
            const std::string zone = PageBridgeValidation::string(fields, "macTimeZone");
            const std::int64_t expectRev = PageBridgeValidation::integer(fields, "expectRev");
            engine_->answerTravel(zone, expectRev, onValue(stateJson));
        } else if (op == "openLocationSettings") {
            if (options_.openLocationSettings) options_.openLocationSettings();
            // Replies directly, since perform already runs on the main queue and no engine call is
            // involved.
            reply(PageReply::success(Json{{"ok", true}}));
        } else if (op == "openAttribution") {
            engine_->attributionURL([weak, answer](std::optional<std::string> url) {
                // Only a secure web page is handed to the system: the address
                // comes from a stored document that anyone with the user's
                // files can edit.
                const auto parts = url ? splitUrl(*url) : std::nullopt;
                if (!parts || parts->scheme != "https" || !parts->hasAuthority) {
                    return answer(PageReply::failure("unavailable"));
                }
                // Opened on the main queue, just before the reply.
                if (auto self = weak.lock(); self && self->options_.openURL) {
                    // The address is copied because the completion's own string ends before the
                    // task runs, and the bridge is locked again because it may be destroyed while
                    // the task waits.
                    self->main_.async([weak, page = *url] {
                        if (auto held = weak.lock()) held->options_.openURL(page);
                    });
                }
                answer(PageReply::success(Json{{"ok", true}}));
            });
        } else {
            reply(PageReply::failure("invalid"));
        }
    } catch (const PageBridgeInvalid&) {
        reply(PageReply::failure("invalid"));
    }
}

}  // namespace tovren
