#pragma once
// Per-vendor bookkeeping that keeps overlapping health work from stepping on
// itself: a generation per vendor that sign-in, cancel, disconnect, a refused
// token and stopping raise; the set of vendors whose tokens background work
// must not write back ("blocked"); and one serial work queue per vendor.
// Long-running work captures the generation it started under and re-checks it
// with check() before each step that changes stored state or answers anyone.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

namespace tovren {

class SerialQueue;

class HealthVendorOperations {
public:
    HealthVendorOperations();
    ~HealthVendorOperations();

    // The vendor's generation; 0 for an id without one.
    std::int64_t generation(const std::string& vendor);
    // Raises the vendor's generation by one, blocks it when asked, and
    // answers the new generation. Nothing here lifts a block.
    std::int64_t invalidate(const std::string& vendor, bool block);
    // Throws HealthNativeError(stale) unless the vendor's generation is `gen`
    // and, unless `allowBlocked`, the vendor is not blocked.
    void check(const std::string& vendor, std::int64_t gen, bool allowBlocked);
    // Queues `work` on the vendor's serial queue ("health.whoop",
    // "health.oura"); an unknown vendor's work is dropped.
    void run(const std::string& vendor, std::function<void()> work);

    // The bookkeeping as seen under the lock, for the few steps that test a
    // generation and change the token store as one step.
    class Locked {
    public:
        std::int64_t generation(const std::string& vendor) const;
        bool blocked(const std::string& vendor) const;
        void unblock(const std::string& vendor);
        void raise(const std::string& vendor);

    private:
        friend class HealthVendorOperations;
        explicit Locked(HealthVendorOperations& owner) : owner_(owner) {}
        HealthVendorOperations& owner_;
    };
    // Runs `step` holding the lock. The step may call the token store and
    // nothing else that can wait.
    void withLock(const std::function<void(Locked&)>& step);

private:
    std::mutex lock_;
    std::map<std::string, std::int64_t> generations_;
    std::set<std::string> blocked_;
    std::map<std::string, std::unique_ptr<SerialQueue>> queues_;
};

}  // namespace tovren
