/*
 * Runs HTTP exchanges for its callers on one background thread. Each request is wrapped in an
 * HttpTransfer and pushed onto a mutex-guarded list; the thread takes the list over, checks and
 * configures each transfer, and hands it to curl's multi handle. Curl calls back with header lines
 * and body pieces, which gather in the transfer until curl reports the end and the result goes to
 * the completion. Failed exchanges also arrive as results, not exceptions. Shutdown sets a flag
 * under the mutex, wakes the thread and joins it before the multi handle is freed.
 */
#include "support/HttpClient.h"
#include "support/CurlCloseOnExec.h"
#include "support/ThreadName.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <exception>
#include <future>
#include <mutex>
#include <string_view>
#include <limits>
#include <thread>
#include <unordered_map>

#include "support/Ascii.h"
#include "support/Log.h"
#include "support/Url.h"

namespace tovren {

namespace {

// Clients may be constructed on several threads at once; one initialises curl while the others
// wait.
void initCurlOnce() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// RFC 9110 token characters: what a method or a header name may contain.
bool isToken(std::string_view text) {
    if (text.empty()) return false;
    for (char c : text) {
        bool ok = ascii::isAlphanumeric(c) ||
                  std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
        if (!ok) return false;
    }
    return true;
}

// A header value may not carry a line break or NUL: it would end the header
// early and let the rest be read as another header.
bool isSafeHeaderValue(std::string_view text) {
    // The length 3 is spelled out because a string_view built from the bare literal would end at
    // the NUL and leave it out of the search.
    return text.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

HttpResult failure(HttpError::Kind kind, std::string message) {
    HttpResult result;
    result.error = HttpError{kind, std::move(message)};
    return result;
}

}  // namespace

// One request from send() to its completion. Curl holds raw pointers into this object (error
// buffer, callback argument, body), so it must stay at one address while the handle exists; hence
// no copying, and ownership passes by unique_ptr.
struct HttpTransfer {
    HttpRequest request;
    Queue* queue = nullptr;  // null: the completion runs on the client's thread
    HttpClient::Completion completion;

    CURL* easy = nullptr;
    curl_slist* headerList = nullptr;
    char errorText[CURL_ERROR_SIZE] = {};
    HttpResponse response;
    bool tooLarge = false;

    HttpTransfer() = default;
    HttpTransfer(const HttpTransfer&) = delete;
    HttpTransfer& operator=(const HttpTransfer&) = delete;
    // The handle goes first because it still refers to the header list, which curl does not copy.
    // A handle added to the multi handle must be removed from it before this runs.
    ~HttpTransfer() {
        if (easy != nullptr) curl_easy_cleanup(easy);
        if (headerList != nullptr) curl_slist_free_all(headerList);
    }

