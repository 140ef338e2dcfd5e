/*
 * Gives parts that don't override wipe() an empty JSON array.
 */
#include "server/http/RoutePart.h"

#include <nlohmann/json.hpp>

namespace tovren {

nlohmann::json RoutePart::wipe() { return nlohmann::json::array(); }

}  // namespace tovren
