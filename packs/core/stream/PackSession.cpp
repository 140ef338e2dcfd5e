// libcurl's multi interface on an Asio io_context: curl tells us which
// sockets to watch and when to call it back; we watch them with descriptors
// on the engine queue's context, so curl's callbacks (headers, body) run on
// the engine queue and hand their events straight to the owners. Removing an
// easy handle is never done inside one of curl's callbacks: cancels and
// completions are finished from the context's own handlers.
#include "packs/core/stream/PackSession.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>

#include <asio/io_context.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <map>

#include "support/CurlCloseOnExec.h"
#include "support/SerialQueue.h"
#include "support/Text.h"

namespace tovren {

// Names must be given in lower case, as SessionTask::header() stores them: "content-length" is
// found, "Content-Length" is not.
const std::string* FetchResponse::header(const std::string& lowerName) const {
    auto found = headers.find(lowerName);
    return found == headers.end() ? nullptr : &found->second;
}

namespace {

struct CurlGlobal {
    CurlGlobal() { curl_global_init(CURL_GLOBAL_DEFAULT); }
};

void ensureCurl() { static CurlGlobal global; }

std::string lower(std::string_view text) {
    std::string out(text);
    // The cast matters: std::tolower is undefined for a negative char, which a byte above 127 can
    // be.
    for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    // curl hands over header lines with their line ending, so the back also loses CR and LF. A
    // bare "\r\n" thus becomes empty, which is how header() sees the end of a block.
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' ||
                             text.back() == '\n')) {
        text.remove_suffix(1);
    }
    return text;
}

// The Location target resolved against the URL that answered.
std::optional<std::string> resolve(const std::string& base, const std::string& location) {
    CURLU* url = curl_url();
    if (!url) return std::nullopt;
    std::optional<std::string> out;
    // Setting a URL on a handle that already holds one resolves relative text: with the base path
    // "/a/b.json", "next.json" becomes "/a/next.json" on the same host. A target curl cannot parse
    // leaves the result empty.
    if (curl_url_set(url, CURLUPART_URL, base.c_str(), 0) == CURLUE_OK &&
        curl_url_set(url, CURLUPART_URL, location.c_str(), 0) == CURLUE_OK) {
        char* text = nullptr;
        if (curl_url_get(url, CURLUPART_URL, &text, 0) == CURLUE_OK && text) {
            out = text;
            curl_free(text);
        }
    }
    curl_url_cleanup(url);
    return out;
}