    // Hands the result over exactly once.
    void complete(HttpResult result) {
        if (!completion) return;
        // Emptied before the call, so a second complete() returns at the check above; a moved-from
        // std::function has no specified state, hence the explicit null.
        auto done = std::move(completion);
        completion = nullptr;
        if (queue != nullptr) {
            queue->async([done = std::move(done), result = std::move(result)]() mutable {
                done(std::move(result));
            });
            return;
        }
        // This runs on the client's thread, where an escaping exception would end the process and
        // not just this request.
        try {
            done(std::move(result));
        } catch (const std::exception& e) {
            logLine(std::string("http completion failed: ") + e.what());
        } catch (...) {
            logLine("http completion failed with an unknown exception");
        }
    }
};

namespace {

// The room left is computed with min() so the unsigned subtraction cannot wrap. With a cap of 10
// and 8 bytes held, 2 are left: a piece of 2 is taken, a piece of 3 sets tooLarge and the error
// return makes curl end the transfer.
size_t onBody(char* data, size_t size, size_t count, void* user) {
    auto& transfer = *static_cast<HttpTransfer*>(user);
    size_t bytes = size * count;
    auto& body = transfer.response.body;
    if (bytes >
        transfer.request.maxBodyBytes - std::min(body.size(), transfer.request.maxBodyBytes)) {
        transfer.tooLarge = true;
        return CURL_WRITEFUNC_ERROR;
    }
    body.append(data, bytes);
    return bytes;
}

// Curl calls this once per complete header line, and a return value other than the byte count
// would abort the transfer, so lines that are skipped still return it.
size_t onHeader(char* data, size_t size, size_t count, void* user) {
    auto& transfer = *static_cast<HttpTransfer*>(user);
    size_t bytes = size * count;
    std::string_view line(data, bytes);
    if (line.substr(0, 5) == "HTTP/") {
        // A new response starts (an interim 1xx or a followed redirect):
        // only the final one's headers and body are reported.
        transfer.response.headers.clear();
        transfer.response.body.clear();
        return bytes;
    }
    auto colon = line.find(':');
    if (colon == std::string_view::npos) return bytes;  // the blank line, or a folded line
    const std::string name = ascii::lowercased(ascii::trimWhitespace(line.substr(0, colon)));
    if (name.empty()) return bytes;
    transfer.response.headers[name] = std::string(ascii::trimWhitespace(line.substr(colon + 1)));
    return bytes;
}

HttpError::Kind kindFor(CURLcode code) {
    switch (code) {
        case CURLE_OPERATION_TIMEDOUT:
            return HttpError::Kind::timedOut;
        case CURLE_COULDNT_CONNECT:
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
            return HttpError::Kind::cannotConnect;
        case CURLE_SEND_ERROR:
        case CURLE_RECV_ERROR:
        case CURLE_GOT_NOTHING:
        case CURLE_PARTIAL_FILE:
            return HttpError::Kind::connectionLost;
        case CURLE_URL_MALFORMAT:
        case CURLE_UNSUPPORTED_PROTOCOL:
            return HttpError::Kind::badUrl;
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
            return HttpError::Kind::secureConnectionFailed;
        default:
            return HttpError::Kind::other;
    }
}

// Checks what curl would otherwise pass on blindly; an error text when the
// request cannot be sent as asked.
std::optional<HttpResult> rejectBeforeSending(const HttpRequest& request) {
    auto parts = splitUrl(request.url);
    if (!parts || !parts->hasAuthority || (parts->scheme != "http" && parts->scheme != "https")) {
        return failure(HttpError::Kind::badUrl, "not an http or https URL");
    }
    if (!isToken(request.method)) {
        return failure(HttpError::Kind::other, "the request method is not a valid token");
    }
    for (const auto& [name, value] : request.headers) {
        if (!isToken(name) || !isSafeHeaderValue(value)) {
            return failure(HttpError::Kind::other, "a request header has an invalid name or value");
        }
    }
    return std::nullopt;
}

// Builds the easy handle; false when curl refuses an option.
bool configure(HttpTransfer& transfer) {
    const HttpRequest& request = transfer.request;
    CURL* easy = curl_easy_init();
    if (easy == nullptr) return false;
    transfer.easy = easy;

    bool ok = true;
    // The first refusal sticks in `ok`; later options are still applied, and the caller learns of
    // it only from the return value at the end.
    auto set = [&ok](CURLcode code) { ok = ok && code == CURLE_OK; };

    set(curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str()));
    set(curl::openSocketsCloseOnExec(easy));
    set(curl_easy_setopt(easy, CURLOPT_PRIVATE, &transfer));
    set(curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, transfer.errorText));
    set(curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L));
    set(curl_easy_setopt(easy, CURLOPT_NOPROXY, "*"));
    set(curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https"));
    set(curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https"));
    // The target goes out exactly as written: no dot-segment removal.
    set(curl_easy_setopt(easy, CURLOPT_PATH_AS_IS, 1L));
    // A zero or negative time-out means "already over", not "no limit".
    long timeoutMs =
        static_cast<long>(std::max<std::chrono::milliseconds::rep>(request.timeout.count(), 1));
    set(curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, timeoutMs));
    if (request.followRedirects) {
        set(curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L));
        set(curl_easy_setopt(easy, CURLOPT_MAXREDIRS, static_cast<long>(request.maxRedirects)));
    } else {
        set(curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L));
    }

    set(curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, onBody));
    set(curl_easy_setopt(easy, CURLOPT_WRITEDATA, &transfer));
    set(curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, onHeader));
    set(curl_easy_setopt(easy, CURLOPT_HEADERDATA, &transfer));

    const std::string& method = request.method;
    // These methods go through the body branch even with nothing to send. A DELETE without a body
    // does not, so no length goes out with it.
    bool sendsEmptyLength = method == "POST" || method == "PUT" || method == "PATCH";
    if (method == "HEAD") {
        set(curl_easy_setopt(easy, CURLOPT_NOBODY, 1L));
    } else if (method == "GET" && request.body.empty()) {
        set(curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L));
    }
    // The explicit size keeps a body with NUL bytes whole, since curl would otherwise measure it
    // with strlen. Curl does not copy the body, so it must stay in the transfer untouched.
    if (!request.body.empty() || sendsEmptyLength) {
        // POSTFIELDS also makes curl send "Content-Length: 0" for an empty body.
        set(curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE,
                             static_cast<curl_off_t>(request.body.size())));
        set(curl_easy_setopt(easy, CURLOPT_POSTFIELDS, request.body.data()));
    }
    // POST is left to curl so that a followed 303 turns into a GET as it should.
    if (method != "GET" && method != "HEAD" && method != "POST") {
        set(curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str()));
    }

    bool callerSetExpect = false;
    bool callerSetContentType = false;
    bool callerSetAccept = false;
    for (const auto& [name, value] : request.headers) {
        if (ascii::equalsIgnoringCase(name, "expect")) callerSetExpect = true;
        if (ascii::equalsIgnoringCase(name, "content-type")) callerSetContentType = true;
        if (ascii::equalsIgnoringCase(name, "accept")) callerSetAccept = true;
        // "Name;" is curl's way to send a header with an empty value.
        std::string line = value.empty() ? name + ";" : name + ": " + value;
        // curl_slist_append copies the text, so `line` may go away. On failure it returns null and
        // leaves the old list as it was; the separate `grown` keeps that list reachable for the
        // destructor.
        curl_slist* grown = curl_slist_append(transfer.headerList, line.c_str());
        if (grown == nullptr) return false;
        transfer.headerList = grown;
    }
    // Only the headers the caller names go out: "Name:" takes away what curl
    // would add on its own ("Expect: 100-continue" before a large body,
    // "Content-Type: application/x-www-form-urlencoded" on every body it
    // sends, "Accept: */*").
    for (const auto& [set, line] :
         {std::pair{callerSetExpect, "Expect:"}, std::pair{callerSetContentType, "Content-Type:"},
          std::pair{callerSetAccept, "Accept:"}}) {
        // In this loop `set` is the flag from the pair, hiding the lambda of that name.
        if (set) continue;
        curl_slist* grown = curl_slist_append(transfer.headerList, line);
        if (grown == nullptr) return false;
        transfer.headerList = grown;
    }
    set(curl_easy_setopt(easy, CURLOPT_HTTPHEADER, transfer.headerList));
    return ok;
}

}  // namespace

