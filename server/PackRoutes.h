#pragma once
// The local server's side of the sound-pack engine: the audio paths under
// "/audio/produced/" (listings, build files and pieces) and the JSON API
// under "/api/packs". Works with no engine too, answering as a copy without
// sound packs. Server queue only.
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "server/http/RoutePart.h"

namespace tovren {

class ConnectionHub;
class LocalConnection;
class PackStream;
struct LocalRequest;

class PackRoutes : public RoutePart {
public:
    struct Context {
        std::filesystem::path root;  // the web application folder
        std::string pageSecret;
        unsigned short port = 0;
        // Whether this copy holds the listening port; asked per request.
        std::function<bool()> ownsListener;
        std::shared_ptr<ConnectionHub> hub;
    };

    PackRoutes(std::shared_ptr<PackStream> engine, Context context);

    PackStream* engine() const { return engine_.get(); }

    // A GET or HEAD of an audio path the engine answers (possibly later):
    // true. False when the static files must answer instead.
    bool servePack(const std::shared_ptr<LocalConnection>& connection, std::string_view method,
                   const std::string& path);
    // Every request to "/api/packs" and beneath; always answers.
    void routePacks(const std::shared_ptr<LocalConnection>& connection, const LocalRequest& request,
                    const std::string& path);

private:
    bool pageMayChange(const LocalRequest& request) const;

    std::shared_ptr<PackStream> engine_;
    Context context_;
};

}  // namespace tovren
