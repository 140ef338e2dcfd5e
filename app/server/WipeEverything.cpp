// Wipe everything: the agent daemon erases its data first; only once it has
// confirmed are the workspace files, the sound-pack store and the Google
// connection erased. The answer lists one result per erased item.
#include "app/server/AgentLink.h"
#include "app/server/GoogleCalendarService.h"
#include "app/server/LocalResponse.h"
#include "app/server/LocalConnection.h"
#include "packs/stream/PackStream.h"
#include "app/server/StaticServer.h"
#include "app/server/TcpConnection.h"
#include "app/server/WorkspaceRoutes.h"
#include "app/workspace/LocalWorkspaceStore.h"

namespace tovren {
namespace {

void answerWipe(LocalConnection& connection, const Json& items, bool daemonConfirmed) {
    bool allOk = daemonConfirmed;
    for (const Json& item : items) allOk = allOk && json::asBool(item.value("ok", Json())) == true;
    LocalResponse::sendJSON(connection, allOk ? 200 : 500, Json{{"ok", allOk}, {"items", items}},
                            true);
}

}  // namespace

void StaticServer::wipeEverything(const std::shared_ptr<LocalConnection>& connection,
                                  std::string body) {
    // A test run without its own daemon has no daemon data to erase.
    const bool askDaemon = !(settings_.app.flags.isolated && !settings_.app.flags.agentd);
    auto hub = hub_;
    auto resume = [this, hub, connection](Json items, bool confirmed) {
        const bool posted =
            hub->post([this, hub, connection, items = std::move(items), confirmed]() mutable {
                if (hub->stopped()) return connection->cancel();
                finishWipe(connection, std::move(items), confirmed);
            });
        if (!posted) connection->cancel();
    };
    if (!askDaemon) return resume(Json::array(), true);
    agentLink_->wipeDaemon(std::move(body),
                           [connection, resume](Json items, bool confirmed, bool linkGone) {
                               if (linkGone) return connection->cancel();
                               resume(std::move(items), confirmed);
                           });
}

void StaticServer::finishWipe(const std::shared_ptr<LocalConnection>& connection, Json items,
                              bool daemonConfirmed) {
    // Nothing local is erased unless the daemon confirmed its own erasure.
    if (!daemonConfirmed) return answerWipe(*connection, items, false);
    for (Json& item : workspace_->store().wipe()) items.push_back(std::move(item));
    if (packs_) items.push_back(Json{{"item", "music-packs"}, {"ok", packs_->wipe()}});
    auto hub = hub_;
    google_->disconnect([hub, connection, items = std::move(items)](bool disconnected) mutable {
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
