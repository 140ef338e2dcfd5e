// Builds: the page's request for a mode, each wanted mode's first build
// (from the store, the bundle or a download), pending updates of recently
// played modes, and the download and install of a build's three JSON files.
#include <algorithm>

#include <nlohmann/json.hpp>

#include "packs/core/catalogue/Delivery.h"
#include "packs/core/catalogue/PackNames.h"
#include "packs/core/catalogue/StreamIndexV2.h"
#include "packs/core/stream/PackStream.h"
#include "support/SerialQueue.h"

namespace tovren {

namespace {

// Mode and release joined, for example "m/7". A second request for the same release finds this key
// in jsonFetches_ and stops, while another release of the same mode gets its own download.
std::string downloadKey(const StreamEntry& entry) { return entry.mode + "/" + entry.release; }

// Null both when nothing is active and when the active build is a LegacyBuild, so callers treat an
// archive build as having no release to compare. The pointer reaches into the given state and
// lasts as long as its active build is left alone.
const StreamBuild* activeStream(const ModeState& state) {
    return state.active ? std::get_if<StreamBuild>(&*state.active) : nullptr;
}

}  // namespace

// Shared by the three file fetches of one build download.
struct PackStream::Download {
    std::map<std::string, std::string> files;
    // Holds the first failure word; later ones do not replace it.
    std::optional<std::string> failure;
    // Must equal the number of files fetchBuild asks for: the callback that brings it to 0 hands
    // the build to installFetched.
    int remaining = 3;
    // Bases this download has already counted a failure against: the three
    // files are fetched side by side, and one bad base must not climb its
    // back-off ladder three steps at once.
    std::set<std::string> charged;
};

nlohmann::json PackStream::ensure(const std::string& mode, bool retry) {
    nlohmann::json out;
    queue_->sync([&] {
        // Checked before anything else, so a name that is not a slug can neither enter wanted_ nor
        // be written to the store.
        if (!PackNames::isSlug(mode)) {
            out = {{"pack", nullptr}, {"checking", false}};
            return;
        }
        wanted_.insert(mode);
        // Has to follow the insertion, because notePlayed returns at once for a mode outside
        // wanted_. Passing true writes the wanted list now instead of waiting out the write
        // interval.
        notePlayed(mode, true);
        // Copied after notePlayed, which can reach reconcile and change this mode's state. The
        // copy is edited below and written back whole, so an earlier one would undo that change.
        ModeState st = modes_.count(mode) ? modes_[mode] : ModeState{};
        // A retry wipes this mode's failures and also two engine-wide marks, diskStopped_ and
        // netErrorsInRow_, so it can set other modes going again too.
        if (retry) {
            st.failed.reset();
            st.fillError.reset();
            st.updateFailed.reset();
            diskStopped_ = false;
            netErrorsInRow_ = 0;
            const StreamEntry* entry = index_ ? index_->entry(mode) : nullptr;
            if (entry) {
                for (const auto& url : entry->bases) bases_.erase(url);
            }
            // The active build and the waiting update carry their own entries, whose bases may
            // differ from those of the listed entry, so their base records are dropped here as
            // well as the verdicts on their pieces.
            auto forget = [this](const StreamBuild& build) {
                for (const auto& sha : build.delivery.digests()) {
                    missing_.erase(sha);
                    corruptFrom_.erase(sha);
                    absentFrom_.erase(sha);
                }
                for (const auto& url : build.entry.bases) bases_.erase(url);
            };
            if (const auto* active = activeStream(st)) forget(*active);
            if (st.update) forget(*st.update);
        }
        modes_[mode] = st;
        if (!st.active && !st.starting) {
            // Cleared even without retry: startWanted passes over a mode with a recorded failure,
            // so asking for the mode again is what earns it another attempt.
            modes_[mode].failed.reset();
            // launch loads a catalogue without setting indexAt_, so until a fetched one is
            // accepted this is false and the network is asked first. If that pass yields nothing,
            // endPass still calls startWanted with the held catalogue.
            bool fresh =
                indexAt_ && now() - *indexAt_ <= std::chrono::duration<double>(config_.indexMaxAge);
            if (fresh)
                startWanted();
            else
                refreshIndex(true);
        } else if (index_) {
            const StreamEntry* entry = index_->entry(mode);
            const StreamBuild* active = activeStream(st);
            bool current = active && active->release() == (entry ? entry->release : "");
            // Reached when a build is already active or starting. An archive build gives a null
            // active and so counts as not current; a waiting update is left to stand.
            if (entry && !current && !st.update) reconcile();
        }
        pump();
        // Taken after the steps above, so the answer reflects a build just made active or a check
        // just begun.
        auto pack = row(mode);
        out = {{"pack", pack ? *pack : nlohmann::json(nullptr)}, {"checking", checking_}};
    });
    return out;
}

// Gives wanted modes their first build, trying the installed builds, then the bundle, then a
// download. Each source must hold exactly the release the catalogue lists; an older installed one
// is not taken here. Modes with an active build belong to reconcile.
void PackStream::startWanted() {
    if (!index_ || stopped_) return;
    for (const auto& mode : wanted_) {  // a sorted set: ascending text order
        // Read as a copy, so that looking at a mode does not add an empty entry to modes_.
        ModeState st = modes_.count(mode) ? modes_[mode] : ModeState{};
        if (st.active || st.starting || st.failed) continue;
        const StreamEntry* entry = index_->entry(mode);
        if (!entry) continue;
        auto installed = std::find_if(installed_.begin(), installed_.end(), [&](const auto& b) {
            return b.mode() == mode && b.release() == entry->release;
        });
        if (installed != installed_.end()) {
            modes_[mode].active = *installed;
            continue;
        }
        auto shipped = bundled_.find(mode);
        if (shipped != bundled_.end() && shipped->second.release() == entry->release) {
            modes_[mode].active = shipped->second;
            continue;
        }
        fetchBuild(*entry, false);
    }
}

// Brings the waiting update of modes that are in fillModes and already have an active build into
// line with the catalogue. The active build itself is not touched: a newer release is placed in
// update, from installed_ or by download.
void PackStream::reconcile() {
    if (!index_ || stopped_) return;
    auto fill = fillModes();
    // Walks a copy, since fetchBuild can report a failure back into installFetched before it
    // returns, when no base is open.
    const std::vector<StreamEntry> entries = index_->entries;
    for (const auto& entry : entries) {
        const std::string& m = entry.mode;
        if (std::find(fill.begin(), fill.end(), m) == fill.end()) continue;
        auto found = modes_.find(m);
        if (found == modes_.end() || !found->second.active) continue;
        const StreamBuild* active = activeStream(found->second);
        if (active && active->release() == entry.release) continue;
        if (found->second.update) {
            StreamBuild u = *found->second.update;
            // The waiting update is already the listed release. Otherwise it is outdated: with 5
            // active, 6 waiting and 7 listed, 6 is removed from memory and the store before 7 is
            // sought.
            if (u.release() == entry.release) continue;
            auto at = std::find(installed_.begin(), installed_.end(), u);
            // A build that is also the active one stays installed, as the mode is still playing
            // from it.
            if (at != installed_.end() && !(active && *active == u)) {
                installed_.erase(at);
                store_.removeBuild(u);
            }
            found->second.update.reset();
        }
        // One failed attempt per listed build: the mark blocks this build alone, so a later one in
        // the catalogue is tried, and a retry through ensure clears it.
        if (found->second.updateFailed == entry.build) continue;
        auto installed = std::find_if(installed_.begin(), installed_.end(), [&](const auto& b) {
            return b.mode() == m && b.release() == entry.release;
        });
        if (installed != installed_.end()) {
            found->second.update = *installed;
            continue;
        }
        // Updates wait for an unconstrained, inexpensive path. The test comes after the search of
        // installed_, which costs no download, and startWanted has no such test for first builds.
        if (constrainedPath() || expensivePath()) continue;
        fetchBuild(entry, true);
    }
}

// Starts the three JSON fetches side by side over one shared Download. Each reports through its
// own callback, and the last to report passes the collected files or the first failure to
// installFetched.
void PackStream::fetchBuild(const StreamEntry& entry, bool isUpdate) {
    auto key = downloadKey(entry);
    if (jsonFetches_.contains(key)) return;
    if (!isUpdate) {
        auto& st = modes_[entry.mode];
        st.starting = true;
        st.failed.reset();
    }
    // The entry must exist before the loop: it marks the download as running, and fetchJSON adds
    // its fetches to it.
    jsonFetches_[key] = {};
    auto record = std::make_shared<Download>();
    auto generation = generation_;
    std::weak_ptr<PackStream> weak = weak_from_this();
    const std::pair<const char*, const FileRef*> files[] = {
        {"manifest.json", &entry.manifest},
        {"phrase-graph.json", &entry.graph},
        {"delivery.json", &entry.delivery},
    };
    for (const auto& [name, ref] : files) {
        Done done = [weak, generation, record, entry, isUpdate, key, name = std::string(name)](
                        std::optional<std::string> bytes, const std::string& word) {
            auto engine = weak.lock();
            // A callback from an earlier generation is dropped, so it cannot alter state that has
            // since been reset.
            if (!engine || engine->generation_ != generation) return;
            if (bytes)
                record->files[name] = std::move(*bytes);
            else if (!record->failure)
                record->failure = word;
            // A failed file does not end the download early. Waiting for all three means
            // installFetched runs once and no late callback finds the key gone.
            if (--record->remaining > 0) return;
            engine->jsonFetches_.erase(key);
            engine->installFetched(entry, record->files, record->failure, isUpdate);
        };
        fetchJSON(*ref, entry, {}, generation, record, std::move(done));
    }
}

// Tries the entry's bases in their order, calling itself with a growing tried set until a body
// matches or no base is left. It then calls done once, with the bytes or a failure word.
void PackStream::fetchJSON(const FileRef& ref, const StreamEntry& entry,
                           std::set<std::string> tried, std::int64_t started,
                           std::shared_ptr<Download> record, Done done) {
    auto at = now();
    const std::string* chosen = nullptr;
    for (const auto& url : entry.bases) {
        if (tried.contains(url)) continue;
        if (base(url).wake(at)) continue;
        chosen = &url;
        break;
    }
    if (!chosen || stopped_) {
        // With two bases, one still throttled and the other already tried without being throttled,
        // the word is "network"; "throttled" needs a pending throttle on all of them.
        bool allThrottled = std::all_of(entry.bases.begin(), entry.bases.end(), [&](auto& url) {
            auto until = base(url).throttledUntil;
            return until && *until > at;
        });
        return done(std::nullopt, allThrottled ? "throttled" : "network");
    }
    const std::string baseURL = *chosen;
    // Taken before the request starts, so a later failure is reported against the try under which
    // it was made, not one begun meanwhile.
    const Base::Try baseTry = base(baseURL).currentTry();
    std::weak_ptr<PackStream> weak = weak_from_this();
    auto finish = [weak, started, tried, baseURL, baseTry, ref, record, done,
                   entry](const BodyFetch::Result& result) mutable {
        auto engine = weak.lock();
        if (!engine || engine->generation_ != started) return;
        tried.insert(baseURL);
        // Bases skipped by wake are not in tried. With three bases and one asleep, two bad answers
        // give 2 of 3, so the outcome is not called "corrupt" or "host" but decided by the next
        // call.
        bool everyBase = tried.size() >= entry.bases.size();
        // True for the first of the three files to charge this base, false for the others.
        auto firstCharge = [&] { return record->charged.insert(baseURL).second; };
        auto fail = [&] {
            if (firstCharge()) engine->failed(baseURL, baseTry);
        };
        if (result.body) {
            if (StreamStore::matches(*result.body, ref)) {
                engine->succeeded(baseURL);
                return done(*result.body, "");
            }
            fail();
            if (everyBase) return done(std::nullopt, "corrupt");
        } else if (!result.status) {
            // No status means no answer came at all. These are counted per request, without the
            // once-per-download limit that charges have.
            fail();
            ++engine->netErrorsInRow_;
        } else if (*result.status == 404 || *result.status == 410) {
            fail();
            if (everyBase) return done(std::nullopt, "host");
        } else if (*result.status == 429) {
            if (firstCharge()) engine->throttle(baseURL, std::nullopt, baseTry);
        } else {
            fail();
        }
        // Reached by failures that did not settle the file; the base just used is now in tried, so
        // the next call picks another.
        engine->fetchJSON(ref, entry, std::move(tried), started, std::move(record),
                          std::move(done));
    };
    // Files are named by their digest. The base is joined to it as it stands, with no slash added.
    auto fetch = BodyFetch::start(baseURL + ref.sha256 + ".json", ref.bytes,
                                  StreamIndexV2::isMirror(baseURL), config_.allowLoopbackHTTP,
                                  config_.jsonDeadlines, *session_, std::move(finish));
    jsonFetches_[downloadKey(entry)].push_back(fetch);
}

void PackStream::installFetched(const StreamEntry& entry,
                                const std::map<std::string, std::string>& files,
                                const std::optional<std::string>& failure, bool isUpdate) {
    auto state = modes_.find(entry.mode);
    // Cleared before success or failure is known, since startWanted would go on passing over a
    // mode left marked as starting.
    if (!isUpdate && state != modes_.end()) state->second.starting = false;
    // A first build's failure keeps its word in failed. A failed update keeps just the build, for
    // reconcile to skip, and the active build plays on.
    auto fail = [&](const std::string& word) {
        if (state == modes_.end()) return;
        if (isUpdate)
            state->second.updateFailed = entry.build;
        else
            state->second.failed = word;
    };
    // The catalogue's text is stored along with the build, so nothing can be installed without
    // one.
    if (failure || files.size() != 3 || !index_) return fail(failure.value_or("network"));
    StreamBuild built;
    try {
        built = store_.install(entry, files, index_->text, config_.publicKey,
                               config_.allowLoopbackHTTP);
    } catch (const DeliveryError&) {
        return fail("corrupt");
    } catch (...) {
        // Anything thrown other than a DeliveryError is put down to the disk rather than to the
        // files' contents.
        return fail("disk");
    }
    // Keeps one record per mode and release when the same release is installed again.
    std::erase_if(installed_, [&](const StreamBuild& b) {
        return b.mode() == built.mode() && b.release() == built.release();
    });
    installed_.push_back(built);
    if (state != modes_.end()) {
        auto& st = state->second;
        if (!st.active) {
            st.active = built;
        } else {
            const StreamBuild* active = activeStream(st);
            // A mode that already plays something is not switched here; the new build waits as its
            // update, unless it is the release being played.
            if (!active || active->release() != built.release()) st.update = built;
        }
        // An archive build still playing can lend the new build its matching pieces, which saves
        // downloading them.
        if (st.active && std::holds_alternative<LegacyBuild>(*st.active)) migrate(entry.mode);
    }
    pump();
}

}  // namespace tovren
