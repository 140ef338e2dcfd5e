// Device location through a fake location manager that raises the three
// events (authorization changed, locations updated, failed) on demand.
#include <gtest/gtest.h>

#include "weather/desktop/DeviceLocation.h"
#include "support/SerialQueue.h"

namespace tovren {
namespace {

using namespace std::chrono_literals;

// What the test sees of the managers the provider made.
struct ManagerLog {
    // Undecided at first, so a permission request has to ask unless a test sets another status.
    SkyAuthorization status = SkyAuthorization::notDetermined;
    int asked = 0;
    int located = 0;
    int stopped = 0;
    // Set by the provider through the fake. Tests raise events through it, and null shows that the
    // provider has detached.
    SkyLocationManaging::Delegate* delegate = nullptr;
};

// Records calls and raises no event by itself. It writes to the fixture's log by reference, so the
// counts can still be read after the provider has dropped the manager.
class FakeManager final : public SkyLocationManaging {
public:
    explicit FakeManager(ManagerLog& log) : log_(log) {}
    void setDelegate(Delegate* delegate) override { log_.delegate = delegate; }
    SkyAuthorization authorizationStatus() override { return log_.status; }
    void requestWhenInUseAuthorization() override { ++log_.asked; }
    void requestLocation() override { ++log_.located; }
    void stopUpdatingLocation() override { ++log_.stopped; }

private:
    ManagerLog& log_;
};

// Runs the provider on a hand-driven queue, so each test decides when posted work happens and can
// check the state between two steps.
class DeviceLocation : public ::testing::Test {
protected:
    std::shared_ptr<DeviceLocationProvider> make(bool servicesEnabled = true) {
        DeviceLocationProvider::Platform platform;
        platform.makeManager = [this] { return std::make_unique<FakeManager>(log); };
        platform.servicesEnabled = [servicesEnabled] { return servicesEnabled; };
        return std::make_shared<DeviceLocationProvider>(platform, main);
    }

    std::optional<SkyAuthorization> answer;
    std::optional<SkyOutcome<SkyCoordinate>> fix;
    // Counts permission and fix answers together, to show that a request is answered once.
    int answers = 0;
    ManagerLog log;
    ManualQueue main;

