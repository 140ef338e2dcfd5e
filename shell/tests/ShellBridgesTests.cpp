// The shell's own page bridges without a display: keep-alive, focus window
// (over a recorded window), external mail links, ritual notifications (over
// a recording notification centre) and the download saver's steps.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include <fstream>

#include "shell/DownloadSaver.h"
#include "shell/FocusWindowBridge.h"
#include "shell/KeepAliveBridges.h"
#include "shell/MailExternalHandler.h"
#include "shell/RitualNotificationBridge.h"
#include "platform/BundleInfo.h"
#include "support/SerialQueue.h"
#include "testkit/TempFolder.h"

namespace tovren {
namespace {

namespace fs = std::filesystem;

const std::string kBridgesAppOrigin = "http://127.0.0.1:55180";

// The default sender is the one the bridges accept, so a test names a frame just where it wants a
// refusal.
PageMessage message(const std::string& handler, const std::string& body,
                    PageFrame frame = {true, kBridgesAppOrigin}) {
    return {handler, Json::parse(body), std::move(frame)};
}

// Stands for the web view. The function it hands out reads the address at each call, so a test can
// move the page after the bridge is built; an empty address means that there is no web view. The
// page must outlive the bridge, as the function points back to it.
struct Page {
    std::optional<std::string> url = kBridgesAppOrigin + "/focus";
    CurrentPageURL current() {
        return [this] { return url; };
    }
};

TEST(KeepAliveBridges, TheSenderAndTheSessionEnd) {
    Page page;
    AudioLifecycleBridge audio(kBridgesAppOrigin, page.current());
    audio.receive(
        message("tovrenAudio", R"({"version":1,"id":"a","state":"playing"})", {false, kBridgesAppOrigin}),
        nullptr);
    EXPECT_FALSE(audio.core().keepsAppAlive());  // an iframe of the application's origin
    audio.receive(message("tovrenAudio", R"({"version":1,"id":"a","state":"playing"})"), nullptr);
    EXPECT_TRUE(audio.core().keepsAppAlive());
    page.url.reset();  // the web view is gone
    // A valid message that would end playback, but with no page address it is refused, so the
    // state from before stays.
    audio.receive(message("tovrenAudio", R"({"version":1,"id":"a","state":"idle"})"), nullptr);
    EXPECT_TRUE(audio.core().keepsAppAlive());

    page.url = kBridgesAppOrigin + "/";
    FocusLifecycleBridge focus(kBridgesAppOrigin, page.current());
    int ended = 0;
    focus.onSessionEnded = [&] { ++ended; };
    focus.receive(message("tovrenFocus", R"({"version":1,"sessionId":"s:1","state":"running"})"),
                  nullptr);
    focus.receive(message("tovrenFocus", R"({"version":1,"sessionId":"s:1","state":"idle"})"),
                  nullptr);
    EXPECT_EQ(ended, 0);  // refused: idle takes null
    EXPECT_TRUE(focus.core().keepsAppAlive());
    // Idle with a null session is the accepted form: it calls the hook once and lets the
    // application go.
    focus.receive(message("tovrenFocus", R"({"version":1,"sessionId":null,"state":"idle"})"),
                  nullptr);
    EXPECT_EQ(ended, 1);
    EXPECT_FALSE(focus.core().keepsAppAlive());
}

// A window that records what the bridge does to it.
class RecordedWindow final : public FocusWindowHost {
public:
    // An empty state is how the bridge learns that the window no longer exists.
    std::optional<State> state() const override {
        if (gone) return std::nullopt;
        return current;
    }
    std::optional<ScreenArea> screen() const override { return area; }
    // The new state replaces the current one, so the bridge reads back what it applied, as from a
    // real window. The count shows a call even where the state comes out the same.
    void apply(const State& state) override {
        current = state;
        ++applied;
    }
    State current{{WindowPoint{100, 80}, {1360, 860}}, {900, 600}, false};
    std::optional<ScreenArea> area = ScreenArea{0, 0, 1600, 1000};
    bool gone = false;
    int applied = 0;
};

TEST(FocusWindowBridge, CompactPresentationsAndRestore) {
    Page page;
    FocusWindowBridge bridge(kBridgesAppOrigin, page.current());
    auto owned = std::make_unique<RecordedWindow>();
    // The bridge takes over the window, but the object itself does not move, so the reference
    // stays good as long as the bridge keeps this host.
    RecordedWindow& window = *owned;
    bridge.setHost(std::move(owned));

    // Messages that change nothing.
    for (const char* body :
         {R"({"version":1,"view":"tiny"})", R"({"version":2,"view":"compact"})",
          R"({"version":true,"view":"compact"})", R"({"version":1,"view":"compact","x":1})",
          R"({"view":"compact"})", R"({"version":1,"view":7})"}) {
        // Each body breaks one rule: an unknown view, another version, a version that is a
        // boolean, an extra key, no version, a view that is no string. The window must not be
        // touched at all, not even with its own state.
        bridge.receive(message("tovrenFocusWindow", body), nullptr);
        EXPECT_EQ(window.applied, 0) << body;
    }
    bridge.receive(message("tovrenFocusWindow", R"({"version":1,"view":"compact"})", {false, kBridgesAppOrigin}),
                   nullptr);
    EXPECT_EQ(window.applied, 0);

    // Starts from a maximized window, so that the way back has to restore this flag as well as the
    // frame.
    window.current.maximized = true;
    const FocusWindowHost::State maximized = window.current;
    // A version of 1.0 is accepted as the number 1, unlike the true refused above. The window
    // keeps its corner at 100, 80, shrinks to 400 by 240 and is no longer maximized.
    bridge.receive(message("tovrenFocusWindow", R"({"version":1.0,"view":"compact"})"), nullptr);
    EXPECT_EQ(window.current,
              (FocusWindowHost::State{{WindowPoint{100, 80}, {400, 240}}, {360, 240}, false}));
    // Going from one small presentation to another changes the size but must not save the window
    // again, or the way back would lead to the compact one.
    bridge.setPresentation("sound");
    EXPECT_EQ(window.current.frame.size, (WindowSize{400, 620}));
    EXPECT_TRUE(bridge.compact());
    bridge.receive(message("tovrenFocusWindow", R"({"version":1,"view":"full"})"), nullptr);
    EXPECT_EQ(window.current, maximized);  // the first compact presentation's saved window
    EXPECT_FALSE(bridge.compact());
    const int applied = window.applied;
    bridge.restore();  // nothing saved: nothing happens
    EXPECT_EQ(window.applied, applied);

    // A window near the right edge and the bottom stays on its screen.
    window.current = {{WindowPoint{1500, 900}, {900, 600}}, {900, 600}, false};
    bridge.setPresentation("sound");
    EXPECT_EQ(window.current.frame, (WindowFrame{WindowPoint{1200, 760}, {400, 240}}));
    // The way back uses the saved frame as it was, even though 1500 + 900 reaches past the
    // screen's width of 1600.
    bridge.setPresentation("full");
    EXPECT_EQ(window.current.frame, (WindowFrame{WindowPoint{1500, 900}, {900, 600}}));

    // Gone: neither a presentation nor a restore does anything.
    bridge.setPresentation("player");
    // A window is still saved from the presentation just set, so the restore below would have work
    // to do and is stopped by the missing window alone.
    window.gone = true;
    const int before = window.applied;
    bridge.restore();
    bridge.setPresentation("compact");
    EXPECT_EQ(window.applied, before);
}

TEST(MailExternalHandler, OpensAllowedLinksOnlyOnTheServedPort) {
    std::vector<std::string> opened;
    ServerOwnership ownership = ServerOwnership::own;
    unsigned short port = 55180;
    // Ownership and port are passed as functions and the locals are captured by reference, so the
    // changes made further down count for the next message.
    MailExternalHandler handler([&] { return ownership; }, [&] { return port; },
                                [&](const std::string& url) { opened.push_back(url); });
    const std::string link = "https://mail.google.com/mail/#all/18c2f0";
    struct Case {
        std::string body;
        bool opens;
    };
    // A further key is tolerated when its value is a string, but a number as in the fifth case
    // refuses the whole message. The host alone is not enough for a link either: the fragment
    // #all/18c2f0 opens and #inbox/1 does not.
    const std::vector<Case> cases = {
        {R"({"op":"openExternal","url":")" + link + R"("})", true},
        {R"({"op":"openExternal","url":")" + link + R"(","extra":"kept out"})", true},
        {R"({"op":"openExternal","url":"https://mail.google.com/mail/#inbox/1"})", false},
        {R"({"op":"openExternal","url":7})", false},
        {R"({"op":"openExternal","url":")" + link + R"(","n":1})", false},
        {R"({"op":"open","url":")" + link + R"("})", false},
        {R"({"url":")" + link + R"("})", false},
        {R"({"op":"openExternal"})", false},
        {R"(["openExternal"])", false},
    };
    for (const auto& c : cases) {
        // Emptied for each case, so that the size below speaks for this body alone.
        opened.clear();
        handler.receive(message("tovrenExternal", c.body), nullptr);
        EXPECT_EQ(opened.size(), c.opens ? 1u : 0u) << c.body;
    }
    const std::string good = R"({"op":"openExternal","url":")" + link + R"("})";
    opened.clear();
    // The same good message is now refused twice, each time for one reason: first the port
    // differs, then, with the port put back, the server is not the application's own.
    port = 55190;
    handler.receive(message("tovrenExternal", good), nullptr);
    port = 55180;
    ownership = ServerOwnership::foreign;
    handler.receive(message("tovrenExternal", good), nullptr);
    EXPECT_TRUE(opened.empty());
}

// Answers at once, inside the call. A request always grants and the status stays granted, so later
// questions see it.
class RecordingCenter final : public RitualNotificationCenter {
public:
    void permission(std::function<void(std::string)> answer) override { answer(status); }
    void requestPermission(std::function<void(std::string)> answer) override {
        ++requests;
        status = "granted";
        answer(status);
    }
    void add(const Request& request) override { posted.push_back(request); }
    std::string status = "default";
    int requests = 0;
    std::vector<Request> posted;
};

class RitualNotifications : public ::testing::Test {
protected:
    // Sends one message; the page's answer: the value's JSON text or "error:<code>".
    std::string send(const std::string& body, PageFrame frame = {true, kBridgesAppOrigin}) {
        // The callback writes to this local, so the answer has to arrive before the function
        // returns; running the queue until it is idle sees to that.
        std::optional<std::string> answer;
        bridge_->receive(message("tovrenNotify", body, std::move(frame)), [&](PageReply reply) {
            // Written as JSON text, a null value reads "null" and can be told apart from no answer
            // at all.
            answer = reply.ok() ? reply.value->get().dump() : "error:" + reply.error;
        });
        main_.runUntilIdle();
        return answer.value_or("(no answer)");
    }

    Page page_;
    ManualQueue main_;
    std::shared_ptr<RecordingCenter> center_ = std::make_shared<RecordingCenter>();
    // Declared last because it is built from the three members above, and so it is also destroyed
    // before them.
    std::shared_ptr<RitualNotificationBridge> bridge_ =
        std::make_shared<RitualNotificationBridge>(kBridgesAppOrigin, center_, main_, page_.current());
};

TEST_F(RitualNotifications, Operations) {
    const std::string title100(100, 't');
    struct Case {
        std::string body;
        std::string answer;
    };
    // The cases share one bridge and run in order: the status reads "default" first and "granted"
    // once the request has gone through. A title of 100 characters is accepted, the same with one
    // more is refused, and so is an empty one.
    const std::vector<Case> cases = {
        {R"({"v":1,"op":"status"})", R"("default")"},
        {R"({"v":1,"op":"request"})", R"("granted")"},
        {R"({"v":1,"op":"status"})", R"("granted")"},
        {R"({"v":1,"op":"status","x":1})", "error:invalid"},
        {R"({"v":2,"op":"status"})", "error:invalid"},
        {R"({"v":1,"op":"dismiss"})", "error:invalid"},
        {R"({"v":1,"op":"show","title":"Plan","body":"Time to plan","route":"/planning"})",
         R"({"ok":true})"},
        {R"({"v":1,"op":"show","title":")" + title100 + R"(","body":"b","route":"/shutdown"})",
         R"({"ok":true})"},
        {R"({"v":1,"op":"show","title":")" + title100 + R"(x","body":"b","route":"/shutdown"})",
         "error:invalid"},
        {R"({"v":1,"op":"show","title":"","body":"b","route":"/planning"})", "error:invalid"},
        {R"({"v":1,"op":"show","title":"t","route":"/planning"})", "error:invalid"},
        {R"({"v":1,"op":"show","title":"t","body":"b","route":"/settings"})", "error:invalid"},
        {R"({"v":1,"op":"show","title":"t","body":"b","route":"planning"})", "error:invalid"},
        {R"({"v":1,"op":"show","title":"t","body":"b","route":7})", "error:invalid"},
        {R"({"v":1,"op":"takeRoute"})", "null"},
    };
    for (const auto& c : cases) EXPECT_EQ(send(c.body), c.answer) << c.body;
    // Asking for the status must not ask the user; the one request comes from the "request"
    // operation.
    EXPECT_EQ(center_->requests, 1);
    ASSERT_EQ(center_->posted.size(), 2u);
    // The identifier follows from the route: "/planning" gives "tovren.ritual.planning".
    EXPECT_EQ(center_->posted[0],
              (RitualNotificationCenter::Request{"tovren.ritual.planning", "Plan", "Time to plan",
                                                 "/planning"}));
    EXPECT_EQ(center_->posted[1].identifier, "tovren.ritual.shutdown");
}

TEST_F(RitualNotifications, RefusesOtherSenders) {
    // The message itself is valid, so each refusal below is due to the sender.
    const std::string show = R"({"v":1,"op":"show","title":"t","body":"b","route":"/planning"})";
    EXPECT_EQ(send(show, {false, kBridgesAppOrigin}), "error:invalid");
    EXPECT_EQ(send(show, {true, "http://localhost:55180"}), "error:invalid");
    // The frame still claims the right origin, but the page showing is another one. Both have to
    // match, and without a page address the message is refused too.
    page_.url = "https://example.com/";
    EXPECT_EQ(send(show), "error:invalid");
    page_.url.reset();
    EXPECT_EQ(send(show), "error:invalid");
    EXPECT_TRUE(center_->posted.empty());
}

TEST_F(RitualNotifications, ClicksOpenTheRouteOrLeaveItPending) {
    int opened = 0;
    std::vector<std::string> hookCalls;
    bool pageHasHook = false;
    bridge_->onOpen = [&] { ++opened; };
    // Stands for calling the page's script: the answer comes later through the queue, so a route
    // has to be kept somewhere between the click and the answer. The value is copied when the hook
    // is called, not when the answer runs.
    bridge_->runPageHook = [&](const std::string& route, std::function<void(bool)> done) {
        hookCalls.push_back(route);
        main_.async([done, pageHasHook] { done(pageHasHook); });
    };

    // The page is still loading: the route waits for "takeRoute".
    bridge_->clicked("/planning");
    // The hook has answered that the page has none, which leaves the route pending.
    main_.runUntilIdle();
    EXPECT_EQ(opened, 1);
    // Taking the route also clears it, so the second question gets null and the page does not open
    // it twice.
    EXPECT_EQ(send(R"({"v":1,"op":"takeRoute"})"), R"("/planning")");
    EXPECT_EQ(send(R"({"v":1,"op":"takeRoute"})"), "null");

    // Two clicks before the page takes anything: the later one wins.
    bridge_->clicked("/planning");
    // Comes before the queue has run, so the answers for both clicks are still outstanding when
    // the second route replaces the first.
    bridge_->clicked("/shutdown");
    main_.runUntilIdle();
    EXPECT_EQ(send(R"({"v":1,"op":"takeRoute"})"), R"("/shutdown")");

    // The page has its hook: nothing stays pending.
    pageHasHook = true;
    // The hook answers true this time, so the page has the route already; keeping it as well would
    // open it again at the next "takeRoute".
    bridge_->clicked("/shutdown");
    main_.runUntilIdle();
    EXPECT_EQ(send(R"({"v":1,"op":"takeRoute"})"), "null");

    // No route, or one that is not a ritual's: nothing happens.
    const int before = opened;
    bridge_->clicked(std::nullopt);
    bridge_->clicked("/settings");
    main_.runUntilIdle();
    EXPECT_EQ(opened, before);
    // The hook was tried for each of the four valid clicks, also for the one whose route was
    // replaced, and not for the two ignored ones.
    EXPECT_EQ(hookCalls,
              (std::vector<std::string>{"/planning", "/planning", "/shutdown", "/shutdown"}));
}

TEST(RitualNotificationBridge, OnlyABundleMayNotify) {
    const BundleInfo identified(Json{{"CFBundleIdentifier", "com.quelvarion.TovrenWeb"}});
    // Both conditions are needed: a folder name ending in ".app", in small letters, and a bundle
    // identifier.
    EXPECT_TRUE(RitualNotificationBridge::bundleCanNotify("/opt/Tovren.app", identified));
    EXPECT_FALSE(RitualNotificationBridge::bundleCanNotify("/opt/Tovren.APP", identified));
    EXPECT_FALSE(RitualNotificationBridge::bundleCanNotify("/opt/bin", identified));
    EXPECT_FALSE(RitualNotificationBridge::bundleCanNotify("/opt/Tovren.app", BundleInfo()));
}

class DownloadSaverSteps : public ::testing::Test {
protected:
    void SetUp() override {
        // Hears of each outcome whether or not the page may be told, so comparing the two lists
        // shows what was kept from the page.
        saver_.onOutcome = [this](const DownloadSaver::Outcome& outcome) {
            outcomes_.push_back(outcome);
        };
    }

    // Registers a download with the two functions the saver needs from its page. The address is
    // read when it is asked for, so a page that moves on during the download is noticed.
    void begin(DownloadSaver::Key key) {
        DownloadSaver::Entry entry;
        entry.pageURL = [this] { return pageURL_; };
        entry.sendEvent = [this](const Json& detail) { events_.push_back(detail); };
        saver_.begin(key, std::move(entry));
    }

    testkit::TempFolder temp_{"tovren-downloads-"};
    const fs::path folder_ = temp_.path();
    std::optional<std::string> pageURL_ = kBridgesAppOrigin + "/";
    DownloadSaver saver_{kBridgesAppOrigin};
    std::vector<Json> events_;
    std::vector<DownloadSaver::Outcome> outcomes_;
    // Just the addresses matter, as distinct keys for up to four downloads; the values are not
    // used.
    int keys_[4] = {};
};

TEST_F(DownloadSaverSteps, SavedReplacingAnOldFile) {
    const fs::path file = folder_ / "report.csv";
    // The unnamed stream closes at the end of the statement, so the old file is complete before
    // the saver sees it.
    std::ofstream(file) << "old";
    begin(&keys_[0]);
    EXPECT_EQ(saver_.destinationChosen(&keys_[0], file), file);
    EXPECT_FALSE(fs::exists(file));  // removed, for the download to write
    // Reporting the end also drops the entry, which is why the late failure on the next line finds
    // nothing to report.
    saver_.finished(&keys_[0]);
    saver_.failed(&keys_[0], "late");  // reported once only
    EXPECT_EQ(events_,
              std::vector<Json>{Json::parse(R"({"outcome":"saved","name":"report.csv"})")});
    EXPECT_EQ(outcomes_, std::vector<DownloadSaver::Outcome>{DownloadSaver::Saved{"report.csv"}});
}

TEST_F(DownloadSaverSteps, CancelledOnceThenNothing) {
    begin(&keys_[0]);
    // No path means that the user closed the dialog, and this alone reports the cancellation.
    EXPECT_EQ(saver_.destinationChosen(&keys_[0], std::nullopt), std::nullopt);
    // A cancelled download may still report a failure of its own; it must not reach the page as a
    // second outcome.
    saver_.failed(&keys_[0], "The download was cancelled");
    saver_.finished(&keys_[0]);
    EXPECT_EQ(events_, std::vector<Json>{Json::parse(R"({"outcome":"cancelled"})")});
    EXPECT_EQ(outcomes_.size(), 1u);
}

TEST_F(DownloadSaverSteps, UnusableFolders) {
    const fs::path readOnly = folder_ / "Locked";
    fs::create_directory(readOnly);
    // The folder can be listed and entered but takes no new file.
    fs::permissions(readOnly, fs::perms::owner_read | fs::perms::owner_exec);
    const bool root = ::geteuid() == 0;  // root writes anywhere
    struct Case {
        fs::path file;
        std::string message;
    };
    std::vector<Case> cases = {
        {folder_ / "Missing" / "a.txt", "the folder \u201CMissing\u201D is missing or read-only."}};
    // A file where the folder should be: the path has a parent that exists and still cannot hold
    // the download.
    std::ofstream(folder_ / "plain") << "x";
    cases.push_back(
        {folder_ / "plain" / "a.txt", "the folder \u201Cplain\u201D is missing or read-only."});
    if (!root)
        cases.push_back(
            {readOnly / "a.txt", "the folder \u201CLocked\u201D is missing or read-only."});
    for (std::size_t i = 0; i < cases.size(); ++i) {
        // Each case is a new download with its own key. The events pile up over the loop, so case
        // i is checked at index i with i + 1 in the list.
        begin(&keys_[i]);
        EXPECT_EQ(saver_.destinationChosen(&keys_[i], cases[i].file), std::nullopt);
        ASSERT_EQ(events_.size(), i + 1);
        EXPECT_EQ(events_[i], (Json{{"outcome", "failed"}, {"message", cases[i].message}}));
        EXPECT_FALSE(fs::exists(cases[i].file));
    }
    fs::permissions(readOnly, fs::perms::owner_all);
}

TEST_F(DownloadSaverSteps, APageThatLeftTheOriginHearsNothing) {
    begin(&keys_[0]);
    begin(&keys_[1]);
    // The download is under way while the page still shows the application; the page leaves
    // afterwards.
    EXPECT_TRUE(saver_.destinationChosen(&keys_[0], folder_ / "a.txt"));
    pageURL_ = "https://example.com/";
    saver_.failed(&keys_[0], "network error");
    // With no address at all the page is treated like one of a foreign origin: no event is sent,
    // but the outcome is still reported.
    pageURL_.reset();
    saver_.finished(&keys_[1]);
    EXPECT_TRUE(events_.empty());
    // The second download ended without a destination being chosen, so its name is empty.
    EXPECT_EQ(outcomes_, (std::vector<DownloadSaver::Outcome>{
                             DownloadSaver::Failed{"network error"}, DownloadSaver::Saved{""}}));
    // An unknown key is ignored, so the count stays at two.
    saver_.finished(&keys_[3]);  // never registered
    EXPECT_EQ(outcomes_.size(), 2u);
}

}  // namespace
}  // namespace tovren
