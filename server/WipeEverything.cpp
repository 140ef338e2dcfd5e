/*
 * Erases in stages and answers the page once with the results. run asks the daemon through
 * AgentLink::wipeDaemon, or skips that stage; the outcome is posted on the hub to finish, which
 * erases the local parts, the packs and then Google, and answerWipe sends the list that has grown
 * along the way. A link that is gone, a stopped hub or a post it refuses closes the connection
 * without an answer.
 */
#include "server/WipeEverything.h"

#include <nlohmann/json.hpp>

#include "server/http/AgentLink.h"
#include "server/GoogleCalendarGateway.h"
#include "server/http/LocalResponse.h"
#include "server/http/LocalConnection.h"
#include "server/http/RouteParts.h"
#include "packs/core/stream/PackStream.h"
#include "server/http/TcpConnection.h"

namespace tovren {
namespace {

// A 200 needs the daemon's confirmation and a true ok on every item; a missing ok counts as a
// failure. One failed item, say google-calendar, makes the status 500, yet the list still shows
// what was erased.
void answerWipe(LocalConnection& connection, const Json& items, bool daemonConfirmed) {
    bool allOk = daemonConfirmed;
    for (const Json& item : items) allOk = allOk && json::asBool(item.value("ok", Json())) == true;
    LocalResponse::sendJSON(connection, allOk ? 200 : 500, Json{{"ok", allOk}, {"items", items}},
                            true);
}

}  // namespace

WipeEverything::WipeEverything(std::shared_ptr<ConnectionHub> hub, LaunchFlags flags,
                               AgentLink& agent, RouteParts& parts, PackStream* packs,
                               GoogleCalendarGateway& google)
    : hub_(std::move(hub)),
      flags_(flags),
      agent_(agent),
      parts_(parts),
      packs_(packs),
      google_(google) {}

void WipeEverything::run(const std::shared_ptr<LocalConnection>& connection, std::string body) {
    // A test run without its own daemon has no daemon data to erase.
    const bool askDaemon = !(flags_.isolated && !flags_.agentd);
    auto hub = hub_;
    // Both paths, with and without the daemon, continue here. The hub is captured by its own
    // shared pointer, so the posted step can ask whether it has stopped before it touches this.
    auto resume = [this, hub, connection](Json items, bool confirmed) {
        const bool posted =
            hub->post([this, hub, connection, items = std::move(items), confirmed]() mutable {
                if (hub->stopped()) return connection->cancel();
                finish(connection, std::move(items), confirmed);
            });
        if (!posted) connection->cancel();
    };
    if (!askDaemon) return resume(Json::array(), true);
    agent_.wipeDaemon(std::move(body),
                      [connection, resume](Json items, bool confirmed, bool linkGone) {
                          if (linkGone) return connection->cancel();
                          resume(std::move(items), confirmed);
                      });
}

void WipeEverything::finish(const std::shared_ptr<LocalConnection>& connection, Json items,
                            bool daemonConfirmed) {
    // Nothing local is erased unless the daemon confirmed its own erasure.
    if (!daemonConfirmed) return answerWipe(*connection, items, false);
    // From here on a failed erasure is only recorded as an item; the later ones still run.
    for (Json& item : parts_.wipe()) items.push_back(std::move(item));
    if (packs_) items.push_back(Json{{"item", "music-packs"}, {"ok", packs_->wipe()}});
    auto hub = hub_;
    google_.disconnect([hub, connection, items = std::move(items)](bool disconnected) mutable {
        const bool posted =
            hub->post([hub, connection, items = std::move(items), disconnected]() mutable {
                if (hub->stopped()) return connection->cancel();
                items.push_back(Json{{"item", "google-calendar"}, {"ok", disconnected}});
                answerWipe(*connection, items, true);
            });
        if (!posted) connection->cancel();
    });
}

}  // namespace tovren
