#pragma once
// The person's reservation of a task for a desktop agent app: while current
// (a day at most) no automated run starts and no other app opens the task;
// a reservation id that has been closed is never reserved again.
#include <cstdint>

#include "workspace/WorkspaceOperation.h"

namespace tovren {

class OpenReservations : public WorkspaceOperation {
public:
    using WorkspaceOperation::WorkspaceOperation;

    // A reservation is current while it is at most this old (a day less a
    // millisecond): it holds off launches and other apps, and the page's
    // writes keep it.
    static constexpr std::int64_t lifeMillis = 86'399'999;

    // Both answer the task as stored.
    Json reserve(const std::string& id, const std::string& taskId, const Json& body);
    Json release(const std::string& id, const std::string& taskId, const Json& body);
};

}  // namespace tovren
