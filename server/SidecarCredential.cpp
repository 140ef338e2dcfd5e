/*
 * Makes a fresh credential from random hex text on every call.
 */
#include "server/SidecarCredential.h"

#include "support/Crypto.h"

namespace tovren {

std::string SidecarCredential::make() { return randomHex(32); }

}  // namespace tovren
