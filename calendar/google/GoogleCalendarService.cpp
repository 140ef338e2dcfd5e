/*
 * Keeps one Google account signed in and answers calendar and event requests for it. The public
 * methods each start a State coroutine on one serial queue and report through a completion, so
 * State needs no lock. Every co_await that waits lets other work run in between, so stored data
 * and the sign-in flow must be looked at again afterwards. connect() opens a listener and the
 * browser, and finish() turns the redirect into a stored account. Google Calendar requests then go
 * through api(), which gets its token from accessToken() and handles retries.
 */
#include "calendar/google/GoogleCalendarService.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <nlohmann/json.hpp>
#include <random>
#include <set>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "calendar/google/GoogleAccountStore.h"
#include "calendar/google/GoogleError.h"
#include "calendar/google/GoogleEventShape.h"
#include "calendar/google/GoogleLoopbackListener.h"
#include "calendar/google/GoogleMirror.h"
#include "calendar/google/GoogleOAuth.h"
#include "calendar/google/GooglePKCE.h"
#include "calendar/google/GoogleTransport.h"
#include "support/JsonFields.h"
#include "support/SystemTimeZone.h"
#include "support/Crypto.h"
#include "support/SerialQueue.h"
#include "support/ZonedCalendar.h"
#include "support/Url.h"

namespace tovren::google {
namespace {

using asio::awaitable;
using asio::use_awaitable;
using Calendar = GoogleCalendarService::Calendar;
using Path = std::vector<std::string>;
using Query = std::vector<std::pair<std::string, std::string>>;

// A token counts as expired one minute early, so that it does not run out while a request is on
// its way.
constexpr double refreshMarginMs = 60000;
constexpr auto requestTimeout = std::chrono::seconds(20);
constexpr auto cacheLifetime = std::chrono::seconds(300);
// Checked between pages, so it limits how many pages are fetched, while calendarsKept limits the
// result. Reading on past 25 lets a primary calendar on a later page still move to the front and
// survive the cut.
constexpr std::size_t calendarPageStop = 500;
constexpr std::size_t calendarsKept = 25;
// Counted per calendar and after each page, so a list can end somewhat above this number.
constexpr std::size_t eventsStop = 2000;

// Every connector object runs on this one serial queue. It is never
// destroyed, so a completion arriving after its object is gone never posts
// into a dead io_context.
SerialQueue& googleQueue() {
    static SerialQueue* queue = new SerialQueue("tovren.google");
    return *queue;
}

// What starts a callback-style operation: it is given the function to call
// with the result.
template <class T>
using Starter = std::function<void(std::function<void(T)>)>;

// Suspends the coroutine until the operation calls back; the coroutine
// resumes on the connector's queue, whatever thread answered. Callers pass a
// named starter: a temporary inside the co_await expression is destroyed
// twice by GCC 12.
template <class T>
awaitable<T> awaitCallback(const Starter<T>& start) {
    return asio::async_initiate<decltype(use_awaitable), void(T)>(
        [start](auto handler) {
            // std::function needs a copyable target and the coroutine's handler can only be moved,
            // hence the shared pointer. The operation must call back no more than once, because
            // the handler is used up by the first call.
            auto shared = std::make_shared<decltype(handler)>(std::move(handler));
            start([shared](T value) {
                asio::post(googleQueue().context(), [shared, value = std::move(value)]() mutable {
                    (*shared)(std::move(value));
                });
            });
        },
        use_awaitable);
}

// The same unit as GoogleAccount::expiry, milliseconds with fractions, so the two can be compared
// directly.
double millis(SystemTime t) {
    return std::chrono::duration<double, std::milli>(t.time_since_epoch()).count();
}

// A missing member counts as false, which is how Google's list leaves out flags that are not set.
bool flag(const Json& object, std::string_view key) {
    const Json* value = json::member(object, key);
    return value && json::asBool(*value) == true;
}

// The status matters only for the http kind: (http, 409) matches a 409 and no other status, while
// for invalidGrant the argument is ignored.
bool isGoogleError(const std::exception_ptr& error, GoogleError::Kind kind, int status = 0) {
    try {
        std::rethrow_exception(error);
    } catch (const GoogleError& e) {
        return e.kind() == kind && (kind != GoogleError::Kind::http || e.status() == status);
    } catch (...) {
        return false;
    }
}

// None means that Google gave no HTTP verdict, for example when offline or not connected. events()
// relies on this to tell a calendar's own refusal from a general failure.
std::optional<int> httpStatusOf(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const GoogleError& e) {
        if (e.kind() == GoogleError::Kind::http) return e.status();
    } catch (...) {
    }
    return std::nullopt;
}

bool isCancellation(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const GoogleTransportError& e) {
        return e.cancelled;
    } catch (...) {
        return false;
    }
}