// The mutex guards `incoming` and `stopping`, which callers share with the client's thread. While
// that thread runs, others may use `multi` only for curl_multi_wakeup, which libcurl allows from
// any thread.
struct HttpClient::State {
    CURLM* multi = nullptr;
    std::thread thread;

    std::mutex mutex;
    std::deque<std::unique_ptr<HttpTransfer>> incoming;
    bool stopping = false;

    // Owned by the client's thread only.
    std::unordered_map<CURL*, std::unique_ptr<HttpTransfer>> running;

    // Takes ownership of the transfer. On each failure the completion is called or queued and the
    // transfer is destroyed without entering `running`.
    void start(std::unique_ptr<HttpTransfer> transfer) {
        if (auto rejected = rejectBeforeSending(transfer->request)) {
            transfer->complete(std::move(*rejected));
            return;
        }
        if (!configure(*transfer)) {
            transfer->complete(
                failure(HttpError::Kind::other, "the request could not be prepared"));
            return;
        }
        if (curl_multi_add_handle(multi, transfer->easy) != CURLM_OK) {
            transfer->complete(failure(HttpError::Kind::other, "the request could not be started"));
            return;
        }
        CURL* easy = transfer->easy;
        running.emplace(easy, std::move(transfer));
    }

    // Takes the handle and code by value, as removing the handle invalidates the CURLMsg they came
    // from. The local unique_ptr keeps the transfer and its handle alive until this returns.
    void finish(CURL* easy, CURLcode code) {
        auto it = running.find(easy);
        if (it == running.end()) return;
        std::unique_ptr<HttpTransfer> transfer = std::move(it->second);
        running.erase(it);
        curl_multi_remove_handle(multi, easy);

        // CURLE_OK means the exchange finished, whatever the status: a 404 or 500 is a response
        // here, not an error.
        if (code == CURLE_OK) {
            long status = 0;
            curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
            transfer->response.status = static_cast<int>(status);
            HttpResult result;
            result.response = std::move(transfer->response);
            transfer->complete(std::move(result));
            return;
        }
        // Tested before kindFor(), which would turn the write error caused by onBody into `other`.
        if (transfer->tooLarge) {
            transfer->complete(
                failure(HttpError::Kind::tooLarge, "the response body is larger than allowed"));
            return;
        }
        std::string message = curl_easy_strerror(code);
        if (transfer->errorText[0] != '\0') message += std::string(": ") + transfer->errorText;
        transfer->complete(failure(kindFor(code), std::move(message)));
    }

