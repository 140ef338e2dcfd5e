/*
 * Checks how messages from a page decide whether the application has to stay alive. A message is a
 * JSON body plus a description of its sender; both must be acceptable, and receive returns whether
 * the message was accepted. The audio core tracks playing sources by id, while the focus core
 * holds at most one session id. Both keep state between calls, so the longer tests run their steps
 * against one object in a fixed order, and beginDocument clears what the previous page left
 * behind.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "guards/LifecycleCores.h"

namespace tovren {
namespace {

const std::string kAppOrigin = "http://127.0.0.1:55180";

// Returns a sender that passes the trust check. The tests copy it and spoil one field, so a
// refusal can be traced to that field.
LifecycleSender ownPage() {
    return {true, "http://127.0.0.1:55180", kAppOrigin + "/focus", kAppOrigin + "/focus"};
}

Json body(const std::string& text) { return Json::parse(text); }

TEST(AudioLifecycleCore, TrustsOnlyTheApplicationsMainFrame) {
    struct Case {
        const char* what;
        LifecycleSender sender;
        bool trusted;
    };
    LifecycleSender iframe = ownPage();
    iframe.mainFrame = false;
    LifecycleSender otherOrigin = ownPage();
    otherOrigin.securityOrigin = "http://localhost:55180";
    LifecycleSender opaque = ownPage();
    opaque.securityOrigin = "null";
    LifecycleSender noFrameURL = ownPage();
    noFrameURL.frameURL.reset();
    LifecycleSender frameElsewhere = ownPage();
    frameElsewhere.frameURL = "https://example.com/";
    LifecycleSender noWebView = ownPage();
    noWebView.webViewURL.reset();
    LifecycleSender viewElsewhere = ownPage();
    viewElsewhere.webViewURL = "http://127.0.0.1:55181/";
    // The second case is consistent in itself, but its URLs without a port mean port 80, not the
    // 55180 of kAppOrigin. The other refused cases differ from ownPage in a single field. A URL
    // that is absent is refused just like one that points elsewhere.
    const std::vector<Case> cases = {
        {"own page", ownPage(), true},
        {"origin without the default port",
         {true, "http://127.0.0.1", "http://127.0.0.1/", "http://127.0.0.1/x"},
         false},
        {"iframe of the application's origin", iframe, false},
        {"another origin", otherOrigin, false},
        {"opaque origin", opaque, false},
        {"no frame URL", noFrameURL, false},
        {"frame URL elsewhere", frameElsewhere, false},
        {"web view gone", noWebView, false},
        {"web view elsewhere", viewElsewhere, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(AudioLifecycleCore::trusted(c.sender, kAppOrigin), c.trusted) << c.what;
    // Default ports compare equal whether written or not.
    EXPECT_TRUE(AudioLifecycleCore::trusted(
        {true, "http://127.0.0.1", "http://127.0.0.1:80/", "http://127.0.0.1/"},
        "http://127.0.0.1:80"));
}

TEST(AudioLifecycleMessage, ParsesOnlyTheExactShape) {
    const std::string id64(64, 'a');
    // Version is compared as a number: 1.0 passes, while true and the string "1" do not. The dot,
    // the space and é are refused although those ids are far below the limit of 64 bytes, so the
    // characters are checked apart from the length. The keys must match exactly: a missing state
    // fails, and so does an extra key.
    const std::vector<std::pair<std::string, bool>> cases = {
        {R"({"version":1,"id":"music-1_a","state":"playing"})", true},
        {R"({"version":1.0,"id":"a","state":"interrupted"})", true},
        {R"({"version":1,"id":")" + id64 + R"(","state":"idle"})", true},
        {R"({"version":1,"id":")" + id64 + R"(b","state":"idle"})", false},  // 65 bytes
        {R"({"version":1,"id":"","state":"idle"})", false},
        {R"({"version":1,"id":"a.b","state":"idle"})", false},
        {R"({"version":1,"id":"a b","state":"idle"})", false},
        {R"({"version":1,"id":"é","state":"idle"})", false},
        {R"({"version":1,"id":7,"state":"idle"})", false},
        {R"({"version":1,"id":"a","state":"stopped"})", false},
        {R"({"version":1,"id":"a","state":"Playing"})", false},
        {R"({"version":true,"id":"a","state":"idle"})", false},
        {R"({"version":"1","id":"a","state":"idle"})", false},
        {R"({"version":2,"id":"a","state":"idle"})", false},
        {R"({"version":1,"id":"a","state":"idle","extra":0})", false},
        {R"({"version":1,"id":"a"})", false},
        {R"(["version","id","state"])", false},
    };
    for (const auto& [text, ok] : cases)
        EXPECT_EQ(AudioLifecycleMessage::parse(body(text)).has_value(), ok) << text;
    // The table only tells whether parsing succeeds; this checks that id and state arrive with the
    // right values.
    EXPECT_EQ(AudioLifecycleMessage::parse(body(R"({"version":1,"id":"x","state":"paused"})")),
              (AudioLifecycleMessage{"x", AudioLifecycleMessage::State::paused}));
}

TEST(AudioLifecycleCore, PlayingSourcesKeepTheApplicationAlive) {
    AudioLifecycleCore core;
    // Sends through one shared core, so each call builds on the earlier ones. The result says that
    // the message was accepted, not that the application stays alive: pausing a source returns
    // true as well.
    const auto report = [&](const std::string& id, const std::string& state) {
        return core.receive(Json{{"version", 1}, {"id", id}, {"state", state}}, ownPage(), kAppOrigin);
    };
    EXPECT_FALSE(core.keepsAppAlive());
    EXPECT_TRUE(report("a", "playing"));
    EXPECT_TRUE(report("b", "playing"));
    EXPECT_TRUE(report("a", "paused"));
    // Source a no longer counts, but b still plays, so one pause must not end the keep-alive.
    EXPECT_TRUE(core.keepsAppAlive());
    EXPECT_TRUE(report("b", "interrupted"));  // still playing
    EXPECT_TRUE(report("b", "loading"));
    EXPECT_TRUE(core.keepsAppAlive());
    EXPECT_TRUE(report("zzz", "idle"));  // an id that never played changes nothing
    EXPECT_TRUE(core.keepsAppAlive());
    EXPECT_TRUE(report("b", "unavailable"));
    EXPECT_FALSE(core.keepsAppAlive());
    EXPECT_TRUE(report("c", "playing"));
    EXPECT_TRUE(report("c", "idle"));
    EXPECT_FALSE(core.keepsAppAlive());

    EXPECT_TRUE(report("d", "playing"));
    // With false as the argument, only the playing source d can make this true. Once beginDocument
    // has dropped d, it takes the argument true to get the same answer.
    EXPECT_TRUE(core.keepRunningAfterWindowClose(false));
    core.beginDocument();
    EXPECT_FALSE(core.keepsAppAlive());
    EXPECT_FALSE(core.keepRunningAfterWindowClose(false));
    EXPECT_TRUE(core.keepRunningAfterWindowClose(true));

    // Untrusted senders and bad shapes change nothing.
    LifecycleSender iframe = ownPage();
    iframe.mainFrame = false;
    EXPECT_FALSE(
        core.receive(Json{{"version", 1}, {"id", "e"}, {"state", "playing"}}, iframe, kAppOrigin));
    EXPECT_FALSE(
        core.receive(Json{{"version", 2}, {"id", "e"}, {"state", "playing"}}, ownPage(), kAppOrigin));
    EXPECT_FALSE(core.keepsAppAlive());
}

TEST(FocusLifecycleCore, FollowsTheSession) {
    struct Step {
        std::string body;
        bool accepted;
        std::optional<std::string> session;  // afterwards
    };
    const std::string id128(128, '7');
    // The order matters: each refused step expects the session of the last accepted one, which
    // shows that a bad message leaves the state alone. So s:2 stays through all the refusals until
    // idle with a null id ends it. The id made of id128 and an 8 has 129 characters, one more than
    // the longest accepted here.
    const std::vector<Step> steps = {
        {R"({"version":1,"sessionId":"s:1_a-b","state":"running"})", true, "s:1_a-b"},
        {R"({"version":1,"sessionId":"s:1_a-b","state":"paused"})", true, "s:1_a-b"},
        {R"({"version":1,"sessionId":"s:2","state":"running"})", true, "s:2"},
        {R"({"version":1,"sessionId":"s:2","state":"idle"})", false,
         "s:2"},  // idle takes null only
        {R"({"version":1,"sessionId":"a/b","state":"running"})", false, "s:2"},
        {R"({"version":1,"sessionId":"","state":"running"})", false, "s:2"},
        {R"({"version":1,"sessionId":null,"state":"running"})", false, "s:2"},
        {R"({"version":1,"sessionId":")" + id128 + R"(8","state":"running"})", false, "s:2"},
        {R"({"version":1,"sessionId":"s:3","state":"stopped"})", false, "s:2"},
        {R"({"version":1,"sessionId":"s:3","state":7})", false, "s:2"},
        {R"({"version":true,"sessionId":"s:3","state":"running"})", false, "s:2"},
        {R"({"version":1,"sessionId":"s:3","state":"running","x":1})", false, "s:2"},
        {R"({"version":1,"state":"idle"})", false, "s:2"},
        {R"({"version":1,"sessionId":null,"state":"idle"})", true, std::nullopt},
        {R"({"version":1.0,"sessionId":")" + id128 + R"(","state":"paused"})", true, id128},
    };
    FocusLifecycleCore core;
    for (const auto& step : steps) {
        EXPECT_EQ(core.receive(body(step.body), ownPage(), kAppOrigin), step.accepted) << step.body;
        EXPECT_EQ(core.sessionId(), step.session) << step.body;
        // A paused session still keeps the application alive, unlike a paused audio source; what
        // counts is whether an id is held.
        EXPECT_EQ(core.keepsAppAlive(), step.session.has_value()) << step.body;
    }
    // The last step left the session id128 in place, so there is something to clear here.
    core.beginDocument();
    EXPECT_FALSE(core.keepsAppAlive());

    LifecycleSender gone = ownPage();
    gone.webViewURL.reset();
    EXPECT_FALSE(
        core.receive(body(R"({"version":1,"sessionId":"s","state":"running"})"), gone, kAppOrigin));
    EXPECT_FALSE(core.keepsAppAlive());
}

}  // namespace
}  // namespace tovren
