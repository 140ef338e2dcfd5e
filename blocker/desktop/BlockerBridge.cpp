/*
 * Turns page messages into calls on the blocking engine or the desktop and sends back JSON
 * answers. A message passes the frame check, then the parser, then a visitor with one branch per
 * command; each branch answers through the same callback, at once or after a desktop completion
 * has been moved to the main queue. A generation counter ties every answer and the cached app list
 * to the document that asked. Commands that alter what is enforced or shown also call the change
 * hook, before they answer.
 */
#include "blocker/desktop/BlockerBridge.h"

#include <cmath>
#include <nlohmann/json.hpp>

#include "blocker/core/BlockerCore.h"
#include "blocker/core/BlockerError.h"
#include "blocker/desktop/BlockerSystem.h"
#include "blocker/desktop/BridgeCommand.h"
#include "support/Encoding.h"
#include "support/Iso8601.h"
#include "support/Queue.h"
#include "support/Url.h"

namespace tovren {
namespace {

constexpr const char* kNavigated = "navigated";

// The reply of one message; whoever answers takes it out first.
struct OnceReply {
    BlockerBridge::Reply reply;
    void answer(std::optional<Json> value, std::optional<std::string> error) {
        // The callback is taken out before it is called, so a second answer, even one made from
        // inside the callback, finds nothing and is dropped.
        auto callback = std::exchange(reply, nullptr);
        if (!callback) return;
        if (error) value.reset();
        callback(std::move(value), std::move(error));
    }
};

std::string timeText(BlockerDate date) {
    const double micros = std::round(unixSecondsFromBlockerDate(date) * 1'000'000.0);
    return iso8601::formatFractional(
        SystemTime(std::chrono::microseconds(static_cast<std::int64_t>(micros))));
}

Json ok() { return Json{{"ok", true}}; }

// Rethrows the stored exception to sort it by type: a BlockerError gives its page code, anything
// else gives "invalid".
std::string errorCode(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const BlockerError& error) {
        return std::string(BlockerError::pageCode(error.code()));
    } catch (...) {
        return "invalid";
    }
}

}  // namespace

BlockerBridge::BlockerBridge(std::shared_ptr<BlockerCore> core,
                             std::shared_ptr<BlockerSystem> system, std::string allowedOrigin,
                             BlockerTimeFormat timeFormat, Queue& main)
    : allowedOrigin_(std::move(allowedOrigin)),
      core_(std::move(core)),
      system_(std::move(system)),
      main_(main),
      timeFormat_(timeFormat) {}

Json BlockerBridge::encode(const BlockList& list) {
    Json items = Json::array();
    for (const auto& item : list.items) items.push_back({{"id", item.id}, {"name", item.name}});
    Json windows = Json::array();
    for (const auto& window : list.windows) {
        windows.push_back({{"id", window.id},
                           {"days", window.days},
                           {"start", window.start},
                           {"end", window.end}});
    }
    return {{"on", list.on}, {"rev", list.rev}, {"items", items}, {"windows", windows}};
}

// Two origins have to agree with allowedOrigin_: that of the sending frame and that of the page
// the web view shows now. A message from a subframe, or one without a current URL, is refused.
bool BlockerBridge::trusted(const BridgeFrame& frame) const {
    if (!frame.isMainFrame || frame.securityOrigin != allowedOrigin_ || !frame.webViewURL)
        return false;
    const auto parts = splitUrl(*frame.webViewURL);
    if (!parts || parts->scheme.empty() || parts->host.empty()) return false;
    std::string shown = parts->scheme + "://" + parts->host;
    if (parts->port) shown += ":" + std::to_string(*parts->port);
    return shown == allowedOrigin_;
}

void BlockerBridge::receive(const Json& body, const BridgeFrame& frame, Reply reply) {
    // Captured when the message arrives, so later answers can be matched with the document that
    // sent it.
    const std::uint64_t g = generation_;
    auto once = std::make_shared<OnceReply>(OnceReply{std::move(reply)});
    // The generation is compared when the answer is given, not when the work starts. If a message
    // came in at generation 3 and documentDidChange made it 4, the finished result is discarded
    // and the page gets "navigated". The weak pointer gives the same outcome once the bridge is
    // gone, and keeps pending desktop work from holding it alive.
    const Respond respond = [weak = weak_from_this(), g, once](std::optional<Json> value,
                                                               std::optional<std::string> error) {
        const auto bridge = weak.lock();
        if (!bridge || bridge->generation_ != g) {
            once->answer(std::nullopt, std::string(kNavigated));
            return;
        }
        once->answer(std::move(value), std::move(error));
    };
    if (!trusted(frame)) {
        respond(std::nullopt, "forbidden");
        return;
    }
    std::optional<BridgeCommand> command;
    try {
        command = BridgeCommand::parse(body);
    } catch (...) {
        respond(std::nullopt, "invalid");
        return;
    }
    run(*command, respond);
}

