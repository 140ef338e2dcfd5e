#pragma once
// What to do when an application comes to the front, and the count of its
// returns after being hidden.
#include <map>
#include <set>
#include <string>
#include <vector>

namespace tovren {

struct AppActivationDecision {
    enum class Kind { hideAndReturn, rest, ignore };

    Kind kind = Kind::ignore;
    std::string itemId;  // for hideAndReturn and rest

    static AppActivationDecision hideAndReturn(std::string itemId) {
        return {Kind::hideAndReturn, std::move(itemId)};
    }
    static AppActivationDecision rest(std::string itemId) {
        return {Kind::rest, std::move(itemId)};
    }
    static AppActivationDecision ignore() { return {Kind::ignore, {}}; }

    friend bool operator==(const AppActivationDecision&, const AppActivationDecision&) = default;
};

// Owned by the host's enforcer; counts re-activations of hidden apps.
class ActivationTracker final {
public:
    // The host hid the app.
    void didHide(const std::string& bundleID);
    // The app came back at monotonic second `at`. True when this is its third
    // return after a hide within 10 seconds. Returns without a hide before
    // them do not count.
    bool didReactivateAfterHide(const std::string& bundleID, double at);
    void reset(const std::string& bundleID);

    const std::map<std::string, std::vector<double>>& hiddenAt() const { return hiddenAt_; }
    const std::set<std::string>& awaitingReactivation() const { return awaitingReactivation_; }

private:
    std::map<std::string, std::vector<double>> hiddenAt_;
    std::set<std::string> awaitingReactivation_;
};

}  // namespace tovren
