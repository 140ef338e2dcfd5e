/*
 * Answers requests for sound packs from the engine, in two ways. servePack works out what an audio
 * path names and sends listings, build files and lengths at once, while the bytes of a piece come
 * through a callback that posts the answer to the server queue. Its false means nothing was sent,
 * so the static files can still answer. routePacks checks the method first, then for changes the
 * page, and only then looks for an engine, so those refusals are the same with or without one.
 */
#include "server/PackRoutes.h"

#include <nlohmann/json.hpp>

#include "server/http/LocalConnection.h"
#include "server/http/LocalRequest.h"
#include "server/http/LocalResponse.h"
#include "server/StaticFiles.h"
#include "server/http/TcpConnection.h"
#include "guards/LocalRequestGuard.h"
#include "packs/core/stream/PackHostPaths.h"
#include "packs/core/stream/PackStream.h"

namespace tovren {

namespace {

constexpr std::string_view plainType = "text/plain; charset=utf-8";

// Takes the part after the last dot: "a.b.ogg" gives "ogg", while a name with no dot or with its
// only dot at the end gives empty text.
std::string extensionOf(const std::string& name) {
    auto dot = name.rfind('.');
    return dot == std::string::npos ? std::string() : name.substr(dot + 1);
}

// A head with the body's length and no body (HEAD), or the whole answer.
void sendFound(LocalConnection& connection, bool head, std::string_view type, std::string body,
               bool noStore) {
    SendOptions options;
    options.contentType = std::string(type);
    options.noStore = noStore;
    if (head) {
        // The length is read before the body is emptied; the other way round HEAD would declare 0.
        options.declaredLength = body.size();
        body.clear();
    }
    LocalResponse::send(connection, 200, std::move(body), options);
}

std::optional<std::string_view> header(const LocalRequest& request, const char* name) {
    auto found = request.headers.find(name);
    if (found == request.headers.end()) return std::nullopt;
    return std::string_view(found->second);
}

}  // namespace

PackRoutes::PackRoutes(std::shared_ptr<PackStream> engine, Context context)
    : engine_(std::move(engine)), context_(std::move(context)) {}

bool PackRoutes::servePack(const std::shared_ptr<LocalConnection>& connection,
                           std::string_view method, const std::string& path) {
    if (!engine_) return false;
    auto request = PackHost::request(path);
    if (!request) return false;
    const std::string& mode =
        std::visit([](const auto& r) -> const std::string& { return r.mode; }, *request);
    // A web application that ships its own packs is served as plain files.
    std::error_code error;
    // With the error code, exists does not throw; a check that fails counts as no file, and the
    // engine goes on to answer.
    if (std::filesystem::exists(context_.root / "audio" / "produced" / mode / "packs.json", error))
        return false;
    // Anything but HEAD is handled as GET, so the caller must have ruled out other methods.
    const bool head = method == "HEAD";

    if (const auto* listing = std::get_if<PackHost::Listing>(&*request)) {
        // A listing that cannot be written as JSON becomes an empty one, still with status 200.
        auto body = json::compact(engine_->listing(listing->mode)).value_or(R"({"packs":[]})");
        sendFound(*connection, head, "application/json", std::move(body), true);
        return true;
    }
    const auto& file = std::get<PackHost::File>(*request);
    if (file.name == "manifest.json" || file.name == "phrase-graph.json") {
        auto bytes = engine_->buildFile(file.mode, file.pack, file.name);
        if (!bytes) return false;
        sendFound(*connection, head, "application/json", std::move(*bytes), false);
        return true;
    }
    const std::string type(StaticFiles::mime(extensionOf(file.name)));
    if (head) {
        // HEAD needs only the length, so it is answered here without asking for the bytes.
        auto length = engine_->pieceLength(file.mode, file.pack, file.name);
        if (!length) return false;
        SendOptions options;
        options.contentType = type;
        options.declaredLength = static_cast<std::size_t>(*length);
        LocalResponse::send(*connection, 200, std::string(), options);
        return true;
    }
    // The callback may run after this method has returned, so it holds its own hub, connection and
    // type and does not touch this object.
    auto hub = context_.hub;
    engine_->piece(file.mode, file.pack, file.name, [hub, connection, type](PieceAnswer answer) {
        // Written on the server queue; a server that is gone closes instead.
        bool posted = hub->post([hub, connection, type, answer = std::move(answer)]() mutable {
            if (hub->stopped()) return connection->cancel();
            SendOptions options;
            switch (answer.kind) {
                case PieceAnswer::Kind::bytes:
                    options.contentType = type;
                    // The engine's own memory goes out as it is: no copy.
                    LocalResponse::send(*connection, 200, std::move(answer.body), options);
                    return;
                case PieceAnswer::Kind::notListed:
                    options.contentType = std::string(plainType);
                    LocalResponse::send(*connection, 404, std::string("not found"), options);
                    return;
                case PieceAnswer::Kind::unavailable:
                    options.contentType = std::string(plainType);
                    // Keeps a cache from holding on to the failure; the 404 above carries no such
                    // mark.
                    options.noStore = true;
                    LocalResponse::send(*connection, 503, std::string("not available"), options);
                    return;
            }
        });
        // A task the hub did not take will not run, so the connection is closed here; otherwise
        // the client would wait for an answer that never comes.
        if (!posted) connection->cancel();
    });
    return true;
}

bool PackRoutes::pageMayChange(const LocalRequest& request) const {
    // An unset ownsListener counts as not owning the port, so changes are refused.
    if (!context_.ownsListener || !context_.ownsListener()) return false;
    return LocalRequestGuard::pageSecretAllowed(
        header(request, "host"), header(request, "origin"), header(request, "sec-fetch-site"),
        header(request, "x-tovren-page"), context_.pageSecret, context_.port);
}

void PackRoutes::routePacks(const std::shared_ptr<LocalConnection>& connection,
                            const LocalRequest& request, const std::string& path) {
    auto& out = *connection;
    const std::string& method = request.method;
    auto wrongMethod = [&] { LocalResponse::sendError(out, 405, "method not allowed"); };
    auto refused = [&] { LocalResponse::sendError(out, 403, "page not allowed", true); };

    if (path == "/api/packs") {
        if (method != "GET") return wrongMethod();
        if (!engine_) {
            // Without an engine the answers differ by route: this one and ensure give an empty
            // result with 200, clear and the mode's list give 404.
            return LocalResponse::sendJSON(out, 200,
                                           {{"packs", Json::array()}, {"checking", false}}, true);
        }
        return LocalResponse::sendJSON(out, 200, engine_->status(), true);
    }
    if (path == "/api/packs/clear") {
        if (method != "POST") return wrongMethod();
        if (!pageMayChange(request)) return refused();
        if (!engine_) return LocalResponse::sendError(out, 404, "not found", true);
        return LocalResponse::sendJSON(out, 200, engine_->clearDownloaded(), true);
    }
    auto route = PackHost::modeRoute(path);
    if (!route) return LocalResponse::sendError(out, 404, "not found");
    const auto& [mode, action] = *route;
    if (action == "ensure") {
        if (method != "POST") return wrongMethod();
        if (!pageMayChange(request)) return refused();
        if (!engine_) {
            return LocalResponse::sendJSON(out, 200, {{"pack", nullptr}, {"checking", false}},
                                           true);
        }
        return LocalResponse::sendJSON(
            out, 200, engine_->ensure(mode, PackHost::isRetry(request.body)), true);
    }
    // An action other than ensure ends up here and is read as a request for the mode's list.
    if (method != "GET") return wrongMethod();
    // No engine and no list held give the same 404, marked no-store so that a list that arrives
    // later is seen.
    std::optional<Json> listed = engine_ ? engine_->cachedList(mode) : std::nullopt;
    if (!listed) return LocalResponse::sendError(out, 404, "not found", true);
    LocalResponse::sendJSON(out, 200, *listed, true);
}

}  // namespace tovren