// A calendar id or "primary".
std::string calendarIdOf(const Json* value) {
    // A value that is missing, empty or not a string falls back to the primary calendar instead of
    // failing.
    if (value && value->is_string() && !value->get_ref<const std::string&>().empty())
        return value->get<std::string>();
    return "primary";
}

}  // namespace

// These words are sent to the page as "state", so changing one changes the page's interface.
const char* GoogleCalendarService::name(Phase phase) {
    switch (phase) {
        case Phase::unavailable:
            return "unavailable";
        case Phase::disconnected:
            return "disconnected";
        case Phase::connecting:
            return "connecting";
        case Phase::connected:
            return "connected";
        case Phase::error:
            return "error";
    }
    return "error";
}

// Held by shared pointer so that a coroutine can keep it alive through its own copy. Work already
// under way can then finish after the service object is gone.
struct GoogleCalendarService::State : std::enable_shared_from_this<State> {
    // Empty when the run has no client configuration. It is set once in the constructor and not
    // changed later, so a check made before a co_await still holds after it.
    std::optional<GoogleOAuth> oauth;
    std::shared_ptr<GoogleAccountStore> store;
    std::shared_ptr<GoogleTransport> transport;
    Hooks hooks;

    struct Flow {
        // Marks one sign-in attempt. After a wait, finish() compares it with the current flow to
        // notice that the attempt was cancelled or replaced.
        std::string id;
        std::shared_ptr<GoogleRedirectListening> listener;
    };
    std::optional<Flow> flow;
    // Shows in the status only while there is neither a flow nor a stored account, as phase()
    // tests it last.
    std::optional<std::string> lastError;
    struct Cache {
        SystemTime at;
        std::vector<Calendar> items;
    };
    std::optional<Cache> calendarCache;
    // Set and cleared together with the flow. The token exchange must name the same redirect
    // address as the authorization request, so it is kept until the code arrives.
    std::optional<std::string> pendingRedirect;

    // ---- phase and status

    std::optional<GoogleAccount> readQuietly() {
        try {
            return store->read();
        } catch (...) {
            return std::nullopt;
        }
    }

    // The order decides: a running sign-in hides an account that is already stored, and a stored
    // account hides an old error.
    Phase phase() {
        if (!oauth) return Phase::unavailable;
        if (flow) return Phase::connecting;
        if (readQuietly()) return Phase::connected;
        if (lastError) return Phase::error;
        return Phase::disconnected;
    }

    awaitable<Json> status() {
        auto self = shared_from_this();
        const Phase current = phase();
        Json out = {{"configured", oauth.has_value()},
                    {"connected", current == Phase::connected},
                    {"native", true},
                    {"state", name(current)}};
        // phase() returns error only when lastError is set, so there is a value to read here.
        if (current == Phase::error) out["error"] = *lastError;
        if (current == Phase::connected) {
            if (auto account = readQuietly()) {
                out["email"] = account->email ? Json(*account->email) : Json(nullptr);
                std::vector<Calendar> list;
                std::exception_ptr failure;
                try {
                    list = co_await calendars();
                } catch (...) {
                    failure = std::current_exception();
                }
                // If Google cannot be asked, the last list is shown even when it is older than the
                // cache lifetime; without one, the list is empty. The status itself does not fail
                // because of the listing.
                if (failure) list = calendarCache ? calendarCache->items : std::vector<Calendar>{};
                const auto selected = selectedIds(*account, list);
                Json items = Json::array();
                for (const Calendar& calendar : list) {
                    Json item = {{"id", calendar.id},
                                 {"name", calendar.name},
                                 {"primary", calendar.primary},
                                 {"selected", std::find(selected.begin(), selected.end(),
                                                        calendar.id) != selected.end()}};
                    if (calendar.color) item["color"] = *calendar.color;
                    items.push_back(std::move(item));
                }
                out["calendars"] = std::move(items);
                co_return out;
            }
        }
        // Reached in each state but "connected", and also when the account can no longer be read
        // the second time.
        out["email"] = nullptr;
        co_return out;
    }

    // ---- sign-in

