#pragma once
// The page's way into the calendar engine, and the engine's owner.
//
// Messages arrive on the main thread, are checked (sender, shape) and run one
// at a time on the calendar queue; each gets exactly one reply, on the main
// thread. A success reply whose page navigated away meanwhile becomes
// "invalid". Outside changes of the calendar store reach the page as pokes,
// debounced on the calendar queue; long write batches continue every 2 s.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "calendar/engine/CalendarAdapter.h"
#include "calendar/engine/CalendarEngine.h"
#include "calendar/engine/CalendarFileStore.h"
#include "support/Json.h"
#include "support/Queue.h"

namespace tovren {

class Clock;

class CalendarBridge : public std::enable_shared_from_this<CalendarBridge> {
public:
    using AdapterFactory = std::function<std::shared_ptr<CalendarAdapter>()>;
    // Exactly one of the two is given: a result (JSON, null allowed) or an
    // error text.
    using Reply = std::function<void(std::optional<Json> result, std::optional<std::string> error)>;

    struct Setup {
        AdapterFactory adapterFactory;
        std::shared_ptr<CalendarFileStore> fileStore;
        std::string hardwareUuid;
        std::string allowedOrigin;
        std::string calendarTitle;
        // The main thread's queue and the bridge's own serial queue.
        Queue* mainQueue = nullptr;
        std::shared_ptr<Queue> calendarQueue;
        // Wall clock of the poke timetable and the engine's environment.
        const Clock* clock = nullptr;
        CalendarEnvironment environment;
    };

    // Makes the bridge and queues the engine's creation as the calendar
    // queue's first work.
    static std::shared_ptr<CalendarBridge> make(Setup setup);

    // Main thread. `senderOrigin` is scheme "://" host ":" port of the
    // sending frame.
    void receive(const Json& message, bool mainFrame, const std::string& senderOrigin, Reply reply);
    // Main thread: the web view starts a new navigation.
    void navigationStarted();
    // Main thread: what the web view shows now, and how to call the page's
    // poke hook with a number.
    void attachPage(std::function<std::optional<std::string>()> currentUrl,
                    std::function<void(std::int64_t)> callPoke);

    // The calendar store changed outside (any thread).
    void storeChanged();
    // Wake, activation or a time-zone change (any thread).
    void refresh();
    // Calendar queue.
    void scheduleNextBatch();

    std::int64_t pokeNumber() const { return pokeNumber_; }

private:
    class Host;
    explicit CalendarBridge(Setup setup);
    void createEngine();
    void scheduleChangePoke();
    void poke();
    bool pageOnAllowedOrigin() const;

    Setup setup_;
    // Calendar queue only.
    std::unique_ptr<CalendarEngine> engine_;
    std::shared_ptr<CalendarAdapter> adapter_;
    std::optional<SystemTime> firstChangeAt_;
    std::shared_ptr<CancelHandle> scheduledPoke_;
    std::shared_ptr<CancelHandle> scheduledBatch_;
    // Main thread only.
    std::int64_t documentGeneration_ = 0;
    std::int64_t pokeNumber_ = 0;
    std::function<std::optional<std::string>()> currentUrl_;
    std::function<void(std::int64_t)> callPoke_;
};

}  // namespace tovren
