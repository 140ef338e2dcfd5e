// The "tovrenNative" handler over a fake page: the page's document id is
// answered when the test says so, so navigations can happen in between.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <deque>

#include "partners/desktop/PartnerMessageHandler.h"
#include "partners/core/PartnerBridge.h"
#include "partners/core/PartnerLaunchRouter.h"
#include "partners/core/QAPartnerSessionStore.h"
#include "support/Crypto.h"

namespace tovren {
namespace {

constexpr const char* kOrigin = "http://127.0.0.1:55180";
constexpr const char* kSession = "tovren://s/s_ABCDEFGHJKLMNPQR";
constexpr const char* kPersonal = "tovren://i/p_ABCD2345";

struct FakePage {
    bool exists = true;
    std::string url = std::string(kOrigin) + "/";
    // The JSON text the page answers for its document id; nullopt: the
    // evaluation fails.
    std::optional<std::string> documentId;
    std::deque<std::function<void(std::optional<std::string>)>> evaluations;

    void load() { documentId = Json(makeUuid()).dump(); }
    std::string id() const { return json::parse(*documentId)->get<std::string>(); }
    // Answers every evaluation asked for so far.
    void settle() {
        while (!evaluations.empty()) {
            auto done = std::move(evaluations.front());
            evaluations.pop_front();
            done(documentId);
        }
    }
    PartnerMessageHandler::Page hooks() {
        PartnerMessageHandler::Page page;
        page.currentURL = [this]() -> std::optional<std::string> {
            if (!exists) return std::nullopt;
            return url;
        };
        page.hasWebView = [this] { return exists; };
        page.documentId = [this](std::function<void(std::optional<std::string>)> done) {
            evaluations.push_back(std::move(done));
        };
        return page;
    }
};

// A store whose failure is not one of the bridge's own.
struct BrokenStore final : PartnerSessionStore {
    std::optional<std::string> get() override { throw std::runtime_error("bus gone"); }
    void set(const std::string&) override { throw std::runtime_error("bus gone"); }
    void remove() override { throw std::runtime_error("bus gone"); }
};

class PartnerHandlerTest : public ::testing::Test {
protected:
    FakePage page;
    std::shared_ptr<PartnerSessionStore> store = std::make_shared<QAPartnerSessionStore>();
    std::shared_ptr<PartnerBridge> bridge = std::make_shared<PartnerBridge>(store, kOrigin);
    PartnerMessageHandler handler{bridge, page.hooks()};
    const std::string subscriber = makeUuid();

    void SetUp() override { page.load(); }

    // Posts the message; the replies it got so far (at most one is allowed).
    std::shared_ptr<std::vector<PageReply>> post(const Json& body, bool mainFrame = true) {
        auto replies = std::make_shared<std::vector<PageReply>>();
        handler.receive({"tovrenNative", body, {mainFrame, kOrigin}},
                        [replies](PageReply reply) { replies->push_back(std::move(reply)); });
        return replies;
    }
    // Posts, lets the page answer, and gives the one reply as JSON or its code.
    Json ask(const Json& body) {
        const auto replies = post(body);
        page.settle();
        EXPECT_EQ(replies->size(), 1u) << body.dump();
        if (replies->size() != 1) return "(no single reply)";
        const PageReply& reply = replies->front();
        return reply.ok() ? reply.value->get() : Json(reply.error);
    }
    Json delivery(const std::string& op, std::optional<std::string> id = std::nullopt) {
        Json body = {{"v", 1}, {"op", op}, {"subscriber", subscriber}, {"documentId", page.id()}};
        if (id) body["id"] = *id;
        return body;
    }
};

TEST_F(PartnerHandlerTest, SessionMessagesAnswerAtOnce) {
    EXPECT_EQ(ask({{"v", 1}, {"op", "get"}}), Json({{"value", nullptr}}));
    EXPECT_EQ(ask({{"v", 1}, {"op", "set"}, {"value", "token"}}), Json({{"ok", true}}));
    EXPECT_EQ(ask({{"v", 1}, {"op", "get"}}), Json({{"value", "token"}}));
    EXPECT_TRUE(page.evaluations.empty());
    // A documentId on any other message fails its exact key set.
    EXPECT_EQ(ask({{"v", 1}, {"op", "get"}, {"documentId", page.id()}}), "invalid");
    EXPECT_EQ(ask(Json::array()), "invalid");
    EXPECT_EQ(ask("get"), "invalid");
    EXPECT_EQ(ask({{"v", 1}, {"op", "get"}, {"service", "app.tovren.health"}}), "forbidden");

    // A sub-frame, or a web view whose page is elsewhere, is not trusted.
    const auto fromSubFrame = post({{"v", 1}, {"op", "get"}}, false);
    ASSERT_EQ(fromSubFrame->size(), 1u);
    EXPECT_EQ(fromSubFrame->front().error, "forbidden");
    page.url = "http://127.0.0.1:55181/";
    EXPECT_EQ(ask({{"v", 1}, {"op", "get"}}), "forbidden");
}

TEST_F(PartnerHandlerTest, OtherStoreFailuresAnswerUnavailable) {
    auto broken = std::make_shared<PartnerBridge>(std::make_shared<BrokenStore>(), kOrigin);
    PartnerMessageHandler other(broken, page.hooks());
    std::vector<PageReply> replies;
    other.receive({"tovrenNative", Json{{"v", 1}, {"op", "get"}}, {true, kOrigin}},
                  [&](PageReply reply) { replies.push_back(std::move(reply)); });
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].error, "unavailable");
}