    awaitable<Json> connect() {
        auto self = shared_from_this();
        if (!oauth) co_return co_await status();
        // A new sign-in replaces one that is still waiting. Its listener is closed first, and a
        // late result is then turned away by its flow id.
        if (flow) {
            flow->listener->close();
            flow.reset();
        }
        // The verifier stays in this process and only its challenge goes into the URL. The state
        // goes both to the listener and into the URL, which ties the redirect to this attempt.
        const std::string verifier = GooglePKCE::randomURLSafe(48);
        const std::string state = GooglePKCE::randomURLSafe(32);
        auto listener = hooks.makeListener();
        const std::string flowId = makeUuid();
        std::string redirect;
        try {
            // The flow holds the listener and the listener holds this callback. A strong pointer
            // here would close the circle and keep the state alive.
            std::weak_ptr<State> weak = self;
            redirect = listener->start(
                state, std::chrono::seconds(signInTimeoutSeconds),
                [weak, flowId, verifier](GoogleRedirect outcome, std::function<void(bool)> reply) {
                    auto strong = weak.lock();
                    if (!strong) return reply(false);
                    // The listener may call from another thread, so the rest of the sign-in is
                    // moved to the connector's queue.
                    asio::co_spawn(googleQueue().context(),
                                   strong->finish(flowId, outcome, verifier, reply),
                                   asio::detached);
                });
        } catch (...) {
            redirect.clear();
        }
        // A listener that threw and one that returned no address end the same way, before any
        // browser is opened.
        if (redirect.empty()) {
            listener->close();
            lastError = "failed";
            co_return co_await status();
        }
        // Set before the browser opens and within one step on the queue, so finish() finds the
        // flow and the redirect in place when an answer comes in.
        flow = Flow{flowId, listener};
        pendingRedirect = redirect;
        lastError.reset();
        const std::string url =
            oauth->authorizationURL(redirect, state, GooglePKCE::challenge(verifier));
        if (hooks.openBrowser) hooks.openBrowser(url);
        co_return co_await status();
    }

    awaitable<void> finish(std::string flowId, GoogleRedirect outcome, std::string verifier,
                           std::function<void(bool)> reply) {
        auto self = shared_from_this();
        // An answer for an earlier attempt is refused without touching the current flow or its
        // error.
        if (!oauth || !flow || flow->id != flowId || !pendingRedirect) {
            reply(false);
            co_return;
        }
        if (outcome.kind == GoogleRedirect::Kind::denied ||
            outcome.kind == GoogleRedirect::Kind::timeout) {
            endFlow();
            lastError = outcome.kind == GoogleRedirect::Kind::denied ? "denied" : "timeout";
            reply(false);
            co_return;
        }
        // Copied before the wait, since endFlow() may clear pendingRedirect while the exchange is
        // out.
        const GoogleOAuth client = *oauth;
        const std::string redirect = *pendingRedirect;
        const Starter<GoogleAccountResult> exchange = [client, code = outcome.value, verifier,
                                                       redirect](auto done) {
            client.exchange(code, verifier, redirect, std::move(done));
        };
        GoogleAccountResult exchanged = co_await awaitCallback<GoogleAccountResult>(exchange);
        if (!exchanged.account) {
            // Only the attempt that is still current may end the flow and set the error. A newer
            // sign-in must not be stopped by the failure of an older one.
            if (flow && flow->id == flowId) {
                endFlow();
                lastError = "failed";
            }
            reply(false);
            co_return;
        }
        if (!flow || flow->id != flowId) {
            // Cancelled or replaced meanwhile: the fresh grant is not kept.
            co_await revoke(exchanged.account->refresh);
            reply(false);
            co_return;
        }
        try {
            store->write(*exchanged.account);
        } catch (...) {
            endFlow();
            lastError = "failed";
            reply(false);
            co_return;
        }
        // The tab hears of the success before the listener goes: a listener
        // that is gone answers a waiting tab "did not finish".
        reply(true);
        endFlow();
        lastError.reset();
        // The cached list may stem from the account used before.
        calendarCache.reset();
    }

    // May be called with no flow running; it then only clears what is already empty. It leaves
    // lastError alone, so callers set or clear that themselves.
    void endFlow() {
        if (flow) flow->listener->close();
        flow.reset();
        pendingRedirect.reset();
    }

    // Needs a configured client, which both callers check beforehand. The result is false when the
    // revocation did not succeed, and neither caller acts on it.
    awaitable<bool> revoke(const std::string& token) {
        const GoogleOAuth client = *oauth;
        const Starter<bool> start = [client, token](auto done) {
            client.revoke(token, std::move(done));
        };
        const bool revoked = co_await awaitCallback<bool>(start);
        co_return revoked;
    }

    // Ends only the sign-in attempt. An account stored earlier stays, so the status can go from
    // "connecting" back to "connected".
    awaitable<Json> cancel() {
        auto self = shared_from_this();
        endFlow();
        lastError.reset();
        co_return co_await status();
    }

    awaitable<bool> disconnect() {
        auto self = shared_from_this();
        endFlow();
        lastError.reset();
        calendarCache.reset();
        // Read before the deletion, because its token is still needed for the revocation
        // afterwards.
        const auto account = readQuietly();
        bool deleted = true;
        try {
            store->remove();
        } catch (...) {
            deleted = false;
        }
        // Google is told after the local record is gone, so being offline does not keep the
        // account here. The result speaks of the local deletion only. The access token is sent
        // when no refresh token is stored.
        if (oauth && account)
            co_await revoke(account->refresh.empty() ? account->access : account->refresh);
        co_return deleted;
    }

