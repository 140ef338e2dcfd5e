#pragma once
// The server's side of the health vendors: the page's /api/health-data/
// routes (forwarded to the health sidecar or run as native sign-in, cancel
// and disconnect), the sidecar's vendor-data fetch, the signed calls to the
// sidecar and its readiness poll. Every message to and from the sidecar
// carries a proof made from the sidecar token. Runs on the server's queue.
#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "server/ServerSettings.h"
#include "server/http/RoutePart.h"
#include "settings/LaunchFlags.h"

namespace tovren {

class CancelHandle;
class ConnectionHub;
class HealthNative;
class HealthSidecarProcess;
class HealthSidecarProof;
class HttpClient;
class LocalConnection;
class SerialQueue;
struct LocalRequest;

class HealthRoutes : public RoutePart {
public:
    // `queue` and `hub` are the server's; the page's secret and the sidecar
    // token are the server's own.
    HealthRoutes(SerialQueue& queue, std::shared_ptr<ConnectionHub> hub,
                 const ServerSettings& settings, std::string pageSecret,
                 const std::string& sidecarToken);
    ~HealthRoutes();

    HealthRoutes(const HealthRoutes&) = delete;
    HealthRoutes& operator=(const HealthRoutes&) = delete;

    // Once the server owns its port: relays the native service's changes to
    // the sidecar and starts the sidecar when this run wants it.
    void start();
    // The page's /api/health-data/ routes. Only the copy that owns the port
    // answers them.
    void route(const std::shared_ptr<LocalConnection>& connection, const LocalRequest& request,
               bool ownsListener);
    // The sidecar's POST /native/health/fetch, taken before the server's own
    // host guard: it checks host, origin and proof itself.
    void nativeFetch(const std::shared_ptr<LocalConnection>& connection,
                     const LocalRequest& request, bool ownsListener);
    // At quit: the poll, the native service and the sidecar stop.
    void stop();
    // Sidecar calls still out complete now (as failures) and answer nothing.
    void stopCalls();

private:
    void nativeOperation(const std::shared_ptr<LocalConnection>& connection,
                         const LocalRequest& request, const std::string& action,
                         const std::string& vendor);
    void call(const std::string& method, const std::string& path, std::string body,
              std::function<void(int, std::string)> completion);
    void awaitSidecar();
    void pollSidecar();
    // The page's answer: a ready status gains the sign-in fields.
    void answer(LocalConnection& connection, int status, std::string body) const;

    SerialQueue& queue_;
    std::shared_ptr<ConnectionHub> hub_;
    LaunchFlags flags_;
    unsigned short port_;
    unsigned short healthPort_;
    HealthSidecarSettings sidecar_;
    std::string pageSecret_;
    std::unique_ptr<HealthNative> native_;
    std::unique_ptr<HealthSidecarProof> proof_;
    std::unique_ptr<HealthSidecarProcess> child_;
    // The readiness poll of the sidecar (queue only).
    std::shared_ptr<CancelHandle> startup_;
    int polls_ = 0;
    // A ready answer arrived in this poll: firings still out when it came may
    // answer ready too, and presence goes out once.
    bool ready_ = false;
    // Cleared when the server goes: completions of sidecar calls still out
    // then answer nothing.
    struct Life {
        std::atomic<bool> alive{true};
    };
    std::shared_ptr<Life> life_;
    std::unique_ptr<HttpClient> http_;
};

}  // namespace tovren