TEST_F(PartnerHandlerTest, DeliveryMessagesMustComeFromTheShowingDocument) {
    // Without a usable document id, or without a web view: invalid at once.
    Json body = delivery("ready");
    body.erase("documentId");
    EXPECT_EQ(ask(body), "invalid");
    body["documentId"] = "not-a-uuid";
    EXPECT_EQ(ask(body), "invalid");
    body["documentId"] = 7;
    EXPECT_EQ(ask(body), "invalid");
    page.exists = false;
    EXPECT_EQ(ask(delivery("ready")), "invalid");
    page.exists = true;

    // Another document's id, a failed evaluation, a non-text answer.
    Json stale = delivery("ready");
    stale["documentId"] = makeUuid();
    EXPECT_EQ(ask(stale), "navigated");
    const auto saved = page.documentId;
    const Json current = delivery("ready");
    page.documentId.reset();
    EXPECT_EQ(ask(current), "navigated");
    page.documentId = "42";
    EXPECT_EQ(ask(current), "navigated");
    page.documentId = saved;

    // The page's id in another case is another id.
    Json shouted = delivery("ready");
    std::string lower = page.id();  // made upper-case
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    ASSERT_NE(lower, page.id());
    shouted["documentId"] = lower;
    EXPECT_EQ(ask(shouted), "navigated");

    EXPECT_EQ(ask(delivery("ready")), Json({{"ok", true}}));
    EXPECT_EQ(ask(delivery("next")), Json({{"delivery", nullptr}}));
}

TEST_F(PartnerHandlerTest, ANavigationWhileThePageAnswersMakesTheMessageNavigated) {
    EXPECT_EQ(ask(delivery("ready")), Json({{"ok", true}}));
    bridge->enqueue(kSession);

    // The navigation starts and commits before the page's answer arrives.
    const auto replies = post(delivery("next"));
    bridge->navigationStarted();
    bridge->documentDidCommit();
    page.settle();
    ASSERT_EQ(replies->size(), 1u);
    EXPECT_EQ(replies->front().error, "navigated");
    EXPECT_EQ(bridge->reservedBy(), std::nullopt);

    // Still navigating when the answer arrives.
    const auto during = post(delivery("ready"));
    bridge->navigationStarted();
    page.settle();
    ASSERT_EQ(during->size(), 1u);
    EXPECT_EQ(during->front().error, "navigated");
    // Session messages during a navigation are refused as untrusted.
    EXPECT_EQ(ask({{"v", 1}, {"op", "get"}}), "forbidden");
    bridge->documentDidCommit();
    page.load();
    EXPECT_EQ(ask(delivery("ready")), Json({{"ok", true}}));
    EXPECT_EQ(ask(delivery("next"))["delivery"]["code"], "s_ABCDEFGHJKLMNPQR");
}

// The launch router and the bridge together, as the page sees them.
TEST_F(PartnerHandlerTest, LinksOpenedBeforeThePageIsReadyReachItOneByOne) {
    PartnerLaunchRouter router;
    // Opened as the process starts: no bridge yet.
    EXPECT_FALSE(router.open({kSession, "tovren://trelmar?link=x"}, true));
    router.attach(bridge, true);
    EXPECT_TRUE(router.open({kPersonal, kSession}, true));
    EXPECT_EQ(router.waitingCount(), 0u);

    EXPECT_EQ(ask(delivery("ready")), Json({{"ok", true}}));
    const Json first = ask(delivery("next"));
    EXPECT_EQ(first["delivery"]["kind"], "session");
    EXPECT_EQ(first["delivery"]["code"], "s_ABCDEFGHJKLMNPQR");
    // Before the ack the same link is offered again.
    EXPECT_EQ(ask(delivery("next")), first);

    // A reload: the next document subscribes again and gets the same link.
    bridge->navigationStarted();
    bridge->documentDidCommit();
    page.load();
    EXPECT_EQ(ask(delivery("next")), "forbidden");
    EXPECT_EQ(ask(delivery("ready")), Json({{"ok", true}}));
    EXPECT_EQ(ask(delivery("next")), first);
    EXPECT_EQ(ask(delivery("ack", first["delivery"]["id"].get<std::string>())),
              Json({{"ok", true}}));

    const Json second = ask(delivery("next"));
    EXPECT_EQ(second["delivery"]["code"], "p_ABCD2345");
    EXPECT_EQ(ask(delivery("ack", second["delivery"]["id"].get<std::string>())),
              Json({{"ok", true}}));
    EXPECT_EQ(ask(delivery("next")), Json({{"delivery", nullptr}}));
    EXPECT_EQ(ask(delivery("unready")), Json({{"ok", true}}));
}

TEST_F(PartnerHandlerTest, ACopyThatDoesNotOwnTheServerHandsNothingToAPage) {
    PartnerLaunchRouter router;
    EXPECT_FALSE(router.open({kSession}, false));
    router.attach(bridge, false);
    EXPECT_FALSE(router.open({kPersonal}, false));
    EXPECT_EQ(router.waitingCount(), 2u);
    EXPECT_EQ(ask(delivery("ready")), Json({{"ok", true}}));
    EXPECT_EQ(ask(delivery("next")), Json({{"delivery", nullptr}}));
}

}  // namespace
}  // namespace tovren