    // ---- tokens and requests

    void expire() {
        try {
            store->remove();
        } catch (...) {
        }
        calendarCache.reset();
        lastError = "expired";
    }

    // Returns a token that can be sent now, refreshing it when it is close to its end or when
    // force is set. It throws notConfigured or notConnected when there is nothing to work with,
    // and passes other refresh failures on as they are.
    awaitable<std::string> accessToken(bool force) {
        if (!oauth) throw GoogleError(GoogleError::Kind::notConfigured);
        const auto account = store->read();
        if (!account) throw GoogleError(GoogleError::Kind::notConnected);
        // With an expiry of 1,000,000 the stored token is used while the clock is below 940,000;
        // from 940,000 on it is refreshed.
        if (!force && millis(hooks.now()) < account->expiry - refreshMarginMs)
            co_return account->access;
        const GoogleOAuth client = *oauth;
        const Starter<GoogleAccountResult> refresh = [client, account = *account](auto done) {
            client.refresh(account, std::move(done));
        };
        GoogleAccountResult refreshed = co_await awaitCallback<GoogleAccountResult>(refresh);
        if (!refreshed.account) {
            // A refused grant cannot be repaired by trying again, so the account is dropped. Other
            // failures, such as being offline, leave it stored for the next call.
            if (isGoogleError(refreshed.error, GoogleError::Kind::invalidGrant)) {
                expire();
                throw GoogleError(GoogleError::Kind::notConnected);
            }
            std::rethrow_exception(refreshed.error);
        }
        // The record may have changed while the refresh was out (a new
        // selection, a deletion): keep its other fields, replace the tokens.
        auto current = readQuietly();
        // If the person disconnected while the refresh was out, writing the tokens now would bring
        // the account back.
        if (!current) throw GoogleError(GoogleError::Kind::notConnected);
        current->access = refreshed.account->access;
        current->refresh = refreshed.account->refresh;
        current->expiry = refreshed.account->expiry;
        current->scope = refreshed.account->scope;
        store->write(*current);
        co_return current->access;
    }

    // Turns the sleep hook into something a coroutine can wait for. The bool carries no meaning;
    // awaitCallback just needs a value to pass.
    awaitable<void> pause(std::int64_t ms) {
        auto sleep = hooks.sleep;
        const Starter<bool> start = [sleep, ms](auto done) { sleep(ms, [done] { done(true); }); };
        co_await awaitCallback<bool>(start);
    }

    // Sends one API request and returns its JSON object. Lost connections and answers that
    // GoogleMirror calls retryable are tried again after a pause, and a 401 gets one new token.
    // Everything else is thrown, HTTP refusals with their status.
    awaitable<Json> api(std::string method, std::vector<std::string> path,
                        std::vector<std::pair<std::string, std::string>> query,
                        std::optional<Json> body) {
        if (!oauth) throw GoogleError(GoogleError::Kind::notConfigured);
        std::string url = oauth->config().apiBase;
        // Each segment is encoded by itself, so an id stays within its segment: "primary@x"
        // becomes "primary%40x".
        for (const auto& segment : path) url += "/" + percentEncode(segment);
        // Only the values are encoded. The names are added as they stand, so they must be plain
        // words.
        for (std::size_t i = 0; i < query.size(); ++i)
            url += (i == 0 ? "?" : "&") + query[i].first + "=" + percentEncode(query[i].second);
        std::optional<std::string> bytes;
        if (body) {
            // Encoded once before the loop, so each attempt sends the same bytes. A body that
            // cannot be written as JSON fails here, before any token is fetched.
            bytes = json::compact(*body);
            if (!bytes) throw GoogleError(GoogleError::Kind::badInput);
        }
        std::string token = co_await accessToken(false);
        int attempt = 0;
        // Limits a call to one forced refresh. Without it, a token that Google keeps refusing
        // would make the loop run on.
        bool forced = false;
        while (true) {
            GoogleRequest request;
            request.method = method;
            request.url = url;
            request.timeout = requestTimeout;
            request.headers = {{"Authorization", "Bearer " + token}};
            if (bytes) {
                request.body = *bytes;
                request.headers.emplace_back("Content-Type", "application/json");
            }
            auto transport = this->transport;
            const Starter<GoogleTransportResult> send = [transport, request](auto done) {
                transport->send(request, std::move(done));
            };
            GoogleTransportResult result = co_await awaitCallback<GoogleTransportResult>(send);
            if (!result.response) {
                // A cancelled request was stopped on purpose and is not sent again.
                if (isCancellation(result.error)) std::rethrow_exception(result.error);
                const int retry = attempt + 1;
                if (retry > GoogleMirror::maxRetries) std::rethrow_exception(result.error);
                // The delay is used without a check, so retryDelayMs must return one for each
                // retry up to maxRetries when no status is given.
                co_await pause(*GoogleMirror::retryDelayMs(retry, std::nullopt, std::nullopt,
                                                           std::nullopt, hooks.random(),
                                                           millis(hooks.now())));
                attempt = retry;
                continue;
            }
            const GoogleResponse& response = *result.response;
            if (response.status == 401) {
                if (!forced) {
                    // The clock may say the token is good although Google has ended it, so the
                    // refresh is forced. It does not count as an attempt, and the later retries
                    // keep their full number.
                    token = co_await accessToken(true);
                    forced = true;
                    continue;
                }
                expire();
                throw GoogleError(GoogleError::Kind::notConnected);
            }
            if (response.status >= 200 && response.status <= 299) {
                // An empty body is normal for a deletion (204). A success whose body is not a JSON
                // object also gives an empty object, and the callers then find the fields they
                // need missing.
                if (response.body.empty()) co_return Json::object();
                co_return json::parseObject(response.body).value_or(Json::object());
            }
            const int retry = attempt + 1;
            // A 403 can mean a rate limit or a real refusal, and only the reason in the body tells
            // them apart.
            const auto reason =
                response.status == 403 ? GoogleMirror::errorReason(response.body) : std::nullopt;
            const auto wait = GoogleMirror::retryDelayMs(retry, response.status, reason,
                                                         response.header("retry-after"),
                                                         hooks.random(), millis(hooks.now()));
            // No delay means that another try is pointless or the retries are used up. The status
            // is kept because events() looks for 404 and create() and remove() for 409 and 410.
            if (!wait) throw GoogleError::http(response.status);
            co_await pause(*wait);
            attempt = retry;
        }
    }

