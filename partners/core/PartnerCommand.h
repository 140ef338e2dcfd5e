#pragma once
// One page message of the partner bridge, checked: "v" is the number 1, "op"
// names an operation and the keys are exactly that operation's keys.
#include <string>
#include <variant>

#include "support/Json.h"

namespace tovren {

struct PartnerCommand {
    struct Set {
        std::string value;
    };
    struct Ready {
        std::string subscriber;
    };
    struct Next {
        std::string subscriber;
    };
    struct Ack {
        std::string subscriber;
        std::string id;
    };
    struct Unready {
        std::string subscriber;
    };
    struct Get {};
    struct Delete {};

    std::variant<Set, Ready, Next, Ack, Unready, Get, Delete> command;

    // The longest session text the page may store, in UTF-8 bytes.
    static constexpr std::size_t maxValueBytes = 16384;

    // Throws PartnerBridgeError(invalid) for anything but a well-formed message.
    static PartnerCommand parse(const Json& body);
};

}  // namespace tovren
