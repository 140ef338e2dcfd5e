#pragma once
// One message of the blocker page bridge, parsed strictly: the envelope
// {"v": 1, "op": ...} with exactly the operation's keys, booleans that are
// never numbers, integers that are integral and below 1e12 in magnitude, and
// texts limited in UTF-16 code units. A message parses completely or not at
// all; every failure is the one error Invalid (or the session's own
// BlockerError), which the bridge answers as "invalid".
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "blocker/core/BlockList.h"
#include "blocker/core/BlockerTimeFormat.h"
#include "blocker/core/SessionSnapshot.h"
#include "blocker/core/SupportedBrowser.h"

namespace tovren {

struct BridgeCommand {
    struct Invalid : std::runtime_error {
        Invalid() : std::runtime_error("invalid blocker message") {}
    };

    struct SetTimeFormat {
        BlockerTimeFormat format;
    };
    struct SetList {
        bool on = false;
        std::vector<BlockItem> items;
        std::optional<std::vector<BlockWindow>> windows;
        std::int64_t expectRev = 0;
    };
    struct SetOpenAtLogin {
        bool on = false;
    };
    struct RequestPermission {
        SupportedBrowser browser;
    };
    struct Sync {
        SessionSnapshot session;
    };
    struct Arm {
        std::string sessionId;
        std::string token;
    };
    struct Release {
        std::string sessionId;
    };
    struct ClearPendingExit {
        std::string sessionId;
    };
    struct GetState {};
    struct ScanApps {};
    struct GetList {};
    struct OpenLoginItems {};

    using Value =
        std::variant<SetTimeFormat, SetList, SetOpenAtLogin, RequestPermission, Sync, Arm, Release,
                     ClearPendingExit, GetState, ScanApps, GetList, OpenLoginItems>;
    Value value;

    // Throws Invalid, or BlockerError(invalid) from the session's validation.
    static BridgeCommand parse(const nlohmann::json& body);

    // The field readers. `value` is null when the key is missing.
    static double number(const nlohmann::json* value);
    static std::int64_t integer(const nlohmann::json* value);
    static std::string string(const nlohmann::json* value, std::size_t maxUnits);
    static bool boolean(const nlohmann::json* value);
    // An internet date-time (with or without a fraction of a second) of at
    // most 40 units, as a blocker instant.
    static double date(const nlohmann::json* value);
};

}  // namespace tovren
