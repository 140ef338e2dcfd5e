#pragma once
// A tovren:// link that the desktop opens while Tovren runs starts a new
// process with the link as its argument. That process hands the link to the
// running copy that owns the local server and ends, instead of starting a
// second application. The owning copy is found on the session bus under an
// application id derived from its port, and takes the links through the
// standard GApplication "Open" call.
#include <string>
#include <string_view>
#include <vector>

namespace tovren::LinkForwarding {

// The arguments that are URLs of the tovren scheme, in order (the program
// path is skipped).
std::vector<std::string> openedLinks(const std::vector<std::string>& arguments);

// The session-bus application id of the copy that owns the local server on
// `port`: the bundle identifier itself for the default port, so the desktop
// entry and the windows keep the application's id, else the identifier
// followed by ".port" and the port (test runs and development builds each
// get their own).
std::string applicationId(std::string_view bundleIdentifier, unsigned short port);

// GApplication's object path for an application id.
std::string objectPath(std::string_view applicationId);

// Hands `links` to the running copy registered as `applicationId`. False when
// no session bus is reachable, nothing owns that id, or it did not answer.
bool forward(const std::string& applicationId, const std::vector<std::string>& links);

// Asks the running copy registered as `applicationId` to bring its window
// back, as a start without links does. False as for forward().
bool activate(const std::string& applicationId);

}  // namespace tovren::LinkForwarding
