/*
 * Maps the local calendar endpoints onto calls of the Google service and writes each outcome to
 * the connection. route matches method and path, checks the input that must not reach Google, and
 * passes the service a completion that sends the answer. That completion owns a share of the
 * connection, so the answer can come after route has returned. Failures reported by the service
 * get their status and text from GoogleCalendarHost::failure; bad input found here is answered
 * with 400 directly.
 */
#include "calendar/google-host/GoogleCalendarRoutes.h"

#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <vector>

#include "calendar/google-host/GoogleCalendarHost.h"
#include "server/http/LocalRequest.h"
#include "server/http/LocalResponse.h"
#include "server/http/LocalConnection.h"
#include "calendar/google/GoogleCalendarService.h"
#include "support/Url.h"

namespace tovren {
namespace {

using Service = google::GoogleCalendarService;

// Query items of the raw request target: names and values percent-decoded,
// "+" kept, an item without "=" valued "", the first of a repeated name
// kept. A target whose query cannot be decoded gives no items.
std::map<std::string, std::string> queryMap(const std::string& target) {
    std::map<std::string, std::string> items;
    const auto mark = target.find('?');
    if (mark == std::string::npos) return items;
    // The views point into `target` and copy nothing, which holds because `target` outlives the
    // loop and the results are decoded into new strings.
    std::string_view query = std::string_view(target).substr(mark + 1);
    if (const auto hash = query.find('#'); hash != std::string_view::npos)
        query = query.substr(0, hash);
    std::map<std::string, std::string> parsed;
    // Works through one item per pass. "?from=a&&to=b%20c&from=z" gives from "a" and to "b c": the
    // empty item is skipped and the second from is ignored.
    while (true) {
        const auto amp = query.find('&');
        const std::string_view item = query.substr(0, amp);
        if (!item.empty()) {
            const auto eq = item.find('=');
            auto name = percentDecode(item.substr(0, eq));
            auto value = eq == std::string_view::npos ? std::optional<std::string>("")
                                                      : percentDecode(item.substr(eq + 1));
            // One bad escape discards the items already parsed too, so a caller sees missing
            // parameters and not half a query.
            if (!name || !value) return {};
            // emplace leaves an existing entry alone, which is what makes the first of a repeated
            // name win.
            parsed.emplace(std::move(*name), std::move(*value));
        }
        if (amp == std::string_view::npos) break;
        query = query.substr(amp + 1);
    }
    return parsed;
}

// Splits on "/" and drops empty pieces, so "/api/calendar/events/abc" and the same with a trailing
// slash both give four segments. Nothing is decoded here.
std::vector<std::string> segmentsOf(const std::string& path) {
    std::vector<std::string> out;
    std::size_t at = 0;
    // `at` may equal the size after a trailing slash; find then returns npos and the loop ends
    // without adding a piece.
    while (at <= path.size()) {
        const auto slash = path.find('/', at);
        const auto end = slash == std::string::npos ? path.size() : slash;
        if (end > at) out.push_back(path.substr(at, end - at));
        if (slash == std::string::npos) break;
        at = slash + 1;
    }
    return out;
}

// Writes the outcome of a routed call: a JSON body, or an empty answer.
void answer(LocalConnection& connection, int status, const std::optional<Json>& body) {
    if (body) return LocalResponse::sendJSON(connection, status, *body, true);
    SendOptions options;
    options.noStore = true;
    LocalResponse::send(connection, status, std::string(), options);
}

// `status` is used on success alone; an error brings its own code. With `withBody` false the
// service's value is dropped, as a 204 answer needs.
Service::Completion finishing(std::shared_ptr<LocalConnection> connection, int status,
                              bool withBody) {
    return [connection, status, withBody](Service::Result result) {
        if (result.error) {
            const auto [code, text] = GoogleCalendarHost::failure(result.error);
            return answer(*connection, code, Json{{"error", text}});
        }
        answer(*connection, status,
               withBody ? std::optional<Json>(std::move(result.value)) : std::nullopt);
    };
}

// A body that does not parse, or is not an object, becomes {}. It is not refused here, so the
// service is the one to judge missing fields.
Json objectOrEmpty(const std::string& body) {
    return json::parseObject(body).value_or(Json::object());
}

// Ids become path segments of Google's API as they are: "." or ".." would
// be read as a dot segment and name another resource (the calendar itself
// instead of one of its events).
bool dotSegment(std::string_view id) { return id == "." || id == ".."; }

// A calendarId that is absent or not a string counts as no dot segment and goes on to the service.
bool dotCalendarIn(const Json& event) {
    const Json* calendar = json::member(event, "calendarId");
    return calendar && calendar->is_string() && dotSegment(calendar->get_ref<const std::string&>());
}

}  // namespace

GoogleCalendarRoutes::GoogleCalendarRoutes(std::shared_ptr<google::GoogleCalendarService> service)
    : service_(std::move(service)) {}

void GoogleCalendarRoutes::route(std::shared_ptr<LocalConnection> connection,
                                 const LocalRequest& request, const std::string& path) {
    const std::string& method = request.method;
    const auto segments = segmentsOf(path);
    // The length is tested first, so indexing the segments is in bounds, and segments[3] may be
    // used in the PATCH and DELETE branches.
    const bool eventPath = segments.size() == 4 && segments[0] == "api" &&
                           segments[1] == "calendar" && segments[2] == "events";
    // Both helpers copy the shared pointer. The service may keep sendJson until its result is
    // ready, and the connection has to live that long.
    auto sendJson = [connection](Json value) { answer(*connection, 200, value); };
    auto invalidId = [connection] { answer(*connection, 400, Json{{"error", "invalid id"}}); };

    if (method == "GET" && path == "/api/calendar/status") return service_->status(sendJson);
    if (method == "POST" && path == "/api/calendar/connect") return service_->connect(sendJson);
    if (method == "POST" && path == "/api/calendar/cancel") return service_->cancel(sendJson);
    // The outcome flag is ignored: the client gets 204 either way.
    if (method == "POST" && path == "/api/calendar/disconnect")
        return service_->disconnect([connection](bool) { answer(*connection, 204, std::nullopt); });
    if (method == "PUT" && path == "/api/calendar/calendars") {
        // Unlike the event bodies, a malformed body is refused here, because treating it as empty
        // could pass for a wish to select nothing. An explicit empty array is accepted.
        const auto body = json::parse(request.body);
        const Json* selected =
            body && body->is_object() ? json::member(*body, "selected") : nullptr;
        std::vector<std::string> ids;
        bool usable = selected && selected->is_array();
        if (usable)
            for (const Json& id : *selected) {
                if (!id.is_string())
                    usable = false;
                else
                    ids.push_back(id.get<std::string>());
            }
        if (!usable) return answer(*connection, 400, Json{{"error", "selected required"}});
        // One dot id refuses the whole request, so the selection is never applied in part.
        if (std::any_of(ids.begin(), ids.end(), dotSegment)) return invalidId();
        return service_->setSelected(std::move(ids), finishing(connection, 200, true));
    }
    if (method == "GET" && path == "/api/calendar/events") {
        // Reads the query from request.path, the raw target; the `path` argument is used for
        // matching alone.
        const auto query = queryMap(request.path);
        const auto from = query.find("from"), to = query.find("to");
        // Just the presence of both names is checked. "from=" passes with an empty value, and the
        // service gets it as it is.
        if (from == query.end() || to == query.end())
            return answer(*connection, 400, Json{{"error", "from, to required"}});
        return service_->events(from->second, to->second, finishing(connection, 200, true));
    }
    if (method == "POST" && path == "/api/calendar/events") {
        Json event = objectOrEmpty(request.body);
        if (dotCalendarIn(event)) return invalidId();
        return service_->create(std::move(event), finishing(connection, 201, true));
    }
    if (method == "PATCH" && eventPath) {
        Json event = objectOrEmpty(request.body);
        // Both ids are checked, the one in the path and the one in the body.
        if (dotSegment(segments[3]) || dotCalendarIn(event)) return invalidId();
        return service_->patch(segments[3], std::move(event), finishing(connection, 200, true));
    }
    if (method == "DELETE" && eventPath) {
        const auto query = queryMap(request.path);
        std::optional<std::string> calendarId;
        // An empty calendarId is treated like a missing one, so the service receives either no
        // value or a non-empty id.
        if (auto found = query.find("calendarId"); found != query.end() && !found->second.empty())
            calendarId = found->second;
        if (dotSegment(segments[3]) || (calendarId && dotSegment(*calendarId))) return invalidId();
        return service_->remove(segments[3], calendarId, finishing(connection, 204, false));
    }
    // Also the answer for a known path with an unsupported method, since each branch above tests
    // the two together.
    LocalResponse::sendError(*connection, 404, "not found", true);
}

// Gives code outside the HTTP routes the same disconnect, with the outcome flag passed on to the
// caller.
void GoogleCalendarRoutes::disconnect(std::function<void(bool)> completion) {
    service_->disconnect(std::move(completion));
}

}  // namespace tovren
