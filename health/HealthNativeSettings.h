#pragma once
// What the native health service is built with. The local server fills it at
// start-up; tests fill it with their fakes.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tovren {

class Clock;
class Queue;
class HealthTokenStore;

struct HealthNativeSettings {
    // The auth service's base address (the bundle's "TovrenHealthAuthURL");
    // only an https address is used.
    std::optional<std::string> authURL;
    // The auth service's public client key, sent as "apikey" and as the
    // bearer of every auth-service call; empty sends neither. It comes from
    // the build (healthAuthServiceKey()) and is never logged.
    std::string authServiceKey;
    // Test runs only: loopback bases of the fake auth service and the fake
    // vendor APIs. Anything that is not a loopback host, or that carries a
    // user or password, is ignored.
    std::optional<std::string> authBaseForTests;
    std::optional<std::string> vendorBaseForTests;
    // An install identifier that is never stored. Without one, an isolated
    // run makes a fresh one and a normal run keeps one in the keychain.
    std::optional<std::string> installIdentifierForTests;
    // A test run ("--qa-isolated"): tokens in memory.
    bool isolated = false;
    // A test run with the health routes open ("--qa-health" too), and the
    // browser it opens the vendors' sign-in in ("chrome"; any other value:
    // none; empty or unset: the system's default, as in every other run).
    bool qaHealth = false;
    std::optional<std::string> qaAuthBrowser;
    // The vendors that may sign in (see HealthNative::signInVendorIDs).
    std::vector<std::string> signInVendors{"whoop", "oura"};
    // Where tokens live; null picks the in-memory store when isolated and
    // the keychain otherwise.
    std::shared_ptr<HealthTokenStore> store;

    // The vendors' public API hosts.
    std::string whoopApiHost = "api.prod.whoop.com";
    std::string ouraApiHost = "api.ouraring.com";

    // Each outbound request's own limit; the caller gives up one second
    // later whatever the transfer does.
    std::chrono::milliseconds requestTimeout{20000};
    // How long a sign-in waits for the browser's redirect.
    std::chrono::milliseconds signInTimeout{600000};
    // How long the redirect listener waits for a request's bytes.
    std::chrono::milliseconds listenerReadTimeout{5000};

    // Wall time; null means the system clock.
    Clock* clock = nullptr;
    // The main queue, where the browser is opened and the window raised;
    // null runs those steps on the calling thread.
    Queue* mainQueue = nullptr;
    // Opens the vendor's authorization page; null opens it with the
    // browser HealthNative::openAuthorizationURL chooses.
    std::function<void(const std::string& url)> openAuthorization;
    // Brings the application's window to the front after a sign-in.
    std::function<void()> activateApplication;
    // Test hook told about every wipe of transient token copies.
    std::function<void(const std::string& label, bool allZero)> onSecretWipe;
};

// The auth service's public client key this build was configured with
// (CMake cache variable TOVREN_HEALTH_AUTH_KEY); empty by default.
const std::string& healthAuthServiceKey();

}  // namespace tovren
