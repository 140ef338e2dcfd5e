#pragma once
// The one-way page bridge "tovrenExternal": the page asks to open a message
// in the web mail application, or the mail tool's project page, in the
// default browser. Only this copy's own server on the installed port serves it, and
// only the addresses MailExternalURL allows open.
#include <functional>
#include <string>

#include "guards/PageMessage.h"
#include "support/LocalPorts.h"
#include "support/ServerOwnership.h"

namespace tovren {

class MailExternalHandler final : public PageMessageHandler {
public:
    using Opener = std::function<void(const std::string& url)>;

    // `ownership` and `port` are read for every message.
    MailExternalHandler(std::function<ServerOwnership()> ownership,
                        std::function<unsigned short()> port, Opener open);
    void receive(const PageMessage& message, PageReplyCallback reply) override;

private:
    std::function<ServerOwnership()> ownership_;
    std::function<unsigned short()> port_;
    Opener open_;
};

}  // namespace tovren
