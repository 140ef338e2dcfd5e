#pragma once
// The token store of test runs: memory only, nothing survives the process.
#include <map>
#include <mutex>

#include "health/HealthTokenStore.h"

namespace tovren {

class QAHealthTokenStore final : public HealthTokenStore {
public:
    std::optional<HealthTokens> read(const std::string& vendor) override;
    void write(const std::string& vendor, const HealthTokens& tokens) override;
    void remove(const std::string& vendor) override;

private:
    std::mutex lock_;
    std::map<std::string, HealthTokens> values_;
};

}  // namespace tovren
