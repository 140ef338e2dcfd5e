#pragma once
// Device location behind the engine's LocationProviding: a location manager
// seam (the system's manager or a fake one in tests), the one-request
// session that turns the manager's three events (authorization changed,
// locations updated, failed) into exactly one answer per request, and the
// provider that makes a manager and a session for each request on the main
// queue.
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "weather/core/SkyLocation.h"

namespace tovren {

class Queue;

// The operations of a location manager that a session uses. Its events go
// to the delegate, on the main queue.
class SkyLocationManaging {
public:
    class Delegate {
    public:
        virtual ~Delegate() = default;
        virtual void authorizationChanged() = 0;
        virtual void locationsUpdated(const std::vector<SkyCoordinate>& locations) = 0;
        // `denied`: the service refused this application.
        virtual void failed(bool denied) = 0;
    };
    virtual ~SkyLocationManaging() = default;
    virtual void setDelegate(Delegate* delegate) = 0;
    virtual SkyAuthorization authorizationStatus() = 0;
    virtual void requestWhenInUseAuthorization() = 0;
    virtual void requestLocation() = 0;
    virtual void stopUpdatingLocation() = 0;
};

// One request on one manager, on the main queue. Each waiting answer is
// taken out of its field before it is used, so an event racing with
// cancel() resolves the request exactly once.
class LocationSession final : public SkyLocationManaging::Delegate {
public:
    explicit LocationSession(std::unique_ptr<SkyLocationManaging> manager);
    ~LocationSession() override;

    void requestAuthorization(std::function<void(SkyAuthorization)> done);
    void requestFix(std::function<void(SkyOutcome<SkyCoordinate>)> done);
    void cancel();

    void authorizationChanged() override;
    void locationsUpdated(const std::vector<SkyCoordinate>& locations) override;
    void failed(bool denied) override;

private:
    std::unique_ptr<SkyLocationManaging> manager_;
    bool cancelled_ = false;
    std::function<void(SkyAuthorization)> authContinuation_;
    std::function<void(SkyOutcome<SkyCoordinate>)> fixContinuation_;
};

class DeviceLocationProvider final : public LocationProviding,
                                     public std::enable_shared_from_this<DeviceLocationProvider> {
public:
    struct Platform {
        // Runs on the main queue.
        std::function<std::unique_ptr<SkyLocationManaging>()> makeManager;
        // Whether the system's location service is there at all; may block,
        // runs off the main queue.
        std::function<bool()> servicesEnabled;
    };
    DeviceLocationProvider(Platform platform, Queue& main);

    void status(std::function<void(SkyLocationStatus)> done) override;
    SkyCancel requestAuthorization(std::function<void(SkyAuthorization)> done) override;
    SkyCancel requestFix(std::function<void(SkyOutcome<SkyCoordinate>)> done) override;

private:
    void release(std::shared_ptr<std::shared_ptr<LocationSession>> session);
    Platform platform_;
    Queue& main_;
};

}  // namespace tovren