bool isRedirect(int status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

class SessionTask;

// The State owns the tasks, while tasks and pending handlers hold it weakly, so late work finds it
// gone instead of keeping it alive.
struct PackSession::State : std::enable_shared_from_this<PackSession::State> {
    struct Watch {
        Watch(asio::io_context& io, int fd) : descriptor(io, fd) {}
        asio::posix::stream_descriptor descriptor;
        int what = 0;
        bool reading = false;
        bool writing = false;
        // Tells this watch from a later one on the same socket number: if watch 7 on socket 12 is
        // removed and watch 8 takes that number, a handler queued for 7 sees the mismatch and
        // stops.
        std::uint64_t serial = 0;
    };

    SerialQueue& queue;
    asio::io_context& io;
    CURLM* multi = nullptr;
    asio::steady_timer timer;
    std::map<curl_socket_t, std::unique_ptr<Watch>> sockets;
    std::map<std::uint64_t, std::shared_ptr<SessionTask>> tasks;
    std::uint64_t nextId = 0;
    std::uint64_t nextWatch = 0;
    bool invalidated = false;

    explicit State(SerialQueue& q) : queue(q), io(q.context()), timer(q.context()) {}

    void setUp();
    void tearDown();
    void arm(curl_socket_t socket);
    void act(curl_socket_t socket, int events);
    void collect();
    void finish(const std::shared_ptr<SessionTask>& task, std::optional<std::string> error);
    bool attach(SessionTask& task);

    static int onSocket(CURL*, curl_socket_t socket, int what, void* user, void*);
    static int onTimer(CURLM*, long ms, void* user);
};

// One exchange, which spans several curl transfers when redirects are taken. header() and onBody()
// feed the owner and State::finish() completes it. `cancelled` means the end has been asked for;
// `finished` means it has happened, and nothing more may reach the owner.
class SessionTask final : public FetchTask, public std::enable_shared_from_this<SessionTask> {
public:
    SessionTask(std::weak_ptr<PackSession::State> state, std::uint64_t id, FetchRequest request,
                std::shared_ptr<RoutedTask> owner)
        : state(std::move(state)), id(id), request(std::move(request)), owner(std::move(owner)) {}
    ~SessionTask() override { release(); }

    std::uint64_t identifier() const override { return id; }

    // Sets the flag at once, so header() and onBody() turn away what arrives before the posted
    // finish() runs. If collect() finishes the task first, the posted call does nothing.
    void cancel() override {
        if (finished || cancelled) return;
        cancelled = true;
        auto session = state.lock();
        if (!session) return;
        // Finished from a handler of its own, never from inside curl.
        asio::post(session->io, [weak = state, self = shared_from_this()] {
            if (auto s = weak.lock()) s->finish(self, "cancelled");
        });
    }

    // May be called twice, and leaves the task ready for another attach(). The easy handle leaves
    // the multi before its cleanup, and the header list is freed last because curl uses the
    // caller's list while the handle lives.
    void release() {
        if (easy) {
            if (auto s = state.lock(); s && s->multi) curl_multi_remove_handle(s->multi, easy);
            curl_easy_cleanup(easy);
            easy = nullptr;
        }
        if (headerList) {
            curl_slist_free_all(headerList);
            headerList = nullptr;
        }
    }

    // Returning something other than the given length makes curl end the transfer with an error.
    // collect() recognises a redirect or a cancel by the task's flags, not by that error.
    static std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* user) {
        auto* task = static_cast<SessionTask*>(user);
        std::size_t length = size * count;
        return task->header(std::string_view(data, length)) ? length : 0;
    }

    static std::size_t onBody(char* data, std::size_t size, std::size_t count, void* user) {
        auto* task = static_cast<SessionTask*>(user);
        std::size_t length = size * count;
        if (task->cancelled || task->finished || task->redirectTo) return 0;
        if (length == 0) return 0;
        task->owner->receive(std::string_view(data, length));
        return task->cancelled ? 0 : length;
    }

    bool header(std::string_view line) {
        if (cancelled || finished) return false;
        if (line.starts_with("HTTP/")) {
            // A status line opens a new block, so what an interim answer left behind is dropped.
            // "HTTP/1.1 404 Not Found" gives 404; an unreadable code leaves 0, which the end of
            // the block treats like an interim answer.
            status = 0;
            headers.clear();
            auto blank = line.find(' ');
            if (blank != std::string_view::npos) {
                auto code = trimmed(line.substr(blank + 1)).substr(0, 3);
                std::from_chars(code.data(), code.data() + code.size(), status);
            }
            return true;
        }
        auto content = trimmed(line);
        if (!content.empty()) {
            auto colon = content.find(':');
            if (colon != std::string_view::npos) {
                headers[lower(trimmed(content.substr(0, colon)))] =
                    std::string(trimmed(content.substr(colon + 1)));
            }
            return true;
        }
        // The end of one header block.
        if (status < 200) return true;  // an interim answer; the real one follows
        if (isRedirect(status) && headers.contains("location")) {
            // request.url is the current hop, since collect() replaces the request on a redirect.
            // Without a usable target, or when the owner declines, the redirect answer itself is
            // passed on below as the response.
            auto target = resolve(request.url, headers["location"]);
            FetchRequest proposed = request;
            if (target) proposed.url = *target;
            auto decided = target ? owner->redirect(proposed) : std::nullopt;
            if (cancelled) return false;
            if (decided) {
                redirectTo = std::move(*decided);
                return false;  // ends this transfer; the redirect starts afresh
            }
        }
        FetchResponse response;
        response.status = status;
        response.headers = std::move(headers);
        if (auto length = response.header("content-length")) {
            std::int64_t value = -1;
            auto [end, error] =
                std::from_chars(length->data(), length->data() + length->size(), value);
            // The whole value must be a non-negative number: "1234" is taken, while "12a" and "-1"
            // leave expectedLength as it was.
            if (error == std::errc() && end == length->data() + length->size() && value >= 0) {
                response.expectedLength = value;
            }
        }
        bool allow = owner->receive(response);
        if (!allow) cancel();
        return allow && !cancelled;
    }

    std::weak_ptr<PackSession::State> state;
    std::uint64_t id;
    FetchRequest request;
    std::shared_ptr<RoutedTask> owner;
    CURL* easy = nullptr;
    curl_slist* headerList = nullptr;
    char errorText[CURL_ERROR_SIZE] = {};
    int status = 0;
    std::map<std::string, std::string> headers;
    std::optional<FetchRequest> redirectTo;
    bool cancelled = false;
    bool finished = false;
};

void PackSession::State::setUp() {
    ensureCurl();
    multi = curl::makeMultiCloseOnExec();
    curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, &State::onSocket);
    curl_multi_setopt(multi, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, &State::onTimer);
    curl_multi_setopt(multi, CURLMOPT_TIMERDATA, this);
    curl_multi_setopt(multi, CURLMOPT_MAX_HOST_CONNECTIONS, 6L);
}