    // ---- calendars

    awaitable<std::vector<Calendar>> calendars() {
        auto self = shared_from_this();
        // A list fetched at second 0 is served through second 299 and fetched anew from second
        // 300. A hit needs neither a token nor a request.
        if (calendarCache && hooks.now() < calendarCache->at + cacheLifetime)
            co_return calendarCache->items;
        std::vector<Calendar> list;
        std::optional<std::string> pageToken;
        while (true) {
            Query query;
            query.emplace_back("maxResults", "250");
            // Leaves out calendars that share only their free and busy times, as their events
            // could not be shown.
            query.emplace_back("minAccessRole", "reader");
            if (pageToken) query.emplace_back("pageToken", *pageToken);
            const std::string method = "GET";
            const Path path{"users", "me", "calendarList"};
            const Json answer = co_await api(method, path, query, std::nullopt);
            const Json* items = json::member(answer, "items");
            // One entry that is not an object discards the whole page's items, but the next page
            // is still followed.
            if (items && items->is_array() &&
                std::all_of(items->begin(), items->end(),
                            [](const Json& j) { return j.is_object(); })) {
                for (const Json& entry : *items) {
                    const auto id = json::stringMember(entry, "id");
                    if (!id || flag(entry, "deleted") || flag(entry, "hidden")) continue;
                    Calendar calendar;
                    calendar.id = *id;
                    // The person's own name for the calendar comes first, then the calendar's
                    // title, then its id, so the name is set even when Google sends neither.
                    calendar.name =
                        json::stringMember(entry, "summaryOverride")
                            .value_or(json::stringMember(entry, "summary").value_or(*id));
                    calendar.color = json::stringMember(entry, "backgroundColor");
                    calendar.primary = flag(entry, "primary");
                    calendar.googleSelected = flag(entry, "selected");
                    list.push_back(std::move(calendar));
                }
            }
            const auto next = json::stringMember(answer, "nextPageToken");
            if (!next || list.size() >= calendarPageStop) break;
            pageToken = next;
        }
        // Moves the primary calendar to the front and keeps Google's order otherwise. It must come
        // before the cut to 25, or a primary calendar in place 30 would be lost.
        std::stable_partition(list.begin(), list.end(),
                              [](const Calendar& c) { return c.primary; });
        if (list.size() > calendarsKept) list.resize(calendarsKept);
        calendarCache = Cache{hooks.now(), list};
        co_return list;
    }

