#pragma once
// The sound-pack engine as the local server uses it. The server holds at most
// one; without one, the audio paths fall to the static files.
#include <memory>
#include <string>
#include <string_view>

namespace tovren {

class LocalConnection;
struct LocalRequest;

class PackStream {
public:
    virtual ~PackStream() = default;

    // Starts the engine; called once, only by the copy that owns the port.
    virtual void start() = 0;
    // Stops all work and deletes the pack folder; true when it is gone.
    virtual bool wipe() = 0;
    // Takes a GET or HEAD of an audio path that the engine recognises and
    // answers it itself (possibly later): true. Otherwise false at once.
    virtual bool servePack(std::shared_ptr<LocalConnection> connection, std::string_view method,
                           const std::string& path) = 0;
    // Answers every request to "/api/packs" and beneath it.
    virtual void routePacks(std::shared_ptr<LocalConnection> connection,
                            const LocalRequest& request, const std::string& path) = 0;
};

}  // namespace tovren