// Marks tasks finished first, so an already posted finish() or an owner's cancel() does nothing.
// Easy handles must leave before the multi is freed, and the watches go last because curl may
// still report socket removals during its cleanup.
void PackSession::State::tearDown() {
    invalidated = true;
    auto running = std::move(tasks);
    for (auto& [id, task] : running) {
        task->finished = true;
        task->release();
        task->owner.reset();
    }
    running.clear();
    timer.cancel();
    if (multi) {
        curl_multi_cleanup(multi);
        multi = nullptr;
    }
    sockets.clear();
}

int PackSession::State::onSocket(CURL*, curl_socket_t socket, int what, void* user, void*) {
    auto* state = static_cast<State*>(user);
    if (what == CURL_POLL_REMOVE) {
        state->sockets.erase(socket);
        return 0;
    }
    auto& watch = state->sockets[socket];
    if (!watch) {
        // A descriptor of our own on the same socket: curl keeps and closes its
        // own, we close ours when curl stops asking for the socket.
        int copy = ::fcntl(socket, F_DUPFD_CLOEXEC, 0);
        if (copy < 0) return -1;
        watch = std::make_unique<Watch>(state->io, copy);
        watch->serial = ++state->nextWatch;
    }
    watch->what = what;
    state->arm(socket);
    return 0;
}

// A new request replaces the old one, and a negative value just clears it. Even 0 ms goes through
// the context, because curl must not be entered again from its own callback.
int PackSession::State::onTimer(CURLM*, long ms, void* user) {
    auto* state = static_cast<State*>(user);
    state->timer.cancel();
    if (ms < 0) return 0;
    state->timer.expires_after(std::chrono::milliseconds(ms));
    state->timer.async_wait([weak = state->weak_from_this()](const std::error_code& error) {
        if (error) return;
        if (auto self = weak.lock()) self->act(CURL_SOCKET_TIMEOUT, 0);
    });
    return 0;
}

void PackSession::State::arm(curl_socket_t socket) {
    auto found = sockets.find(socket);
    if (found == sockets.end()) return;
    Watch& watch = *found->second;
    auto serial = watch.serial;
    auto handler = [weak = weak_from_this(), socket, serial](int events) {
        return [weak, socket, serial, events](const std::error_code& error) {
            auto self = weak.lock();
            if (!self || error) return;
            auto it = self->sockets.find(socket);
            if (it == self->sockets.end() || it->second->serial != serial) return;
            // Cleared before act(), because curl may call onSocket() from there and arm() must
            // then be able to start the next wait. The arm() afterwards finds the flag set and
            // adds none, or finds no watch if curl dropped the socket.
            if (events == CURL_CSELECT_IN)
                it->second->reading = false;
            else
                it->second->writing = false;
            self->act(socket, events);
            self->arm(socket);
        };
    };
    if ((watch.what == CURL_POLL_IN || watch.what == CURL_POLL_INOUT) && !watch.reading) {
        watch.reading = true;
        watch.descriptor.async_wait(asio::posix::descriptor_base::wait_read,
                                    handler(CURL_CSELECT_IN));
    }
    if ((watch.what == CURL_POLL_OUT || watch.what == CURL_POLL_INOUT) && !watch.writing) {
        watch.writing = true;
        watch.descriptor.async_wait(asio::posix::descriptor_base::wait_write,
                                    handler(CURL_CSELECT_OUT));
    }
}

void PackSession::State::act(curl_socket_t socket, int events) {
    if (!multi) return;
    // An owner's complete() may destroy the session during collect(). This reference holds the
    // State until the call is over, and collect() stops once tearDown() has set multi to null.
    auto keep = shared_from_this();
    int running = 0;
    curl_multi_socket_action(multi, socket, events, &running);
    collect();
}

void PackSession::State::collect() {
    int left = 0;
    while (multi) {
        CURLMsg* message = curl_multi_info_read(multi, &left);
        if (!message) break;
        if (message->msg != CURLMSG_DONE) continue;
        SessionTask* raw = nullptr;
        curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &raw);
        // Copied now, since the message is no longer valid once release() takes its easy handle
        // out of the multi.
        CURLcode code = message->data.result;
        if (!raw) continue;
        auto found = tasks.find(raw->id);
        if (found == tasks.end()) continue;
        auto task = found->second;
        // Tested before the result, as header() stopped this transfer itself and its code is an
        // error although nothing failed. release() must precede attach(), which overwrites the
        // handle and appends to the header list.
        if (task->redirectTo && !task->cancelled) {
            task->release();
            task->request = std::move(*task->redirectTo);
            task->redirectTo.reset();
            if (!attach(*task)) finish(task, "redirect failed");
            continue;
        }
        if (task->cancelled) {
            finish(task, "cancelled");
        } else if (code == CURLE_OK) {
            finish(task, std::nullopt);
        } else {
            std::string text = task->errorText[0] ? task->errorText : curl_easy_strerror(code);
            finish(task, text);
        }
    }
}

