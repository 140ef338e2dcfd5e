#pragma once
// The Google Calendar connector as the local server uses it. The server holds
// exactly one and hands it every request under "/api/calendar/" and
// "/auth/google".
#include <functional>
#include <memory>
#include <string>

#include "server/http/RoutePart.h"

namespace tovren {

class LocalConnection;
struct LocalRequest;

class GoogleCalendarGateway : public RoutePart {
public:
    virtual ~GoogleCalendarGateway() = default;

    // Answers the request exactly once, possibly later. `path` is the decoded
    // request path without its query.
    virtual void route(std::shared_ptr<LocalConnection> connection, const LocalRequest& request,
                       const std::string& path) = 0;
    // Ends any sign-in, forgets the account and asks Google to revoke its
    // token; `completion` receives whether that succeeded.
    virtual void disconnect(std::function<void(bool)> completion) = 0;

    // The service of a server built without a connector (the server's own
    // tests; the application always passes the real one from
    // GoogleCalendarHost): every route answers 404 {"error":"not found"}, and
    // with no account there is nothing to disconnect.
    static std::shared_ptr<GoogleCalendarGateway> makeDefault();
};

}  // namespace tovren
