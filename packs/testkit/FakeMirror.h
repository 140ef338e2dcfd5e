#pragma once
// A scripted HTTP server on 127.0.0.1 standing in for the pack CDN and the
// release mirror. Each request goes to the handler, whose Reply says what to
// send: any status and headers, a body, a delay before the head, a stall
// after so many body bytes (the connection is then held open, silent, until
// the client leaves). Objects can be served with byte ranges honoured or
// ignored. Every connection is answered with "Connection: close".
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace tovren::testkit {

struct MirrorRequest {
    std::string method;
    std::string target;
    std::map<std::string, std::string> headers;  // names lower-cased

    const std::string* header(const std::string& lowerName) const;
};

struct MirrorReply {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    // Content-Length to announce; absent: the body's length.
    std::optional<std::int64_t> declaredLength;
    bool omitLength = false;                 // no Content-Length: the close ends the body
    int delayMs = 0;                         // before anything is sent
    std::optional<std::int64_t> stallAfter;  // body bytes sent before going silent
    // The body in bits of `trickleBytes`, `trickleMs` apart: slow, but never
    // silent for long.
    std::size_t trickleBytes = 0;
    int trickleMs = 0;

    // The object as a server answers a GET: a 206 with the asked range when
    // `honourRanges` and the request has one, else a 200 with all of it.
    static MirrorReply object(const MirrorRequest& request, const std::string& content,
                              bool honourRanges = true);
    static MirrorReply answer(int code,
                              std::vector<std::pair<std::string, std::string>> headers = {});
    static MirrorReply redirect(const std::string& location, int code = 302);
};

class FakeMirror {
public:
    using Handler = std::function<MirrorReply(const MirrorRequest&)>;

    FakeMirror();
    ~FakeMirror();
    FakeMirror(const FakeMirror&) = delete;
    FakeMirror& operator=(const FakeMirror&) = delete;

    std::uint16_t port() const { return port_; }
    std::string url(const std::string& path) const;  // "http://127.0.0.1:<port>" + path

    void setHandler(Handler handler);
    // Serves these objects by path (ranges honoured); 404 for anything else.
    void serveObjects(std::map<std::string, std::string> objects, bool honourRanges = true);
    std::vector<MirrorRequest> requests() const;

private:
    void acceptLoop();
    void serve(int fd);

    int listener_ = -1;
    int wake_[2] = {-1, -1};
    std::uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    mutable std::mutex mutex_;
    Handler handler_;
    std::vector<MirrorRequest> requests_;
    std::vector<std::thread> connections_;
    std::thread acceptor_;
};

}  // namespace tovren::testkit