void PackSession::State::finish(const std::shared_ptr<SessionTask>& task,
                                std::optional<std::string> error) {
    if (task->finished) return;
    task->finished = true;
    task->release();
    tasks.erase(task->id);
    // The owner is called last, when the task is out of the map and detached from curl, so
    // complete() may start another exchange or drop the session.
    auto owner = std::move(task->owner);
    if (owner) owner->complete(error);
}

// Builds a fresh easy handle, both for start() and for a redirect. Adding it to the multi makes
// curl ask for a timer, so the transfer begins from the context and not inside this call. On false
// the caller must finish the task, whose release() frees the handle.
bool PackSession::State::attach(SessionTask& task) {
    CURL* easy = curl_easy_init();
    if (!easy) return false;
    task.easy = easy;
    task.status = 0;
    task.headers.clear();
    task.errorText[0] = 0;
    for (auto& [name, value] : task.request.headers) {
        task.headerList = curl_slist_append(task.headerList, (name + ": " + value).c_str());
    }
    // The transport adds no Accept header of its own.
    task.headerList = curl_slist_append(task.headerList, "Accept:");
    // The floors here and below keep values from becoming 0, which curl reads as its default
    // connect timeout and as no low-speed limit. A timeout of 2.5 gives 2500 ms to connect and a 3
    // s low-speed window; 0 gives 1 ms and 1 s.
    auto timeoutMs = static_cast<long>(std::max(1.0, task.request.timeout * 1000));
    curl_easy_setopt(easy, CURLOPT_URL, task.request.url.c_str());
    curl::openSocketsCloseOnExec(easy);
    curl_easy_setopt(easy, CURLOPT_PRIVATE, &task);
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, task.headerList);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &SessionTask::onHeader);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &task);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &SessionTask::onBody);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &task);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, task.errorText);
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(easy, CURLOPT_PATH_AS_IS, 1L);
    // A redirect target passes through here too, so it is held to the same two schemes.
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, timeoutMs);
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME,
                     static_cast<long>(std::ceil(std::max(1.0, task.request.timeout))));
    // A whole exchange may take a day; progress is what the watchdogs and
    // the low-speed limit above look after.
    curl_easy_setopt(easy, CURLOPT_TIMEOUT, 86'400L);
    // A proxy's answer to CONNECT is not the server's response.
    curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(easy, CURLOPT_USERAGENT, "Tovren");
    // Bodies come in chunks of up to this much: each chunk is one pass
    // through the owner and its watchdog, so bigger chunks mean fewer.
    curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, 100L * 1024);
    return curl_multi_add_handle(multi, easy) == CURLM_OK;
}

PackSession::PackSession(SerialQueue& queue) : state_(std::make_shared<State>(queue)) {
    state_->setUp();
}

PackSession::~PackSession() {
    // curl and the watches belong to the engine queue, so tearDown() runs there: directly when
    // already on it, otherwise while this thread waits.
    auto state = state_;
    if (state->queue.isCurrent()) {
        state->tearDown();
    } else {
        state->queue.sync([state] { state->tearDown(); });
    }
}

SerialQueue& PackSession::queue() const { return state_->queue; }

std::shared_ptr<FetchTask> PackSession::start(const FetchRequest& request,
                                              std::shared_ptr<RoutedTask> owner) {
    auto id = ++state_->nextId;
    auto task = std::make_shared<SessionTask>(state_, id, request, std::move(owner));
    state_->tasks[id] = task;
    if (state_->invalidated || !state_->attach(*task)) {
        // A refused start still completes, but through a post, so the caller has its FetchTask
        // before the owner hears of it. Setting the flag directly makes a later cancel() do
        // nothing, and a failed attach() is reported as "cancelled" too.
        task->cancelled = true;
        asio::post(state_->io, [weak = std::weak_ptr<State>(state_), task] {
            if (auto s = weak.lock()) s->finish(task, "cancelled");
        });
    }
    return task;
}

// Unlike tearDown(), this lets owners hear "cancelled" through the posted finish() calls while the
// session lives. The multi stays, since those calls still detach their handles from it.
void PackSession::invalidate() {
    state_->invalidated = true;
    auto running = state_->tasks;
    for (auto& [id, task] : running) task->cancel();
}

}  // namespace tovren