    // A stored choice wins, in its own order, without ids that are no longer in the list. With no
    // choice yet, the primary calendar and those ticked in Google count. A choice of {"a","b"}
    // against a list with only "b" gives "b"; an empty choice gives nothing.
    static std::vector<std::string> selectedIds(const GoogleAccount& account,
                                                const std::vector<Calendar>& list) {
        std::vector<std::string> out;
        if (account.selected) {
            for (const auto& id : *account.selected)
                if (std::any_of(list.begin(), list.end(),
                                [&](const Calendar& c) { return c.id == id; }))
                    out.push_back(id);
            return out;
        }
        for (const Calendar& calendar : list)
            if (calendar.primary || calendar.googleSelected) out.push_back(calendar.id);
        return out;
    }

    awaitable<Json> setSelected(std::vector<std::string> ids) {
        auto self = shared_from_this();
        // Checked first so that a missing account is reported as such, even when the calendar list
        // could be served from the cache.
        if (!store->read()) throw GoogleError(GoogleError::Kind::notConnected);
        const auto list = co_await calendars();
        // Ids that are not in the list are dropped without an error. If none is left, the empty
        // selection is stored as "none chosen".
        std::vector<std::string> kept;
        for (const auto& id : ids)
            if (std::any_of(list.begin(), list.end(),
                            [&](const Calendar& c) { return c.id == id; }))
                kept.push_back(id);
        // Read again: the listing may have refreshed the tokens meanwhile,
        // and those must survive this write.
        auto current = store->read();
        if (!current) throw GoogleError(GoogleError::Kind::notConnected);
        current->selected = std::move(kept);
        store->write(*current);
        co_return co_await status();
    }

    // ---- events

    awaitable<Json> events(std::string from, std::string to) {
        auto self = shared_from_this();
        const auto timeMin = GoogleEventShape::utcMillis(from);
        const auto timeMax = timeMin ? GoogleEventShape::utcMillis(to) : std::nullopt;
        // The times are checked before the account, so bad input is reported as such even when
        // nobody is signed in.
        if (!timeMin || !timeMax) throw GoogleError(GoogleError::Kind::badInput);
        const auto account = store->read();
        if (!account) throw GoogleError(GoogleError::Kind::notConnected);
        const auto list = co_await calendars();
        const auto selectedList = selectedIds(*account, list);
        const std::set<std::string> selected(selectedList.begin(), selectedList.end());
        Json events = Json::array(), hidden = Json::array();
        bool truncated = false;
        std::set<std::string> seen;
        for (const Calendar& calendar : list) {
            // Calendars that are not selected are asked too, but only the ids of their events are
            // returned, as hiddenIds.
            const bool isSelected = selected.count(calendar.id) > 0;
            std::pair<std::vector<Json>, bool> page;
            std::exception_ptr failure;
            try {
                page = co_await calendarEvents(calendar.id, *timeMin, *timeMax);
            } catch (...) {
                failure = std::current_exception();
            }
            if (failure) {
                const auto status = httpStatusOf(failure);
                // Some refusals cost just this calendar and mark the answer as truncated. A 403 on
                // an unselected calendar is skipped, while on a selected one it fails the call; a
                // 404 is skipped for both. Failures without a status, such as being offline, end
                // the call in either case.
                if (status && (!isSelected || *status == 404)) {
                    truncated = true;
                    continue;
                }
                std::rethrow_exception(failure);
            }
            truncated = truncated || page.second;
            for (Json& event : page.first) {
                const auto id = json::stringMember(event, "id");
                if (!id) continue;
                // An event in several selected calendars is kept from the first of them, and the
                // primary calendar is asked first. The hidden ids are not compared with the shown
                // ones, so an id can appear in both lists.
                if (!isSelected) {
                    hidden.push_back(*id);
                } else if (seen.insert(*id).second) {
                    events.push_back(std::move(event));
                }
            }
        }
        co_return Json{{"events", events}, {"truncated", truncated}, {"hiddenIds", hidden}};
    }

    // Collects one calendar's events page by page. The bool tells whether further pages were left
    // unread.
    awaitable<std::pair<std::vector<Json>, bool>> calendarEvents(std::string calendarId,
                                                                 std::string timeMin,
                                                                 std::string timeMax) {
        std::vector<Json> events;
        std::optional<std::string> pageToken;
        while (true) {
            Query query;
            query.emplace_back("timeMin", timeMin);
            query.emplace_back("timeMax", timeMax);
            // Repeating events arrive as single occurrences. Google allows ordering by start time
            // only with this set.
            query.emplace_back("singleEvents", "true");
            query.emplace_back("orderBy", "startTime");
            query.emplace_back("maxResults", "250");
            query.emplace_back("timeZone", hooks.zone());
            if (pageToken) query.emplace_back("pageToken", *pageToken);
            const std::string method = "GET";
            const Path path{"calendars", calendarId, "events"};
            const Json answer = co_await api(method, path, query, std::nullopt);
            // As with the calendar list, one entry that is not an object drops the page's items.
            // An item that normalize() gives no event for is left out singly.
            const Json* items = json::member(answer, "items");
            if (items && items->is_array() &&
                std::all_of(items->begin(), items->end(),
                            [](const Json& j) { return j.is_object(); }))
                for (const Json& item : *items)
                    if (auto event = GoogleEventShape::normalize(item, calendarId))
                        events.push_back(std::move(*event));
            const auto next = json::stringMember(answer, "nextPageToken");
            if (!next) co_return std::make_pair(std::move(events), false);
            // Tested after the check for a next page, so a calendar that ends exactly at the limit
            // is not called truncated. With full pages of 250 usable events, reading stops after
            // the eighth.
            if (events.size() >= eventsStop) co_return std::make_pair(std::move(events), true);
            pageToken = next;
        }
    }

