/*
 * Supplies the calendar part for a server without a connector: a stateless object that refuses
 * each request at once and reports disconnecting as done.
 */
#include "server/GoogleCalendarGateway.h"

#include "server/http/LocalResponse.h"
#include "server/http/LocalConnection.h"

namespace tovren {
namespace {

class UnconnectedGoogleCalendar final : public GoogleCalendarGateway {
public:
    void route(std::shared_ptr<LocalConnection> connection, const LocalRequest&,
               const std::string&) override {
        LocalResponse::sendError(*connection, 404, "not found");
    }
    void disconnect(std::function<void(bool)> completion) override {
        // An empty completion is skipped, since calling one would throw.
        if (completion) completion(true);
    }
};

}  // namespace

std::shared_ptr<GoogleCalendarGateway> GoogleCalendarGateway::makeDefault() {
    return std::make_shared<UnconnectedGoogleCalendar>();
}

}  // namespace tovren
