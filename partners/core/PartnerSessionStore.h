#pragma once
// Where the page's partner sign-in session string is kept: one optional
// text. Every operation may fail with PartnerBridgeError(unavailable).
#include <optional>
#include <string>

namespace tovren {

class PartnerSessionStore {
public:
    virtual ~PartnerSessionStore() = default;
    // The stored text, nullopt when nothing is stored.
    virtual std::optional<std::string> get() = 0;
    // Stores the text, replacing what was stored.
    virtual void set(const std::string& value) = 0;
    // Removes the text; removing nothing succeeds.
    virtual void remove() = 0;
};

}  // namespace tovren