    awaitable<Json> create(Json event) {
        auto self = shared_from_this();
        auto body = GoogleEventShape::body(event, hooks.zone());
        if (!body) throw GoogleError(GoogleError::Kind::badInput);
        const std::string calendar = calendarIdOf(json::member(event, "calendarId"));
        std::optional<std::string> id;
        // With an id chosen by the page, a repeated creation meets the first one at Google instead
        // of making a double. An id that is not valid is ignored, and Google then picks one.
        if (GoogleMirror::validEventId(json::member(event, "id"))) {
            id = event["id"].get<std::string>();
            (*body)["id"] = *id;
        }
        Json answer;
        // co_await is not allowed inside a catch block, so the failure is kept and dealt with
        // below, where the second request can be awaited.
        std::exception_ptr failure;
        try {
            const std::string method = "POST";
            const Path path{"calendars", calendar, "events"};
            answer = co_await api(method, path, Query{}, *body);
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure) {
            // 409: an event with the page's id exists already (an earlier
            // attempt that got through); make it match instead.
            if (!id || !isGoogleError(failure, GoogleError::Kind::http, 409))
                std::rethrow_exception(failure);
            (*body)["status"] = "confirmed";
            // Because the body now also says "confirmed", an existing event with this id that was
            // cancelled becomes a live one again.
            const std::string method = "PATCH";
            const Path path{"calendars", calendar, "events", *id};
            answer = co_await api(method, path, Query{}, *body);
        }
        auto result = GoogleEventShape::normalize(answer, calendar);
        // The request itself succeeded, but without a usable event in the answer the page would
        // have nothing to show.
        if (!result) throw GoogleError(GoogleError::Kind::badAnswer);
        co_return *result;
    }

    // The event's calendarId says where the event is looked up; it does not move the event to
    // another calendar.
    awaitable<Json> patch(std::string id, Json event) {
        auto self = shared_from_this();
        auto body = GoogleEventShape::body(event, hooks.zone());
        if (!body) throw GoogleError(GoogleError::Kind::badInput);
        const std::string calendar = calendarIdOf(json::member(event, "calendarId"));
        const std::string method = "PATCH";
        const Path path{"calendars", calendar, "events", id};
        const Json answer = co_await api(method, path, Query{}, *body);
        auto result = GoogleEventShape::normalize(answer, calendar);
        if (!result) throw GoogleError(GoogleError::Kind::badAnswer);
        co_return *result;
    }

    awaitable<Json> remove(std::string id, std::optional<std::string> calendarId) {
        auto self = shared_from_this();
        // calendarIdOf() takes a pointer, so the value needs a variable that lives through the
        // call.
        const Json given = calendarId ? Json(*calendarId) : Json();
        const std::string calendar = calendarIdOf(calendarId ? &given : nullptr);
        std::exception_ptr failure;
        try {
            const std::string method = "DELETE";
            const Path path{"calendars", calendar, "events", id};
            co_await api(method, path, Query{}, std::nullopt);
        } catch (...) {
            failure = std::current_exception();
        }
        // 410: already gone, which is what was asked.
        if (failure && !isGoogleError(failure, GoogleError::Kind::http, 410))
            std::rethrow_exception(failure);
        // There is nothing to return, so success shows only in the absence of an error.
        co_return Json();
    }
};

