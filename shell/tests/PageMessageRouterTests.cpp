/*
 * Sends messages through the router from good and bad senders and looks at both ends: what the
 * handler received and what the page was told. A Recorder stands in for a bridge's handler and
 * Replies for the waiting page. The router checks the sender first, then passes the message on,
 * and lets one answer through. The tests also cover refusal words taken from the launch's own
 * bridge plan, and how repeated or empty registrations are treated.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "shell/LaunchRegistrations.h"
#include "shell/PageMessageRouter.h"

#include <map>
#include <set>

namespace tovren {
namespace {

constexpr const char* kRouterAppOrigin = "http://127.0.0.1:55180";

// Records what it receives; answers with the body it got, or not at all.
class Recorder final : public PageMessageHandler {
public:
    // The number is how often the handler calls its reply: 0 keeps silent, 1 behaves normally, 3
    // tries to answer too often.
    explicit Recorder(int answers = 1) : answers_(answers) {}
    void receive(const PageMessage& message, PageReplyCallback reply) override {
        received.push_back(message);
        // Noted before the reply is used, so a test can tell whether the router handed over a
        // callback that can be called.
        hadReply.push_back(static_cast<bool>(reply));
        // The check of the reply stops the loop for a bridge without replies, whose callback is
        // empty.
        for (int i = 0; i < answers_ && reply; ++i) reply(PageReply::success(message.body));
    }
    std::vector<PageMessage> received;
    std::vector<bool> hadReply;

private:
    int answers_;
};

struct Replies {
    std::vector<PageReply> got;
    // The callback points back to this object, so it must stay in place and outlive each callback
    // it gave out.
    PageReplyCallback callback() {
        return [this](PageReply reply) { got.push_back(std::move(reply)); };
    }
};

TEST(PageMessageRouter, OnlyTheApplicationsMainFrameIsServed) {
    PageMessageRouter router(kRouterAppOrigin);
    auto sky = std::make_shared<Recorder>();
    auto audio = std::make_shared<Recorder>();
    router.add("tovrenSky", sky, true);
    router.add("tovrenAudio", audio, false);

    const std::vector<std::pair<PageFrame, bool>> senders = {
        {{true, "http://127.0.0.1:55180"}, true},
        {{false, "http://127.0.0.1:55180"}, false},  // a same-origin iframe
        {{false, "http://localhost:55180"}, false},  // a cross-origin iframe
        {{true, "http://localhost:55180"}, false},
        {{true, "null"}, false},  // the waiting page, data and sandboxed documents
    };
    for (const auto& [frame, served] : senders) {
        Replies replies;
        const Json body = {{"v", 1}, {"op", "getState"}};
        router.deliver({"tovrenSky", body, frame}, replies.callback());
        // This bridge was added without replies, so it gets no callback. A refusal must then pass
        // silently, with nothing to call.
        router.deliver({"tovrenAudio", Json{{"version", 1}}, frame}, nullptr);
        ASSERT_EQ(replies.got.size(), 1u) << frame.origin;
        if (served) {
            EXPECT_EQ(replies.got[0].value, body);
        } else {
            EXPECT_EQ(replies.got[0].error, "forbidden") << frame.isMainFrame << frame.origin;
        }
    }
    // One of the five senders is served, so one message per handler shows that the four refused
    // ones never reached it.
    EXPECT_EQ(sky->received.size(), 1u);
    EXPECT_EQ(audio->received.size(), 1u);
    EXPECT_EQ(audio->hadReply, std::vector<bool>{false});
    EXPECT_EQ(sky->received[0].frame.origin, "http://127.0.0.1:55180");
}

// Each bridge's page code knows one word for a refused sender; the router
// answers the word of the bridge's row, as the launch registers the bridges.
TEST(PageMessageRouter, ARefusedSenderGetsEachBridgesOwnWord) {
    LaunchFacts facts;
    facts.ownership = ServerOwnership::own;
    facts.appURL = kRouterAppOrigin;
    facts.bundleCanNotify = true;
    facts.blockerAllowed = true;
    PageMessageRouter router(kRouterAppOrigin);
    std::map<std::string, std::pair<std::shared_ptr<Recorder>, std::string>> handlers;
    std::set<std::string> words;
    for (const auto& row : planRegistrations(facts)) {
        // A row without a name or without replies has no refusal word that a page could hear.
        if (row.name.empty() || !row.replies) continue;
        auto handler = std::make_shared<Recorder>();
        handlers[std::string(row.name)] = {handler, std::string(row.refusal)};
        words.insert(std::string(row.refusal));
        router.add(row, handler);
    }
    // Bridges differ in their word: one word for all would not show that
    // each row's own is answered.
    ASSERT_EQ(words, (std::set<std::string>{"forbidden", "invalid"}));
    for (const auto& [name, entry] : handlers) {
        const auto& [handler, word] = entry;
        // Each frame fails in one way: the first has the right origin but is an iframe, the second
        // is a main frame with the wrong origin. Either fault is enough for a refusal.
        for (const PageFrame& frame :
             {PageFrame{false, kRouterAppOrigin}, PageFrame{true, "null"}}) {
            Replies replies;
            router.deliver({name, Json{{"v", 1}, {"op", "status"}}, frame}, replies.callback());
            ASSERT_EQ(replies.got.size(), 1u) << name;
            EXPECT_EQ(replies.got[0].error, word) << name << " " << frame.origin;
        }
        // With nothing received, the word must have come from the router and not from the handler.
        EXPECT_TRUE(handler->received.empty()) << name;
    }
}

TEST(PageMessageRouter, EachMessageIsAnsweredOnce) {
    PageMessageRouter router(kRouterAppOrigin);
    router.add("tovrenNotify", std::make_shared<Recorder>(3),
               true);  // a handler that answers thrice
    router.add("tovrenSilent", std::make_shared<Recorder>(0),
               true);  // and one that keeps its answer
    Replies replies;
    router.deliver({"tovrenNotify", Json(1), {true, kRouterAppOrigin}}, replies.callback());
    // The handler called its reply three times; the first call reaches the page and the other two
    // are dropped.
    EXPECT_EQ(replies.got.size(), 1u);
    // A name that nobody registered still gets an answer, so the page is not left waiting.
    router.deliver({"tovrenMissing", Json(1), {true, kRouterAppOrigin}}, replies.callback());
    ASSERT_EQ(replies.got.size(), 2u);
    EXPECT_EQ(replies.got[1].error, "unavailable");
}

TEST(PageMessageRouter, RegistrationOrderAndDuplicates) {
    PageMessageRouter router(kRouterAppOrigin);
    router.add("tovrenAudio", std::make_shared<Recorder>(), false);
    router.add("tovrenSky", std::make_shared<Recorder>(), true);
    // The name is taken, so this call changes nothing: the first entry keeps its place and its
    // setting without replies. The next call has no handler and adds no entry, which leaves two.
    router.add("tovrenAudio", std::make_shared<Recorder>(), true);
    router.add("tovrenNone", nullptr, true);
    ASSERT_EQ(router.registrations().size(), 2u);
    EXPECT_EQ(router.registrations()[0].name, "tovrenAudio");
    EXPECT_FALSE(router.registrations()[0].replies);
    EXPECT_EQ(router.registrations()[1].name, "tovrenSky");
    EXPECT_TRUE(router.replies("tovrenSky"));
    EXPECT_FALSE(router.replies("tovrenAudio"));
}

}  // namespace
}  // namespace tovren
