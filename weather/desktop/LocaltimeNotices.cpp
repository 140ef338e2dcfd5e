#include "weather/desktop/LocaltimeNotices.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <thread>

namespace tovren {

struct LocaltimeNotices::State {
    std::mutex mutex;
    std::map<int, std::function<void()>> subscribers;
    int next = 0;
    int inotify = -1;
    int stop = -1;
    std::string name;
    std::thread thread;

    void notify() {
        std::vector<std::function<void()>> notices;
        {
            std::lock_guard lock(mutex);
            for (const auto& [id, notice] : subscribers) notices.push_back(notice);
        }
        for (const auto& notice : notices) notice();
    }

    void run() {
        alignas(inotify_event) char buffer[4096];
        pollfd fds[2] = {{inotify, POLLIN, 0}, {stop, POLLIN, 0}};
        for (;;) {
            if (::poll(fds, 2, -1) < 0) continue;
            if (fds[1].revents) return;
            const ssize_t n = ::read(inotify, buffer, sizeof buffer);
            if (n <= 0) continue;
            bool changed = false;
            for (ssize_t at = 0; at < n;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                if (event->len > 0 && name == event->name) changed = true;
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
            if (changed) notify();
        }
    }
};

LocaltimeNotices::LocaltimeNotices(std::filesystem::path link) : state_(std::make_shared<State>()) {
    state_->name = link.filename().string();
    state_->inotify = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    state_->stop = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (state_->inotify < 0 || state_->stop < 0) return;
    const auto folder =
        link.parent_path().empty() ? std::filesystem::path(".") : link.parent_path();
    if (::inotify_add_watch(state_->inotify, folder.c_str(),
                            IN_CREATE | IN_MOVED_TO | IN_CLOSE_WRITE | IN_DELETE | IN_ATTRIB) < 0) {
        return;
    }
    state_->thread = std::thread([state = state_] { state->run(); });
}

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
    return std::shared_ptr<void>(nullptr, [weak, id](void*) {
        if (auto state = weak.lock()) {
            std::lock_guard lock(state->mutex);
            state->subscribers.erase(id);
        }
    });
}

}  // namespace tovren
