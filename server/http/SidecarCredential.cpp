/*
 * Makes a random token of the length SidecarChallenges::proof demands.
 */
#include "server/http/SidecarCredential.h"

#include "support/Crypto.h"

namespace tovren {

std::string SidecarCredential::make() { return randomHex(32); }

}  // namespace tovren
