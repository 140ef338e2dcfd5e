#pragma once
// Transient byte copies of one token pair, zeroed as soon as the step that
// made them (a refresh, a revocation) is over, on every way out. The holder
// is a scope guard: destroying it wipes.
#include <functional>
#include <string>
#include <vector>

namespace tovren {

class HealthWipeableTokens {
public:
    // Told the step's label and whether every byte of both copies reads zero
    // after the wipe; a test hook, absent in the application.
    using WipeHook = std::function<void(const std::string& label, bool allZero)>;

    HealthWipeableTokens(const std::string& access, const std::string& refresh, std::string label,
                         WipeHook onWipe);
    ~HealthWipeableTokens();
    HealthWipeableTokens(const HealthWipeableTokens&) = delete;
    HealthWipeableTokens& operator=(const HealthWipeableTokens&) = delete;

    // The access token as text (for the one request that needs it).
    std::string accessText() const;
    // Zeroes both copies once; later calls do nothing.
    void wipe();
    bool wiped() const { return wiped_; }

private:
    std::vector<unsigned char> access_;
    std::vector<unsigned char> refresh_;
    bool wiped_ = false;
    std::string label_;
    WipeHook onWipe_;
};

}  // namespace tovren
