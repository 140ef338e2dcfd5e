#pragma once
// The local routes of the page's Google Calendar API, in front of the
// connector's service: one table of method and path, one service call per
// matched request, the answer written when the call ends.
#include <memory>
#include <string>

#include "server/GoogleCalendarGateway.h"

namespace tovren {

namespace google {
class GoogleCalendarService;
}

class GoogleCalendarRoutes final : public GoogleCalendarGateway {
public:
    explicit GoogleCalendarRoutes(std::shared_ptr<google::GoogleCalendarService> service);

    void route(std::shared_ptr<LocalConnection> connection, const LocalRequest& request,
               const std::string& path) override;
    void disconnect(std::function<void(bool)> completion) override;

private:
    std::shared_ptr<google::GoogleCalendarService> service_;
};

}  // namespace tovren
