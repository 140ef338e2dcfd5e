#pragma once
// The partner session in the Secret Service (libsecret): one item with the
// attributes service = the store's service name and account =
// "supabase.auth.session", in the default collection; the secret is the
// session text's UTF-8 bytes. Nothing is kept in memory: every call goes to
// the Secret Service, synchronously. Every failure, and a stored secret that
// is not UTF-8, is PartnerBridgeError(unavailable); nothing is retried.
#include <optional>
#include <string>

#include "partners/core/PartnerSessionStore.h"

namespace tovren {

class KeychainPartnerSessionStore final : public PartnerSessionStore {
public:
    static constexpr const char* defaultService = "com.quelvarion.TovrenWeb.partners.auth";
    static constexpr const char* developmentService = "com.quelvarion.TovrenWeb.dev.partners.auth";
    static constexpr const char* testService = "com.quelvarion.TovrenWeb.qa.partners.auth";
    static constexpr const char* account = "supabase.auth.session";

    explicit KeychainPartnerSessionStore(std::string service = defaultService);

    std::optional<std::string> get() override;
    // Storing again with the same attributes replaces the item's secret.
    void set(const std::string& value) override;
    void remove() override;

    const std::string& service() const { return service_; }

private:
    std::string service_;
};

}  // namespace tovren
