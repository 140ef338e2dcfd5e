/*
 * Keeps a generation number, a blocked mark and a serial queue for each vendor, so that slow work
 * can find out whether it has been overtaken. A caller takes a number from invalidate, queues its
 * work with run, and passes the number to check before acting. Where the test and the action must
 * not be separated, both go inside withLock.
 */
#include "health/HealthVendorOperations.h"

#include "health/HealthNativeError.h"
#include "support/SerialQueue.h"

namespace tovren {

HealthVendorOperations::HealthVendorOperations() {
    generations_ = {{"whoop", 0}, {"oura", 0}};
    queues_["whoop"] = std::make_unique<SerialQueue>("health.whoop");
    queues_["oura"] = std::make_unique<SerialQueue>("health.oura");
}

// The queues finish the work already queued before they stop.
HealthVendorOperations::~HealthVendorOperations() = default;

std::int64_t HealthVendorOperations::generation(const std::string& vendor) {
    std::lock_guard guard(lock_);
    auto it = generations_.find(vendor);
    return it == generations_.end() ? 0 : it->second;
}

std::int64_t HealthVendorOperations::invalidate(const std::string& vendor, bool block) {
    std::lock_guard guard(lock_);
    // From 4 this returns 5, and holders of 4 are stale from then on. The block is set under the
    // same lock, so the two are seen together.
    std::int64_t next = ++generations_[vendor];
    if (block) blocked_.insert(vendor);
    return next;
}

// An unknown vendor is stale whatever the number. With allowBlocked, only the generation decides.
void HealthVendorOperations::check(const std::string& vendor, std::int64_t gen, bool allowBlocked) {
    std::lock_guard guard(lock_);
    auto it = generations_.find(vendor);
    bool current = it != generations_.end() && it->second == gen;
    if (!current || (!allowBlocked && blocked_.count(vendor)))
        throw HealthNativeError(HealthNativeError::Code::stale);
}

void HealthVendorOperations::run(const std::string& vendor, std::function<void()> work) {
    // Read without the lock, since the queues are set up in the constructor and not changed
    // afterwards.
    auto it = queues_.find(vendor);
    if (it == queues_.end()) return;
    it->second->async(std::move(work));
}

void HealthVendorOperations::withLock(const std::function<void(Locked&)>& step) {
    std::lock_guard guard(lock_);
    Locked view(*this);
    step(view);
}

// The view's methods take no lock themselves; they rely on withLock holding it, so the view must
// not be kept beyond the step.
std::int64_t HealthVendorOperations::Locked::generation(const std::string& vendor) const {
    auto it = owner_.generations_.find(vendor);
    return it == owner_.generations_.end() ? 0 : it->second;
}

bool HealthVendorOperations::Locked::blocked(const std::string& vendor) const {
    return owner_.blocked_.count(vendor) != 0;
}

void HealthVendorOperations::Locked::unblock(const std::string& vendor) {
    owner_.blocked_.erase(vendor);
}

void HealthVendorOperations::Locked::raise(const std::string& vendor) {
    ++owner_.generations_[vendor];
}

}  // namespace tovren