    void authorize(LocationProviding& provider) {
        provider.requestAuthorization([this](SkyAuthorization a) {
            answer = a;
            ++answers;
        });
        // Runs the work the request posted, so the manager has been asked by the time this
        // returns.
        main.runUntilIdle();
    }
    SkyCancel locate(LocationProviding& provider) {
        auto cancel = provider.requestFix([this](SkyOutcome<SkyCoordinate> outcome) {
            fix = std::move(outcome);
            ++answers;
        });
        main.runUntilIdle();
        return cancel;
    }
    // Turns the fix into text so that one comparison covers values and errors. std::to_string
    // prints six decimals, so {3, 4} reads "3.000000,4.000000".
    std::string fixText() const {
        if (!fix) return "waiting";
        if (auto* c = std::get_if<SkyCoordinate>(&*fix)) {
            return std::to_string(c->lat) + "," + std::to_string(c->lon);
        }
        try {
            std::rethrow_exception(std::get<std::exception_ptr>(*fix));
        } catch (const SkyLocationFailure& f) {
            return f.kind() == SkyLocationFailure::Kind::denied ? "denied" : "unavailable";
        } catch (const SkyCancelled&) {
            return "cancelled";
        }
    }
};

TEST_F(DeviceLocation, StatusReportsTheServiceSwitchAndThePermission) {
    for (bool enabled : {true, false}) {
        auto provider = make(enabled);
        log.status = SkyAuthorization::denied;
        std::optional<SkyLocationStatus> status;
        provider->status([&](SkyLocationStatus s) { status = s; });
        // The switch is read on another thread, then the manager on main.
        while (!status) ASSERT_GT(main.runUntilIdleOrWait(5s), 0u);
        EXPECT_EQ(*status, (SkyLocationStatus{enabled, SkyAuthorization::denied}));
        // The service switch outranks the permission: with services off, a denied permission is
        // still reported as servicesOff.
        EXPECT_EQ(status->permission(),
                  enabled ? SkyPermission::denied : SkyPermission::servicesOff);
    }
}

TEST_F(DeviceLocation, ADecidedPermissionAnswersWithoutAsking) {
    auto provider = make();
    log.status = SkyAuthorization::denied;
    authorize(*provider);
    EXPECT_EQ(answer, SkyAuthorization::denied);
    EXPECT_EQ(log.asked, 0);
}

TEST_F(DeviceLocation, AskingWaitsForTheFirstDecidedStatus) {
    auto provider = make();
    authorize(*provider);
    EXPECT_EQ(log.asked, 1);
    log.delegate->authorizationChanged();  // still undecided: ignored
    EXPECT_FALSE(answer);
    log.status = SkyAuthorization::authorized;
    log.delegate->authorizationChanged();
    log.delegate->authorizationChanged();  // a second event finds nothing waiting
    // The queue is not run between the event and this check, so the answer has to arrive inside
    // the event call itself.
    EXPECT_EQ(answer, SkyAuthorization::authorized);
    EXPECT_EQ(answers, 1);
}

TEST_F(DeviceLocation, FixEvents) {
    struct Case {
        const char* what;
        std::function<void(SkyLocationManaging::Delegate&)> event;
        std::string result;
    };
    // Of several locations the last one is the fix, here {3, 4}. An empty update answers nothing
    // and leaves the request waiting.
    const Case cases[] = {
        {"three locations",
         [](auto& d) {
             d.locationsUpdated({{1, 1}, {2, 2}, {3, 4}});
         },
         "3.000000,4.000000"},
        {"no locations", [](auto& d) { d.locationsUpdated({}); }, "waiting"},
        {"refused", [](auto& d) { d.failed(true); }, "denied"},
        {"failed", [](auto& d) { d.failed(false); }, "unavailable"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The result is shared by the cases, so an earlier one would otherwise hide a request that
        // is still waiting.
        fix.reset();
        auto provider = make();
        SkyCancel cancel = locate(*provider);
        ASSERT_TRUE(log.delegate);
        c.event(*log.delegate);
        main.runUntilIdle();
        EXPECT_EQ(fixText(), c.result);
        // In the "no locations" case the request is still pending, so this ends it before its
        // provider is destroyed at the end of the pass.
        cancel();  // as the engine's deadline would; nothing when answered
        main.runUntilIdle();
    }
}

TEST_F(DeviceLocation, CancellingAPendingFixStopsTheManager) {
    auto provider = make();
    SkyCancel cancel = locate(*provider);
    // Kept from before the cancel, because the log's own pointer is expected to be null
    // afterwards.
    SkyLocationManaging::Delegate* delegate = log.delegate;
    ASSERT_TRUE(delegate);
    cancel();
    main.runUntilIdle();
    EXPECT_EQ(fixText(), "cancelled");
    EXPECT_EQ(log.stopped, 1);
    EXPECT_EQ(log.delegate, nullptr);
    // A cancelled fix still answers, and exactly once.
    EXPECT_EQ(answers, 1);
}

TEST_F(DeviceLocation, ACancelledAuthorizationRequestAnswersUndecided) {
    auto provider = make();
    // Called directly and not through authorize, which discards the cancel handle this test needs.
    SkyCancel cancel = provider->requestAuthorization([this](SkyAuthorization a) { answer = a; });
    main.runUntilIdle();
    cancel();
    main.runUntilIdle();
    // Cancelling has no error form here: the waiting callback receives notDetermined, the same
    // value as a permission nobody has decided.
    EXPECT_EQ(answer, SkyAuthorization::notDetermined);
}

}  // namespace
}  // namespace tovren