void BlockerBridge::documentDidChange() {
    // Outdates all answers still owed without tracking them; a scan still running also sees the
    // new number and leaves the cache alone.
    ++generation_;
    scanCache_.reset();
}

void BlockerBridge::changed() {
    if (onChange) onChange();
}

// The command belongs to the caller's stack frame and ends with it. Branches that finish later
// therefore copy what they need, along with respond, into their callbacks.
void BlockerBridge::run(BridgeCommand& command, const Respond& respond) {
    using C = BridgeCommand;
    BlockerCore& core = *core_;
    std::visit(
        [&](auto& c) {
            using T = std::decay_t<decltype(c)>;
            if constexpr (std::is_same_v<T, C::SetTimeFormat>) {
                // An unchanged format is still answered with ok, but the change hook is not
                // called.
                if (!(c.format == timeFormat_)) {
                    timeFormat_ = c.format;
                    changed();
                }
                respond(ok(), std::nullopt);
            } else if constexpr (std::is_same_v<T, C::SetList>) {
                try {
                    const BlockList list =
                        core.setList(c.on, std::move(c.items), std::move(c.windows), c.expectRev);
                    changed();
                    respond(Json{{"ok", true}, {"list", encode(list)}}, std::nullopt);
                } catch (const BlockerError& error) {
                    // A stale revision is answered as a value, not as an error, because an error
                    // would drop the value. The page thus receives the current list together with
                    // the refusal.
                    if (error.code() == BlockerError::Code::stale) {
                        respond(
                            Json{{"ok", false}, {"error", "stale"}, {"list", encode(core.list())}},
                            std::nullopt);
                    } else {
                        respond(std::nullopt, "invalid");
                    }
                } catch (...) {
                    respond(std::nullopt, "invalid");
                }
            } else if constexpr (std::is_same_v<T, C::SetOpenAtLogin>) {
                // The answer carries the word the system reports after the attempt, which need not
                // match what was asked.
                respond(Json{{"openAtLogin", system_->setOpenAtLogin(c.on)}}, std::nullopt);
            } else if constexpr (std::is_same_v<T, C::RequestPermission>) {
                const SupportedBrowser browser = c.browser;
                Queue& main = main_;
                system_->requestPermission(browser, [&main, browser, respond](std::string word) {
                    // The completion may run on any thread, while the generation and the reply
                    // belong to the main thread. The queue is held by reference and has to outlive
                    // the pending request.
                    main.async([browser, respond, word = std::move(word)] {
                        respond(Json{{"browser", std::string(browser.rawValue())},
                                     {"permission", word}},
                                std::nullopt);
                    });
                });
            } else if constexpr (std::is_same_v<T, C::Sync>) {
                try {
                    const SyncResult result = core.sync(c.session);
                    // An ignored sync is answered without calling the change hook.
                    if (result.kind == SyncResult::Kind::ignored) {
                        respond(Json{{"ignored", true}}, std::nullopt);
                        return;
                    }
                    changed();
                    Json answer = Json::object();
                    if (result.armToken) answer["armToken"] = *result.armToken;
                    respond(std::move(answer), std::nullopt);
                } catch (...) {
                    respond(std::nullopt, errorCode(std::current_exception()));
                }
            } else if constexpr (std::is_same_v<T, C::Arm>) {
                try {
                    core.arm(c.sessionId, c.token);
                } catch (...) {
                    respond(std::nullopt, errorCode(std::current_exception()));
                    return;
                }
                // Outside the try block, so only a failure of arm itself is turned into an error
                // code.
                changed();
                respond(ok(), std::nullopt);
            } else if constexpr (std::is_same_v<T, C::Release>) {
                core.release(c.sessionId);
                changed();
                respond(ok(), std::nullopt);
            } else if constexpr (std::is_same_v<T, C::ClearPendingExit>) {
                // Clears the pending exit only if it belongs to the named session. A repeated
                // request, or one for another session, changes nothing and still gets ok.
                if (const auto& exit = core.pendingExit(); exit && exit->sessionId == c.sessionId)
                    core.setPendingExit(std::nullopt);
                respond(ok(), std::nullopt);
            } else if constexpr (std::is_same_v<T, C::GetState>) {
                // The engine's part is read now, on the main thread, and the browsers are added
                // when they arrive. The answer can therefore combine engine state from the time of
                // the request with a later browser list.
                Json state = stateWithoutBrowsers();
                Queue& main = main_;
                system_->browsers([&main, respond, state = std::move(state)](
                                      std::vector<BrowserPermission> browsers) mutable {
                    main.async([respond, state = std::move(state),
                                browsers = std::move(browsers)]() mutable {
                        Json list = Json::array();
                        for (const auto& entry : browsers) {
                            // Browsers that are not installed are left out, which is why the entry
                            // below can state installed as true.
                            if (!entry.installed) continue;
                            list.push_back({{"browser", std::string(entry.browser.rawValue())},
                                            {"installed", true},
                                            {"permission", entry.permission}});
                        }
                        state["browsers"] = std::move(list);
                        respond(std::move(state), std::nullopt);
                    });
                });
            } else if constexpr (std::is_same_v<T, C::ScanApps>) {
                // The list is reused for as long as the same document stays loaded; applications
                // installed meanwhile appear after the next navigation.
                if (scanCache_ && scanCache_->generation == generation_) {
                    respond(scanCache_->apps, std::nullopt);
                } else {
                    scan(respond);
                }
            } else if constexpr (std::is_same_v<T, C::GetList>) {
                respond(encode(core.list()), std::nullopt);
            } else if constexpr (std::is_same_v<T, C::OpenLoginItems>) {
                system_->openLoginItems();
                respond(ok(), std::nullopt);
            }
        },
        command.value);
}

