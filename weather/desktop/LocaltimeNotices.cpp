/*
 * Calls the subscribers when the directory entry of a link changes. The constructor picks inotify
 * or periodic comparison and starts one thread, which loops in run() or poll() until the
 * destructor signals an eventfd and joins it. Subscribers are kept in a state shared with that
 * thread, and notices run on the thread, not on the subscriber's own.
 */
#include "weather/desktop/LocaltimeNotices.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include "support/Log.h"

namespace tovren {

// The mutex guards `subscribers` and `next`. The other fields are set before the thread starts;
// after that `seen` belongs to the thread.
struct LocaltimeNotices::State {
    std::mutex mutex;
    std::map<int, std::function<void()>> subscribers;
    int next = 0;
    int inotify = -1;
    int stop = -1;
    std::filesystem::path link;
    std::string name;
    std::chrono::milliseconds pollPeriod{};
    FileStamp seen;
    std::thread thread;

    // Copies the callbacks under the lock and calls them outside it, so a notice may subscribe or
    // drop a subscription without deadlock. A callback already copied can still run just after its
    // subscription is dropped.
    void notify() {
        std::vector<std::function<void()>> notices;
        {
            std::lock_guard lock(mutex);
            for (const auto& [id, notice] : subscribers) notices.push_back(notice);
        }
        for (const auto& notice : notices) notice();
    }

    // Without inotify: the link is looked at every period, against what it
    // was when watching began.
    void poll() {
        pollfd stopped{stop, POLLIN, 0};
        for (;;) {
            // The wait doubles as the timer: a time-out means look at the link, a readable eventfd
            // means stop, and an error such as an interrupted call means wait again.
            const int ready = ::poll(&stopped, 1, static_cast<int>(pollPeriod.count()));
            if (ready > 0) return;
            if (ready < 0) continue;
            FileStamp now = readFileStamp(link);
            if (now == seen) continue;
            seen = std::move(now);
            notify();
        }
    }

    void run() {
        // The kernel writes event records into this buffer, which must be aligned for the casts
        // below.
        alignas(inotify_event) char buffer[4096];
        pollfd fds[2] = {{inotify, POLLIN, 0}, {stop, POLLIN, 0}};
        for (;;) {
            if (::poll(fds, 2, -1) < 0) continue;
            // Checked before reading, so a stop wins over pending changes.
            if (fds[1].revents) return;
            const ssize_t n = ::read(inotify, buffer, sizeof buffer);
            if (n <= 0) continue;
            bool changed = false;
            // Records vary in length, as the name is padded with zeros and `len` includes the
            // padding. For "localtime" the name takes 16 bytes after a 16-byte header, so the step
            // is 32. Several matching records in one read give a single notice.
            for (ssize_t at = 0; at < n;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                if (event->len > 0 && name == event->name) changed = true;
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
            if (changed) notify();
        }
    }
};

LocaltimeNotices::LocaltimeNotices(std::filesystem::path link)
    : LocaltimeNotices(std::move(link), Options{}) {}

LocaltimeNotices::LocaltimeNotices(std::filesystem::path link, Options options)
    : state_(std::make_shared<State>()) {
    state_->link = link;
    state_->name = link.filename().string();
    state_->pollPeriod = options.pollPeriod;
    state_->stop = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    // Without the eventfd a thread could not be told to stop, so none is started; subscribing
    // still works but brings no notices.
    if (state_->stop < 0) {
        logLine(std::string("time-zone changes are not noticed: eventfd: ") + std::strerror(errno));
        return;
    }
    std::string why;
    if (!options.poll) {
        state_->inotify = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
        // A bare file name has an empty parent path and is watched through the current folder.
        const auto folder =
            link.parent_path().empty() ? std::filesystem::path(".") : link.parent_path();
        if (state_->inotify < 0) {
            why = std::string("inotify_init1: ") + std::strerror(errno);
        } else if (::inotify_add_watch(state_->inotify, folder.c_str(),
                                       IN_CREATE | IN_MOVED_TO | IN_CLOSE_WRITE | IN_DELETE |
                                           IN_ATTRIB) < 0) {
            why = std::string("inotify_add_watch: ") + std::strerror(errno);
            ::close(state_->inotify);
            state_->inotify = -1;
        }
        if (state_->inotify < 0) {
            // Rounded up, so a period of 1500 ms is logged as 2 s.
            logLine("time-zone changes through " + link.string() + " are looked for every " +
                    std::to_string(std::chrono::ceil<std::chrono::seconds>(options.pollPeriod)
                                       .count()) +
                    " s: " + why);
        }
    }
    // Taken before the thread starts, so a change made right after construction differs from it
    // and is noticed.
    if (state_->inotify < 0) state_->seen = readFileStamp(link);
    state_->thread = std::thread([state = state_] {
        if (state->inotify >= 0)
            state->run();
        else
            state->poll();
    });
}

// Nothing reads the eventfd, so it stays readable and the thread sees the stop even if it is busy
// with a notice. The join waits for that notice, so this must not run on the watching thread
// itself. The descriptors are closed only once the thread has finished with them.
LocaltimeNotices::~LocaltimeNotices() {
    if (state_->thread.joinable()) {
        const std::uint64_t one = 1;
        [[maybe_unused]] auto written = ::write(state_->stop, &one, sizeof one);
        state_->thread.join();
    }
    if (state_->inotify >= 0) ::close(state_->inotify);
    if (state_->stop >= 0) ::close(state_->stop);
}

std::shared_ptr<void> LocaltimeNotices::subscribe(std::function<void()> notice) {
    std::lock_guard lock(state_->mutex);
    const int id = state_->next++;
    state_->subscribers[id] = std::move(notice);
    std::weak_ptr<State> weak = state_;
    // A shared_ptr runs its deleter even for a null pointer, so dropping the last copy of this
    // token unsubscribes. The weak reference lets a token outlive the notices object. The token's
    // get() is null, so it must not be tested as a pointer.
    return std::shared_ptr<void>(nullptr, [weak, id](void*) {
        if (auto state = weak.lock()) {
            std::lock_guard lock(state->mutex);
            state->subscribers.erase(id);
        }
    });
}

}  // namespace tovren
