/*
 * Both receive methods work through the same gates: the sender, then the exact set of keys, then
 * the values. Nothing is stored until all of them have passed, so a refused report returns false
 * and leaves the earlier state standing. The audio core keeps a set with one id for each playing
 * source, while the focus core keeps a single optional session id. The focus core borrows the
 * audio core's sender check, so the two accept the same senders.
 */
#include "guards/LifecycleCores.h"

#include <array>
#include <nlohmann/json.hpp>

#include "guards/AppNavigationPolicy.h"
#include "support/Ascii.h"

namespace tovren {
namespace {

// Equal size plus the presence of each listed key rules out extra keys, as long as the list names
// no key twice. A body with "version", "id", "state" and one more key has size 4 against 3 and
// fails.
bool hasExactKeys(const Json& body, std::initializer_list<std::string_view> keys) {
    if (!body.is_object() || body.size() != keys.size()) return false;
    for (const auto key : keys) {
        if (!json::member(body, key)) return false;
    }
    return true;
}

// The number 1 (1 or 1.0), never a Boolean or a text.
bool isVersionOne(const Json* value) {
    const auto number = value ? json::asNumber(*value) : std::nullopt;
    return number && *number == 1.0;
}

// 1 to `limit` bytes, each an ASCII letter or digit or one of `extra`.
bool isToken(const std::string& text, std::size_t limit, std::string_view extra) {
    if (text.empty() || text.size() > limit) return false;
    for (const char c : text) {
        if (!ascii::isAlphanumeric(c) && extra.find(c) == std::string_view::npos) return false;
    }
    return true;
}

// Matched by exact text, letter case included. The size is fixed at 6: a row dropped without
// lowering it would leave an entry with empty text that reads as idle.
constexpr std::array<std::pair<std::string_view, AudioLifecycleMessage::State>, 6> kStates = {{
    {"idle", AudioLifecycleMessage::State::idle},
    {"loading", AudioLifecycleMessage::State::loading},
    {"playing", AudioLifecycleMessage::State::playing},
    {"paused", AudioLifecycleMessage::State::paused},
    {"unavailable", AudioLifecycleMessage::State::unavailable},
    {"interrupted", AudioLifecycleMessage::State::interrupted},
}};

}  // namespace

std::optional<AudioLifecycleMessage> AudioLifecycleMessage::parse(const Json& body) {
    if (!hasExactKeys(body, {"version", "id", "state"})) return std::nullopt;
    if (!isVersionOne(json::member(body, "version"))) return std::nullopt;
    // Indexing a const Json needs the key to exist, which hasExactKeys has settled above.
    const auto id = json::asString(body["id"]);
    const auto state = json::asString(body["state"]);
    if (!id || !state || !isToken(*id, 64, "_-")) return std::nullopt;
    for (const auto& [text, value] : kStates) {
        if (*state == text) return AudioLifecycleMessage{*id, value};
    }
    return std::nullopt;
}

bool AudioLifecycleCore::trusted(const LifecycleSender& sender, std::string_view appURL) {
    // The three addresses must all match: a web view already showing another origin is refused
    // even if its frame still names the application's.
    return sender.mainFrame && AppNavigationPolicy::isAppOrigin(sender.securityOrigin, appURL) &&
           AppNavigationPolicy::isAppOrigin(sender.frameURL, appURL) &&
           AppNavigationPolicy::isAppOrigin(sender.webViewURL, appURL);
}

bool AudioLifecycleCore::receive(const Json& body, const LifecycleSender& sender,
                                 std::string_view appURL) {
    if (!trusted(sender, appURL)) return false;
    const auto message = AudioLifecycleMessage::parse(body);
    if (!message) return false;
    switch (message->state) {
        case AudioLifecycleMessage::State::playing:
            // A set, so repeated reports for one source count once. After "a", "a" and "b" play,
            // one pause of "a" leaves {"b"}, and the application stays alive until "b" stops too.
            // Erasing an id that is not held changes nothing, and the report still counts as
            // accepted.
            playingIDs_.insert(message->id);
            break;
        case AudioLifecycleMessage::State::idle:
        case AudioLifecycleMessage::State::paused:
        case AudioLifecycleMessage::State::unavailable:
            playingIDs_.erase(message->id);
            break;
        case AudioLifecycleMessage::State::loading:
        case AudioLifecycleMessage::State::interrupted:
            break;  // a source that plays keeps playing
    }
    return true;
}

bool FocusLifecycleCore::receive(const Json& body, const LifecycleSender& sender,
                                 std::string_view appURL) {
    if (!AudioLifecycleCore::trusted(sender, appURL)) return false;
    if (!hasExactKeys(body, {"version", "sessionId", "state"})) return false;
    if (!isVersionOne(json::member(body, "version"))) return false;
    const auto state = json::asString(body["state"]);
    if (!state) return false;
    const Json& session = body["sessionId"];
    // An idle report must carry the key with an explicit null; it ends whichever session is held.
    if (*state == "idle") {
        if (!session.is_null()) return false;
        sessionId_.reset();
        return true;
    }
    if (*state == "running" || *state == "paused") {
        const auto id = json::asString(session);
        if (!id || !isToken(*id, 128, "-:_")) return false;
        // Replaces any earlier session, so at most one is held; a paused one counts as much as a
        // running one.
        sessionId_ = *id;
        return true;
    }
    return false;
}

}  // namespace tovren
