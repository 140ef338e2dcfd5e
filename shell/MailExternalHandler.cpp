/*
 * Checks a page's request to open an external address and passes it to MailExternalURL::open with
 * the opener. A message that fails a check is dropped without a reply.
 */
#include "shell/MailExternalHandler.h"

#include <nlohmann/json.hpp>

#include "guards/MailExternalURL.h"

namespace tovren {

MailExternalHandler::MailExternalHandler(std::function<ServerOwnership()> ownership,
                                         std::function<unsigned short()> port, Opener open)
    : ownership_(std::move(ownership)), port_(std::move(port)), open_(std::move(open)) {}

void MailExternalHandler::receive(const PageMessage& message, PageReplyCallback) {
    if (!ownership_ || ownership_() != ServerOwnership::own || !port_ ||
        port_() != installedServerPort)
        return;
    const Json& body = message.body;
    if (!body.is_object()) return;
    // One non-string value rejects the whole message, which is why the url can be read as a string
    // below without a type test.
    for (const auto& [key, value] : body.items()) {
        if (!value.is_string()) return;
    }
    const Json* op = json::member(body, "op");
    if (!op || *op != "openExternal") return;
    const Json* url = json::member(body, "url");
    // A missing url is passed on as nullopt.
    MailExternalURL::open(url ? std::optional<std::string>(url->get<std::string>()) : std::nullopt,
                          open_);
}

}  // namespace tovren
