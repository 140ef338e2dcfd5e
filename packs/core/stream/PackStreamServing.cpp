// The engine's read side for the page: listings, build files, piece
// lengths, cached lists and the pieces themselves, from the cache, the
// bundle or an urgent download.
#include <algorithm>

#include <nlohmann/json.hpp>

#include "packs/core/catalogue/StreamIndexV2.h"
#include "packs/core/stream/PackStream.h"
#include "support/AtomicFile.h"
#include "support/SerialQueue.h"

namespace tovren {

namespace {

// Null means the path could not be read as a file; an empty regular file gives an empty string
// instead.
std::optional<std::string> readWhole(const std::filesystem::path& path) {
    // A folder opens like a file and reads as empty: that is no piece.
    std::error_code error;
    if (!std::filesystem::is_regular_file(path, error)) return std::nullopt;
    // Read through a close-on-exec descriptor, unlike a file stream's.
    FileRead read = readWholeFile(path);
    if (read.status != FileRead::Status::ok) return std::nullopt;
    return std::move(read.bytes);
}

}  // namespace

// The pack id must be that of the active build, so a page still asking with the id of a replaced
// build gets null. The pointer reaches into modes_ and is for use on queue_, before anything
// changes the mode's state.
const Active* PackStream::activeFor(const std::string& mode, const std::string& pack) const {
    auto state = modes_.find(mode);
    if (state == modes_.end() || !state->second.active) return nullptr;
    if (activeId(*state->second.active) != pack) return nullptr;
    return &*state->second.active;
}

// Gives at most one pack, the active build. A stream build also says whether its pieces are
// complete, judged by durable copies; an archive build has its id alone.
nlohmann::json PackStream::listing(const std::string& mode) {
    nlohmann::json out = {{"packs", nlohmann::json::array()}};
    queue_->sync([&] {
        auto state = modes_.find(mode);
        if (state == modes_.end() || !state->second.active) return;
        const Active& active = *state->second.active;
        if (auto* stream = std::get_if<StreamBuild>(&active)) {
            out["packs"].push_back(
                {{"id", stream->id()}, {"stream", {{"complete", isDurablyComplete(*stream)}}}});
        } else {
            out["packs"].push_back({{"id", std::get<LegacyBuild>(active).id}});
        }
    });
    return out;
}

std::optional<std::string> PackStream::buildFile(const std::string& mode, const std::string& pack,
                                                 const std::string& name) {
    // The name is joined to the build's folder below, so nothing but these two fixed names gets
    // through.
    if (name != "manifest.json" && name != "phrase-graph.json") return std::nullopt;
    std::optional<std::filesystem::path> folder;
    queue_->sync([&] {
        if (const auto* active = activeFor(mode, pack)) folder = activeDirectory(*active);
    });
    if (!folder) return std::nullopt;
    // The folder is looked up on queue_ but the file is read outside it, so the disk read does not
    // hold up the engine. A build removed in between reads as null.
    return readWhole(*folder / name);
}

// The length comes from the build's own listing, not from the disk, so it is known for pieces not
// yet downloaded.
std::optional<std::int64_t> PackStream::pieceLength(const std::string& mode,
                                                    const std::string& pack,
                                                    const std::string& name) {
    std::optional<std::int64_t> out;
    queue_->sync([&] {
        const auto* active = activeFor(mode, pack);
        if (!active) return;
        if (auto* stream = std::get_if<StreamBuild>(&*active)) {
            if (auto* piece = stream->delivery.piece(name)) out = piece->bytes;
        } else {
            auto& pieces = std::get<LegacyBuild>(*active).pieces;
            if (auto found = pieces.find(name); found != pieces.end()) out = found->second;
        }
    });
    return out;
}

// Null means no active build; an active build with nothing stored yet gives an empty list. Pieces
// still being written are left out by isDurable, while an archive build lists its whole set.
std::optional<nlohmann::json> PackStream::cachedList(const std::string& mode) {
    std::optional<nlohmann::json> out;
    queue_->sync([&] {
        auto state = modes_.find(mode);
        if (state == modes_.end() || !state->second.active) return;
        auto files = nlohmann::json::array();
        const Active& active = *state->second.active;
        if (auto* stream = std::get_if<StreamBuild>(&active)) {
            for (const auto& piece : stream->delivery.files) {
                if (isDurable(piece.sha256)) files.push_back(piece.name);
            }
            out = nlohmann::json{{"release", stream->release()}, {"files", std::move(files)}};
        } else {
            const auto& legacy = std::get<LegacyBuild>(active);
            for (const auto& [name, bytes] : legacy.pieces) files.push_back(name);  // map: sorted
            out = nlohmann::json{{"release", legacy.build}, {"files", std::move(files)}};
        }
    });
    return out;
}

void PackStream::piece(const std::string& mode, const std::string& pack, const std::string& name,
                       std::function<void(PieceAnswer)> reply) {
    std::weak_ptr<PackStream> weak = weak_from_this();
    // Returns to the caller at once; the answer arrives through reply, which is called with
    // unavailable if the engine is gone by then.
    queue_->async([weak, mode, pack, name, reply = std::move(reply)]() mutable {
        auto engine = weak.lock();
        if (!engine) {
            reply(PieceAnswer::unavailable());
            return;
        }
        engine->servePiece(mode, pack, name, std::move(reply));
    });
}

// Answers straight away when the piece is on hand or cannot be had; otherwise the reply is parked
// with wait and an urgent download is asked for.
void PackStream::servePiece(const std::string& mode, const std::string& pack,
                            const std::string& name, std::function<void(PieceAnswer)> reply) {
    const auto* chosen = activeFor(mode, pack);
    if (!chosen) return reply(PieceAnswer::notListed());
    if (const auto* legacy = std::get_if<LegacyBuild>(chosen)) {
        if (!legacy->pieces.contains(name)) return reply(PieceAnswer::notListed());
        auto bytes = readWhole(legacy->directory / name);
        if (!bytes) return reply(PieceAnswer::notListed());
        notePlayed(mode, false);
        return reply(PieceAnswer::of(std::move(*bytes)));
    }
    const auto& active = std::get<StreamBuild>(*chosen);
    const DeliveryPiece* found = active.delivery.piece(name);
    if (!found) return reply(PieceAnswer::notListed());
    DeliveryPiece piece = *found;
    // Held here: a play may change the mode's active build.
    const BuildPtr build = sharedBuild(active);
    notePlayed(mode, false);
    servedAt_[piece.sha256] = now();
    if (auto bytes = readCached(piece)) return reply(PieceAnswer::of(std::move(bytes)));
    // A stopped engine fetches nothing: as if the network were gone.
    if (missing_.contains(piece.sha256) || !pathSatisfied_ || stopped_ ||
        freeBytes() < piece.bytes + config_.urgentMargin) {
        // Refused now rather than left to run into the timeout. On space: with 51 MB free, a
        // margin of 50 MB and a piece of 2 MB, 52 MB are needed and the piece is not fetched.
        return reply(PieceAnswer::unavailable());
    }
    // Parked before the download is asked for, since answer does nothing when it finds no waiter
    // for the digest.
    wait(piece.sha256, std::move(reply));
    askUrgent(piece, build);
}

// Looks among pieces being stored, then the cache, then the bundle. Null tells servePiece to
// fetch. A copy is hashed the first time it is read and then noted in served_, so later reads skip
// the hash.
std::shared_ptr<const std::string> PackStream::readCached(const DeliveryPiece& piece) {
    // Checked on arrival and still on its way to the disk: the writer's own
    // memory, shared, or once written its part file.
    if (auto held = storing_.find(piece.sha256); held != storing_.end())
        return held->second->read(store_.pieceURL(piece.sha256));
    bool fromCache = cached_.contains(piece.sha256);
    std::filesystem::path source;
    if (fromCache) {
        source = store_.pieceURL(piece.sha256);
    } else if (auto shipped = bundledPieces_.find(piece.sha256); shipped != bundledPieces_.end()) {
        source = shipped->second;
    } else {
        return nullptr;
    }
    auto read = readWhole(source);
    if (!read) {
        // A copy that cannot be read is no copy: forgotten for the run, so
        // the piece is fetched instead of waited for in vain. The file itself
        // is left alone.
        if (fromCache)
            cached_.erase(piece.sha256);
        else
            bundledPieces_.erase(piece.sha256);
        return nullptr;
    }
    auto bytes = std::make_shared<const std::string>(std::move(*read));
    if (served_.contains(piece.sha256)) return bytes;
    // The size is compared first, so a truncated copy is rejected without hashing it.
    if (static_cast<std::int64_t>(bytes->size()) == piece.bytes &&
        StreamIndexV2::sha256(*bytes) == piece.sha256) {
        served_.insert(piece.sha256);
        return bytes;
    }
    if (fromCache) {
        // A cached copy with the wrong content is deleted from disk and memory, which lets the
        // piece be fetched again. A bundled one is just forgotten.
        store_.removePiece(piece.sha256);
        cached_.erase(piece.sha256);
    } else {
        bundledPieces_.erase(piece.sha256);
    }
    return nullptr;
}

// Records a play and, if that play brings the mode into fillModes, looks for its update. The set
// is taken before and after the new time is stored, because the time may be what changes it.
void PackStream::notePlayed(const std::string& mode, bool persist) {
    if (!wanted_.contains(mode)) return;
    auto before = fillModes();
    bool wasFilling = std::find(before.begin(), before.end(), mode) != before.end();
    played_[mode] = nowMs();
    auto written = playedWrittenAt_.find(mode);
    auto at = now();
    // The time in memory is renewed at each play, but the disk is written on the first play of the
    // run, when persist asks, or once playedWriteEvery has passed, so a stream of piece requests
    // does not cause a stream of writes.
    if (written == playedWrittenAt_.end() || persist ||
        at - written->second >= std::chrono::duration<double>(config_.playedWriteEvery)) {
        // Set before the write, so a failed one is also not repeated until the interval has
        // passed, unless persist asks.
        playedWrittenAt_[mode] = at;
        try {
            store_.saveWanted(wanted_, played_);
        } catch (...) {
            // Written again with a later play.
        }
    }
    // A mode that was already in the set gains nothing from another look at the catalogue.
    if (wasFilling) return;
    auto after = fillModes();
    if (std::find(after.begin(), after.end(), mode) != after.end()) reconcile();
    pump();
}

// Parks a reply under its digest and starts a timeout of its own: 2.5 seconds becomes 2500 ms. The
// id lets the timeout find this waiter among others for the same piece; the others and the
// download go on.
void PackStream::wait(const std::string& sha, std::function<void(PieceAnswer)> reply) {
    auto id = ++waiterSeq_;
    waiters_[sha].push_back({id, std::move(reply)});
    std::weak_ptr<PackStream> weak = weak_from_this();
    auto generation = generation_;
    auto delay = std::chrono::milliseconds(
        static_cast<std::int64_t>(std::llround(std::max(0.0, config_.urgentWait) * 1000)));
    queue_->asyncAfter(delay, [weak, generation, sha, id] {
        auto engine = weak.lock();
        if (!engine || engine->generation_ != generation) return;
        auto list = engine->waiters_.find(sha);
        if (list == engine->waiters_.end()) return;
        auto& waiters = list->second;
        auto it = std::find_if(waiters.begin(), waiters.end(),
                               [id](const Waiter& waiter) { return waiter.id == id; });
        // Not found means answer has already replied, so the reply is not called twice.
        if (it == waiters.end()) return;
        // Moved out before the erase destroys the waiter, and called last, when waiters_ is
        // already in order should the reply lead back here.
        auto reply = std::move(it->reply);
        waiters.erase(it);
        if (waiters.empty()) engine->waiters_.erase(list);
        reply(PieceAnswer::unavailable());
    });
}

void PackStream::answer(const std::string& sha, PieceAnswer answer) {
    auto list = waiters_.find(sha);
    if (list == waiters_.end()) return;
    // The list leaves the map before any reply runs, so a reply that asks for the same piece again
    // starts a new list instead of changing the one being walked.
    auto waiters = std::move(list->second);
    waiters_.erase(list);
    // The bytes are shared: each waiter gets the same memory, not a copy.
    for (auto& waiter : waiters) waiter.reply(answer);
}

// Queues an urgent download unless the piece is already being fetched urgently, is queued, or is
// just now arriving in a running fill. The caller's reply is already parked, so returning early
// still leaves it to be answered.
void PackStream::askUrgent(const DeliveryPiece& piece, const BuildPtr& build) {
    const auto& sha = piece.sha256;
    if (urgent_.contains(sha)) return;
    for (const auto& queued : urgentQueue_) {
        if (queued.piece.sha256 == sha) return;
    }
    for (const auto& unit : fills_) {
        if (unit->build->release() != build->release() || unit->segment != piece.segment) continue;
        auto digests = unit->digests();
        if (std::find(digests.begin(), digests.end(), sha) == digests.end()) continue;
        // A fill that has not started or has already finished cannot be counted on to bring the
        // piece.
        if (!unit->fetch || !unit->fetch->started() || unit->fetch->finished()) continue;
        if (unit->fetch->checking(sha)) return;  // arrived, its verdict on the way
        auto at = unit->fetch->position();
        // For a piece spanning 1000 to 1500, a fill at 1200 is in the middle of it and is waited
        // for. At 600 it has not reached the piece, and at 1500 it is past it, so both lead to a
        // separate request.
        if (at >= piece.offset && at < piece.end()) return;  // that fill brings it
    }
    urgentQueue_.push_back({piece, build});
    pump();
}

void PackStream::startUrgent(const UrgentAsk& ask) {
    const DeliveryPiece& piece = ask.piece;
    // A unit of one piece. The range names its last byte while end() is one past it, so offset
    // 1000 and end 1500 become 1000 to 1499.
    auto unit = std::make_shared<Unit>(ask.build, piece.segment, std::vector<DeliveryPiece>{piece},
                                       ByteRange{piece.offset, piece.end() - 1}, true);
    // Entered before the run starts, so a further ask for this digest finds it in urgent_ and
    // stops.
    urgent_[piece.sha256] = unit;
    run(unit);
}

}  // namespace tovren
