#pragma once
// The forecast source of test runs without a network.
#include "weather/core/WeatherProviding.h"

namespace tovren {

// The provider of test runs without a network: every fetch fails offline.
class QAOfflineWeatherProvider final : public WeatherProviding {
public:
    Cancel fetch(const SkyPlace&, SystemTime, const std::string&,
                 const std::optional<SkyStoredAttribution>&, Done done) override {
        done(std::make_exception_ptr(
            SkyWeatherProviderError(SkyWeatherProviderError::Kind::offline)));
        return {};
    }
    using WeatherProviding::fetch;
};

}  // namespace tovren
