/*
 * Answers location requests through callbacks, with a fresh manager and session for each
 * authorization or fix request. The provider posts the work to the main queue, where the session
 * asks its manager and stores the callback until an event, or a cancel, takes it out and calls it.
 * The answer then posts the release of the session, and cancelling goes through the same queue. So
 * sessions need no lock, provided their managers report on that queue too.
 */
#include "weather/desktop/DeviceLocation.h"

#include <thread>
#include <utility>

#include "support/Queue.h"

namespace tovren {

LocationSession::LocationSession(std::unique_ptr<SkyLocationManaging> manager)
    : manager_(std::move(manager)) {
    manager_->setDelegate(this);
}

// Detaches first, so that the manager cannot report to a session that is being destroyed.
LocationSession::~LocationSession() {
    if (manager_) manager_->setDelegate(nullptr);
}

// Answers at once when the session is cancelled or the permission is already decided, so `done`
// can run before this returns.
void LocationSession::requestAuthorization(std::function<void(SkyAuthorization)> done) {
    if (cancelled_) return done(SkyAuthorization::notDetermined);
    const SkyAuthorization status = manager_->authorizationStatus();
    if (status != SkyAuthorization::notDetermined) return done(status);
    // Stored before asking, because a manager may call authorizationChanged() from inside the
    // request, and that answer would find nothing to call.
    authContinuation_ = std::move(done);
    manager_->requestWhenInUseAuthorization();
}

void LocationSession::requestFix(std::function<void(SkyOutcome<SkyCoordinate>)> done) {
    if (cancelled_) return done(std::make_exception_ptr(SkyCancelled()));
    fixContinuation_ = std::move(done);
    manager_->requestLocation();
}

// The flag goes up first, so a request made from one of the callbacks below is answered as
// cancelled instead of starting again.
void LocationSession::cancel() {
    cancelled_ = true;
    manager_->stopUpdatingLocation();
    if (auto auth = std::exchange(authContinuation_, nullptr))
        auth(SkyAuthorization::notDetermined);
    if (auto fix = std::exchange(fixContinuation_, nullptr)) {
        fix(std::make_exception_ptr(SkyCancelled()));
    }
    manager_->setDelegate(nullptr);
}

void LocationSession::authorizationChanged() {
    const SkyAuthorization status = manager_->authorizationStatus();
    // The first report after a delegate is set is the undecided status.
    if (status == SkyAuthorization::notDetermined) return;
    if (auto auth = std::exchange(authContinuation_, nullptr)) auth(status);
}

// An empty list leaves the request waiting; otherwise the last entry is the answer.
void LocationSession::locationsUpdated(const std::vector<SkyCoordinate>& locations) {
    if (locations.empty()) return;
    if (auto fix = std::exchange(fixContinuation_, nullptr)) fix(locations.back());
}

void LocationSession::failed(bool denied) {
    const auto kind =
        denied ? SkyLocationFailure::Kind::denied : SkyLocationFailure::Kind::unavailable;
    // Only a waiting fix is answered; a failure after the answer or after cancel() finds the field
    // empty and does nothing.
    if (auto fix = std::exchange(fixContinuation_, nullptr)) {
        fix(std::make_exception_ptr(SkyLocationFailure(kind)));
    }
}

DeviceLocationProvider::DeviceLocationProvider(Platform platform, Queue& main)
    : platform_(std::move(platform)), main_(main) {}

// Hops to a thread for the service check and back to the main queue for the manager, with `self`
// keeping the provider alive in between. A platform without `servicesEnabled` counts as disabled.
void DeviceLocationProvider::status(std::function<void(SkyLocationStatus)> done) {
    auto self = shared_from_this();
    // The service check may block on the system bus: off the main queue.
    std::thread([self, done = std::move(done)] {
        const bool enabled = self->platform_.servicesEnabled && self->platform_.servicesEnabled();
        self->main_.async([self, done, enabled] {
            const auto manager = self->platform_.makeManager();
            done({enabled, manager->authorizationStatus()});
        });
    }).detach();
}

void DeviceLocationProvider::release(std::shared_ptr<std::shared_ptr<LocationSession>> session) {
    // Never inside the manager's own event: the session and its manager go
    // on a later turn of the main queue.
    main_.async([session] { session->reset(); });
}

SkyCancel DeviceLocationProvider::requestAuthorization(std::function<void(SkyAuthorization)> done) {
    auto self = shared_from_this();
    // A shared slot, filled later on the main queue, lets the cancel function and the answer refer
    // to a session that does not exist yet. The waiting callback holds the slot, and the slot
    // holds the session, which keeps it alive until it has answered.
    auto session = std::make_shared<std::shared_ptr<LocationSession>>();
    main_.async([self, session, done = std::move(done)]() mutable {
        *session = std::make_shared<LocationSession>(self->platform_.makeManager());
        // The session lives until it has answered.
        (*session)->requestAuthorization([self, session, done](SkyAuthorization answer) {
            done(answer);
            self->release(session);
        });
    });
    return [self, session] {
        // Posted after the creation above, so it finds the session in place; once the session is
        // released the slot is empty and cancelling does nothing.
        self->main_.async([session] {
            if (*session) (*session)->cancel();
        });
    };
}

SkyCancel DeviceLocationProvider::requestFix(std::function<void(SkyOutcome<SkyCoordinate>)> done) {
    auto self = shared_from_this();
    auto session = std::make_shared<std::shared_ptr<LocationSession>>();
    main_.async([self, session, done = std::move(done)]() mutable {
        *session = std::make_shared<LocationSession>(self->platform_.makeManager());
        (*session)->requestFix([self, session, done](SkyOutcome<SkyCoordinate> outcome) {
            done(outcome);
            self->release(session);
        });
    });
    return [self, session] {
        self->main_.async([session] {
            if (*session) (*session)->cancel();
        });
    };
}

}  // namespace tovren
