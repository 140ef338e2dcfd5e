#pragma once
// A request sent from another account: a forked child switches to `uid` (and
// the same group id), connects to 127.0.0.1:port, sends `bytes` and reads
// until the other side closes. Switching needs root; tests that use it skip
// otherwise (runAsAnotherUserPossible).
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace tovren::testkit {

// An unprivileged account for the other side: "nobody".
constexpr uid_t otherUid = 65534;

// True when this process may switch a child to another uid.
bool runAsAnotherUserPossible();

// Everything that came back before the close (empty when the connection was
// closed without an answer), or nothing when the child could not switch user
// or connect. Waits at most 30 s for the close.
std::optional<std::string> requestAsUser(uid_t uid, unsigned short port, std::string_view bytes);

}  // namespace tovren::testkit