    void loop() {
        nameCurrentThread("http-client");
        for (;;) {
            // The list is swapped out so that the lock is not held while transfers start and
            // completions run. A completion may call send(), which takes the same mutex and would
            // deadlock.
            std::deque<std::unique_ptr<HttpTransfer>> arrived;
            bool stop = false;
            {
                std::lock_guard lock(mutex);
                arrived.swap(incoming);
                stop = stopping;
            }
            if (stop) {
                cancelAll(std::move(arrived));
                return;
            }
            for (auto& transfer : arrived) start(std::move(transfer));

            int active = 0;
            curl_multi_perform(multi, &active);
            int left = 0;
            while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
                if (message->msg == CURLMSG_DONE)
                    finish(message->easy_handle, message->data.result);
            }
            // Waits for socket activity, curl's own timers, or a wake-up
            // from send() or the destructor. With nothing in flight there is
            // nothing to time: sleep until woken instead of every second.
            const int waitMs = running.empty() ? std::numeric_limits<int>::max() : 1000;
            // A curl_multi_wakeup made before this call is remembered and makes it return at once,
            // so a request pushed after the swap above is not left waiting.
            curl_multi_poll(multi, nullptr, 0, waitMs, nullptr);
        }
    }

    // Each handle leaves the multi handle before clear() destroys its transfer, so the multi
    // handle is empty when the client's destructor frees it.
    void cancelAll(std::deque<std::unique_ptr<HttpTransfer>> notStarted) {
        for (auto& [easy, transfer] : running) {
            curl_multi_remove_handle(multi, easy);
            transfer->complete(
                failure(HttpError::Kind::cancelled, "the HTTP client was shut down"));
        }
        running.clear();
        for (auto& transfer : notStarted) {
            transfer->complete(
                failure(HttpError::Kind::cancelled, "the HTTP client was shut down"));
        }
    }
};

HttpClient::HttpClient() : state_(std::make_unique<State>()) {
    initCurlOnce();
    state_->multi = curl::makeMultiCloseOnExec();
    if (state_->multi == nullptr) {
        std::fprintf(stderr, "[tovren] the HTTP client could not be created\n");
        std::abort();
    }
    // Started last, because the loop uses `multi` straight away. The raw State pointer stays valid
    // since the destructor joins the thread before state_ is destroyed.
    state_->thread = std::thread([state = state_.get()] { state->loop(); });
}

// Blocks until the thread has cancelled its transfers and run the completions that have no queue.
// It must not run from such a completion, because a thread cannot join itself.
HttpClient::~HttpClient() {
    {
        std::lock_guard lock(state_->mutex);
        state_->stopping = true;
    }
    curl_multi_wakeup(state_->multi);
    state_->thread.join();
    curl_multi_cleanup(state_->multi);
}

// Returns without checking the request; even a malformed URL is reported through the completion.
// The transfer is filled in before it is pushed, because from then on the client's thread owns it.
void HttpClient::send(HttpRequest request, Queue& completionQueue, Completion completion) {
    auto transfer = std::make_unique<HttpTransfer>();
    transfer->request = std::move(request);
    transfer->queue = &completionQueue;
    transfer->completion = std::move(completion);
    {
        std::lock_guard lock(state_->mutex);
        state_->incoming.push_back(std::move(transfer));
    }
    curl_multi_wakeup(state_->multi);
}

// With `queue` left null, the completion runs inside the loop, and the other transfers wait until
// it returns.
void HttpClient::send(HttpRequest request, Completion completion) {
    auto transfer = std::make_unique<HttpTransfer>();
    transfer->request = std::move(request);
    transfer->completion = std::move(completion);
    {
        std::lock_guard lock(state_->mutex);
        state_->incoming.push_back(std::move(transfer));
    }
    curl_multi_wakeup(state_->multi);
}

HttpResult HttpClient::sendAndWait(HttpRequest request) {
    // The completion that releases the wait runs on this very thread, so waiting here would never
    // end.
    if (state_->thread.get_id() == std::this_thread::get_id()) {
        std::fprintf(stderr,
                     "[tovren] HttpClient::sendAndWait called from the client's own thread\n");
        std::abort();
    }
    std::promise<HttpResult> promise;
    auto future = promise.get_future();
    send(std::move(request),
         [&promise](HttpResult result) { promise.set_value(std::move(result)); });
    return future.get();
}

}  // namespace tovren