// Nothing marks a scan as running, so a second request that comes before the first result starts a
// scan of its own.
void BlockerBridge::scan(const Respond& respond) {
    const std::uint64_t g2 = generation_;
    Queue& main = main_;
    system_->scanApps([&main, weak = weak_from_this(), g2, respond](std::vector<ScannedApp> apps) {
        main.async([weak, g2, respond, apps = std::move(apps)] {
            Json list = Json::array();
            for (const auto& app : apps) {
                // The prefix is part of the id the page sees: the bundle ID "org.example.Editor"
                // becomes "app:org.example.Editor".
                Json entry = {{"id", "app:" + app.bundleID}, {"name", app.name}};
                if (app.iconPNG)
                    entry["icon"] = "data:image/png;base64," + base64Encode(*app.iconPNG);
                list.push_back(std::move(entry));
            }
            // Stored only if the document is still the one that asked. The list is copied into the
            // cache first, because the answer then moves it away.
            if (const auto bridge = weak.lock(); bridge && bridge->generation_ == g2)
                bridge->scanCache_ = ScanCache{g2, list};
            respond(std::move(list), std::nullopt);
        });
    });
}

// Builds the state from one evaluation, so the session and schedule parts describe the same
// moment. Parts that do not apply are left out instead of being set to null; the page has to test
// for the key.
Json BlockerBridge::stateWithoutBrowsers() {
    BlockerCore& core = *core_;
    const BlockerEvaluation evaluation = core.evaluate(false);
    const BlockList& list = core.list();
    // Here "items" is a count, unlike in encode, where it is the list itself. The empty browsers
    // array is replaced in the GetState branch.
    Json state = {{"on", list.on},
                  {"items", list.items.size()},
                  {"browsers", Json::array()},
                  {"otherBrowsers", system_->otherBrowsers()}};
    if (const auto session = core.session()) {
        Json entry = {{"sessionId", session->sessionId},
                      {"rev", session->rev},
                      {"blocking", evaluation.sessionBlocking},
                      {"armed", core.sessionArmed()}};
        if (const auto by = core.stoppedBy()) entry["stoppedBy"] = *by;
        state["session"] = std::move(entry);
    }
    if (const auto& exit = core.pendingExit())
        state["pendingExit"] = {{"sessionId", exit->sessionId}, {"at", timeText(exit->at)}};
    Json schedule = {{"windows", list.windows.size()},
                     {"blocking", evaluation.scheduleBlocking},
                     {"openAtLogin", system_->openAtLoginStatus()}};
    // Without "until" the stretch has no known end, and "continuous" appears only when it is true.
    if (const auto& stretch = evaluation.scheduleStretch) {
        Json entry = {{"from", timeText(stretch->from)}};
        if (stretch->until) entry["until"] = timeText(*stretch->until);
        if (stretch->continuous) entry["continuous"] = true;
        schedule["stretch"] = std::move(entry);
    }
    if (evaluation.stoppedUntil) schedule["stoppedUntil"] = timeText(*evaluation.stoppedUntil);
    state["schedule"] = std::move(schedule);
    // Changes that cannot be saved are lost at the next restart: the page
    // says so.
    if (const auto& problem = core.saveProblem()) state["saveProblem"] = *problem;
    // Where blocking needs a piece of Tovren inside the desktop, whether it
    // runs and, when not, why and what to do.
    if (const auto helper = system_->desktopHelper()) {
        Json entry = {{"desktop", helper->desktop}, {"state", helper->state}};
        if (!helper->detail.empty()) entry["detail"] = helper->detail;
        if (!helper->advice.empty()) entry["advice"] = helper->advice;
        state["desktopHelper"] = std::move(entry);
    }
    return state;
}

}  // namespace tovren
