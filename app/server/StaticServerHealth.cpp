// The server's side of the health vendors. The native health service and its
// sidecar arrive with the health integration; until then every health route
// answers that health is unavailable, and the sidecar is never launched.
#include "app/server/LocalResponse.h"
#include "app/health/HealthNative.h"
#include "app/server/HealthSidecarProcess.h"
#include "app/server/LocalConnection.h"
#include "app/server/StaticServer.h"
#include "support/SerialQueue.h"

namespace tovren {

void StaticServer::handleHealth(const std::shared_ptr<LocalConnection>& connection,
                                const LocalRequest&, const std::string&) {
    LocalResponse::sendError(*connection, 503, "health unavailable");
}

void StaticServer::nativeHealthFetch(const std::shared_ptr<LocalConnection>& connection,
                                     const LocalRequest&) {
    LocalResponse::sendError(*connection, 503, "health unavailable");
}

void StaticServer::healthCall(const std::string&, const std::string&, std::string,
                              std::function<void(int, std::string)> completion) {
    if (completion) completion(503, R"({"error":"health unavailable"})");
}

void StaticServer::awaitHealthSidecar() {}

void StaticServer::stopHealth() {
    healthNative_->stop();
    healthChild_->terminate();
}

}  // namespace tovren