GoogleCalendarService::GoogleCalendarService(std::optional<GoogleOAuthConfig> config,
                                             std::shared_ptr<GoogleAccountStore> store,
                                             std::shared_ptr<GoogleTransport> transport,
                                             Hooks hooks)
    : state_(std::make_shared<State>()) {
    // Hooks the caller left empty get working defaults, so the state can call these five without a
    // check. openBrowser gets none and is tested before use.
    if (!hooks.makeListener)
        hooks.makeListener = [] { return std::make_shared<GoogleLoopbackListener>(); };
    if (!hooks.now) hooks.now = [] { return systemNow(); };
    if (!hooks.zone) hooks.zone = [] { return systemTimeZoneName(); };
    if (!hooks.sleep)
        hooks.sleep = [](std::int64_t ms, std::function<void()> done) {
            // The timer is captured by its own handler, which keeps it alive until it fires. A
            // negative wait is raised to 0.
            auto timer = std::make_shared<asio::steady_timer>(googleQueue().context());
            timer->expires_after(std::chrono::milliseconds(std::max<std::int64_t>(0, ms)));
            timer->async_wait([timer, done = std::move(done)](const asio::error_code&) { done(); });
        };
    if (!hooks.random)
        hooks.random = [] {
            // One generator per thread, so calls from different threads do not share its state.
            thread_local std::mt19937_64 generator(std::random_device{}());
            return std::uniform_real_distribution<double>(0.0, 1.0)(generator);
        };
    state_->store = std::move(store);
    state_->transport = std::move(transport);
    // Uses the state's transport because the parameter has been moved from by now. The hooks are
    // moved last, since their clock is still copied here.
    if (config) state_->oauth.emplace(std::move(*config), state_->transport, hooks.now);
    state_->hooks = std::move(hooks);
}

GoogleCalendarService::~GoogleCalendarService() {
    // A sign-in still waiting must not keep its port open.
    googleQueue().async([state = state_] { state->endFlow(); });
}

// This completion has no place for an error, so after an exception it receives a null value. It is
// called on the connector's queue, so it should not block.
void GoogleCalendarService::status(JsonCompletion completion) {
    auto state = state_;
    asio::co_spawn(
        googleQueue().context(), [state]() { return state->status(); },
        [completion](std::exception_ptr, Json value) { completion(std::move(value)); });
}

void GoogleCalendarService::connect(JsonCompletion completion) {
    auto state = state_;
    asio::co_spawn(
        googleQueue().context(), [state]() { return state->connect(); },
        [completion](std::exception_ptr, Json value) { completion(std::move(value)); });
}

void GoogleCalendarService::cancel(JsonCompletion completion) {
    auto state = state_;
    asio::co_spawn(
        googleQueue().context(), [state]() { return state->cancel(); },
        [completion](std::exception_ptr, Json value) { completion(std::move(value)); });
}

// An exception counts as a failed disconnect, the same as a store that could not delete the
// account.
void GoogleCalendarService::disconnect(std::function<void(bool)> completion) {
    auto state = state_;
    asio::co_spawn(
        googleQueue().context(), [state]() { return state->disconnect(); },
        [completion](std::exception_ptr error, bool value) { completion(!error && value); });
}

// On failure the list is empty and the error is set, so the error has to be checked first: an
// account without calendars gives an empty list too.
void GoogleCalendarService::calendars(
    std::function<void(std::vector<Calendar>, std::exception_ptr)> completion) {
    auto state = state_;
    asio::co_spawn(
        googleQueue().context(), [state]() { return state->calendars(); },
        [completion](std::exception_ptr error, std::vector<Calendar> value) {
            completion(std::move(value), error);
        });
}

namespace {
// Shared by the calls that can fail. The value is meaningful only when the error is null.
auto toResult(GoogleCalendarService::Completion completion) {
    return [completion = std::move(completion)](std::exception_ptr error, Json value) {
        completion(GoogleCalendarService::Result{std::move(value), error});
    };
}
}  // namespace

void GoogleCalendarService::setSelected(std::vector<std::string> ids, Completion completion) {
    auto state = state_;
    // The arguments are copied into the lambda because the coroutine starts and runs after this
    // method may have returned.
    asio::co_spawn(
        googleQueue().context(), [state, ids]() { return state->setSelected(ids); },
        toResult(std::move(completion)));
}

void GoogleCalendarService::events(std::string from, std::string to, Completion completion) {
    auto state = state_;
    asio::co_spawn(
        googleQueue().context(), [state, from, to]() { return state->events(from, to); },
        toResult(std::move(completion)));
}

void GoogleCalendarService::create(Json event, Completion completion) {
    auto state = state_;
    asio::co_spawn(
        googleQueue().context(), [state, event]() { return state->create(event); },
        toResult(std::move(completion)));
}

void GoogleCalendarService::patch(std::string id, Json event, Completion completion) {
    auto state = state_;
    asio::co_spawn(
        googleQueue().context(), [state, id, event]() { return state->patch(id, event); },
        toResult(std::move(completion)));
}

// Without a calendarId the event is looked for in the primary calendar.
void GoogleCalendarService::remove(std::string id, std::optional<std::string> calendarId,
                                   Completion completion) {
    auto state = state_;
    asio::co_spawn(
        googleQueue().context(),
        [state, id, calendarId]() { return state->remove(id, calendarId); },
        toResult(std::move(completion)));
}

}  // namespace tovren::google
