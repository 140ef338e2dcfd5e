#pragma once
// GoogleTransport over the shared libcurl client: redirects are never
// followed (a 3xx comes back as it is), answers above a body cap fail as a
// bad answer, and a network that cannot be reached, a broken connection or a
// time-out fail as `offline`. No cookies or caches are kept between requests.
#include <cstddef>
#include <memory>

#include "calendar/google/GoogleTransport.h"

namespace tovren {
class HttpClient;
}

namespace tovren::google {

class CurlGoogleTransport final : public GoogleTransport {
public:
    static constexpr std::size_t maxBodyBytes = 8 * 1024 * 1024;

    CurlGoogleTransport();
    ~CurlGoogleTransport() override;
    void send(GoogleRequest request,
              std::function<void(GoogleTransportResult)> completion) override;

private:
    std::unique_ptr<HttpClient> client_;
};

}  // namespace tovren::google
