/*
 * Drives the partner bridge as a page would, through JSON messages and a frame description, and
 * checks both the replies and the state left behind. The fixture joins a bridge to an in-memory
 * store that can be switched to fail, and its helpers turn bridge errors into text so that replies
 * and refusals are compared alike. The cases cover storage, message checking, frame trust, link
 * delivery and reloads; the last test covers the launch state.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "partners/core/PartnerAuthCleanup.h"
#include "partners/core/PartnerBridge.h"
#include "partners/core/PartnerBridgeError.h"
#include "partners/core/QAPartnerSessionStore.h"
#include "support/Crypto.h"

namespace tovren {
namespace {

constexpr const char* kOrigin = "http://127.0.0.1:55180";
// Both codes have the exact length their kind needs: 18 characters here and 10 for the personal
// link, prefix included.
constexpr const char* kSession = "tovren://s/s_ABCDEFGHJKLMNPQR";
constexpr const char* kPersonal = "tovren://i/p_ABCD2345";

// A store that can be made to fail, as an unreachable Secret Service does.
struct SwitchableStore final : PartnerSessionStore {
    // Open to the tests, so they can seed or inspect the text directly while `failing` blocks the
    // normal route.
    QAPartnerSessionStore inner;
    bool failing = false;
    std::optional<std::string> get() override {
        // The check comes before the inner call, so a failing operation leaves the stored text
        // untouched.
        check();
        return inner.get();
    }
    void set(const std::string& value) override {
        check();
        inner.set(value);
    }
    void remove() override {
        check();
        inner.remove();
    }
    void check() const {
        if (failing) throw PartnerBridgeError(PartnerBridgeError::Code::unavailable);
    }
};

class PartnerBridgeTest : public ::testing::Test {
protected:
    // Declared before `bridge`, which is built from it; members are initialised in declaration
    // order.
    std::shared_ptr<SwitchableStore> store = std::make_shared<SwitchableStore>();
    PartnerBridge bridge{store, kOrigin};
    const std::string alice = makeUuid();
    const std::string bob = makeUuid();

    // Built anew for each message with the bridge's current generation, so a plain `send` still
    // matches after a navigation.
    PartnerFrame frame() const {
        return {true, kOrigin, std::string(kOrigin) + "/index.html", bridge.generation()};
    }
    // The reply, or the error code as text.
    Json send(const Json& body) { return sendFrom(body, frame()); }
    Json sendFrom(const Json& body, const PartnerFrame& from) {
        try {
            return bridge.receive(body, from);
        } catch (const PartnerBridgeError& error) {
            // Only bridge errors become text; another exception type escapes and fails the test.
            return std::string(error.code());
        }
    }
    static Json op(const std::string& name) { return {{"v", 1}, {"op", name}}; }
    static Json withSubscriber(const std::string& name, const std::string& subscriber) {
        Json body = op(name);
        body["subscriber"] = subscriber;
        return body;
    }
    Json ack(const std::string& subscriber, const std::string& id) {
        Json body = withSubscriber("ack", subscriber);
        body["id"] = id;
        return send(body);
    }
    Json next(const std::string& subscriber) { return send(withSubscriber("next", subscriber)); }
};

TEST_F(PartnerBridgeTest, StoresReadsAndDeletesTheSession) {
    EXPECT_EQ(send(op("get")), Json({{"value", nullptr}}));
    Json set = op("set");
    set["value"] = "first";
    EXPECT_EQ(send(set), Json({{"ok", true}}));
    set["value"] = "second";
    EXPECT_EQ(send(set), Json({{"ok", true}}));
    EXPECT_EQ(send(op("get")), Json({{"value", "second"}}));
    EXPECT_EQ(send(op("delete")), Json({{"ok", true}}));
    // Deleting twice gets the same reply, as removing nothing succeeds.
    EXPECT_EQ(send(op("delete")), Json({{"ok", true}}));
    EXPECT_EQ(send(op("get")), Json({{"value", nullptr}}));
}

TEST_F(PartnerBridgeTest, RefusesMalformedMessages) {
    // The text has 16,384 characters of two bytes each. Its character count is within the limit,
    // so it is refused only because the limit counts bytes.
    std::string accented;
    for (int i = 0; i < 16384; ++i) accented += "\xC3\xA9";  // 32,768 bytes
    const std::vector<std::pair<std::string, Json>> cases = {
        {"not an object", Json::array({1})},
        {"v true", {{"v", true}, {"op", "get"}}},
        {"v text", {{"v", "1"}, {"op", "get"}}},
        {"v 1.5", {{"v", 1.5}, {"op", "get"}}},
        {"v 2", {{"v", 2}, {"op", "get"}}},
        {"no v", {{"op", "get"}}},
        {"op not text", {{"v", 1}, {"op", 3}}},
        {"unknown op", {{"v", 1}, {"op", "list"}}},
        {"extra key", {{"v", 1}, {"op", "get"}, {"extra", 0}}},
        {"missing value", {{"v", 1}, {"op", "set"}}},
        {"empty value", {{"v", 1}, {"op", "set"}, {"value", ""}}},
        {"value not text", {{"v", 1}, {"op", "set"}, {"value", 5}}},
        {"value of 32,768 bytes", {{"v", 1}, {"op", "set"}, {"value", accented}}},
        {"value of 16,385 bytes", {{"v", 1}, {"op", "set"}, {"value", std::string(16385, 'a')}}},
        {"subscriber not a UUID", {{"v", 1}, {"op", "ready"}, {"subscriber", "me"}}},
        {"ack id not a UUID", {{"v", 1}, {"op", "ack"}, {"subscriber", alice}, {"id", "1"}}},
        {"documentId left in",
         {{"v", 1}, {"op", "ready"}, {"subscriber", alice}, {"documentId", bob}}},
    };
    for (const auto& [name, body] : cases) EXPECT_EQ(send(body), "invalid") << name;
    // None of the refused `set` messages reached the store.
    EXPECT_EQ(store->inner.get(), std::nullopt);

    // 1.0 is the number 1; exactly 16,384 bytes is accepted.
    EXPECT_EQ(send({{"v", 1.0}, {"op", "set"}, {"value", std::string(16384, 'a')}}),
              Json({{"ok", true}}));
    EXPECT_EQ(store->inner.get(), std::string(16384, 'a'));
}

// Each case changes one field of an otherwise trusted frame, so the refusal comes from that field
// alone.
TEST_F(PartnerBridgeTest, TrustsOnlyTheCurrentMainFrameOfTheAppOrigin) {
    struct Case {
        const char* name;
        std::function<void(PartnerFrame&)> change;
    };
    const Case cases[] = {
        {"sub-frame", [](PartnerFrame& f) { f.isMainFrame = false; }},
        {"other origin", [](PartnerFrame& f) { f.securityOrigin = "http://127.0.0.1:55181"; }},
        {"other page URL", [](PartnerFrame& f) { f.webViewURL = "http://localhost:55180/"; }},
        {"no page URL", [](PartnerFrame& f) { f.webViewURL.reset(); }},
        {"older document", [](PartnerFrame& f) { f.documentGeneration += 1; }},
    };
    for (const auto& c : cases) {
        PartnerFrame from = frame();
        c.change(from);
        EXPECT_EQ(sendFrom(op("get"), from), "forbidden") << c.name;
    }
    // Without the health service check this message would answer `invalid` for its extra key, so
    // `forbidden` shows which check refused it.
    Json health = op("get");
    health["service"] = "app.tovren.health";
    EXPECT_EQ(send(health), "forbidden");

    // While a navigation runs nothing is trusted; the commit ends that.
    bridge.navigationStarted();
    // The frame already carries the new generation here, so the refusal comes from the navigation
    // flag.
    EXPECT_EQ(send(op("get")), "forbidden");
    bridge.documentDidCommit();
    EXPECT_EQ(send(op("get")), Json({{"value", nullptr}}));

    // An origin with the default port written out differs from one without.
    PartnerBridge plain(store, "https://app.example");
    // The fresh bridge has seen no navigation, which is why the frames give generation 0.
    EXPECT_TRUE(plain.trusted({true, "https://app.example", "https://app.example/x", 0}));
    EXPECT_FALSE(plain.trusted({true, "https://app.example", "https://app.example:443/x", 0}));
}

TEST_F(PartnerBridgeTest, StoreFailuresAnswerUnavailableAndChangeNothing) {
    store->inner.set("kept");
    store->failing = true;
    Json set = op("set");
    set["value"] = "new";
    // All three operations reach the store, so each meets the failure; the old text must survive
    // the `set` and the `delete`.
    for (const Json& body : {op("get"), set, op("delete")})
        EXPECT_EQ(send(body), "unavailable") << body.dump();
    store->failing = false;
    EXPECT_EQ(store->inner.get(), "kept");
}

TEST_F(PartnerBridgeTest, HandsOutOneLinkAtATimeToTheReservingSubscriber) {
    EXPECT_EQ(next(alice), "forbidden");  // not subscribed yet
    EXPECT_EQ(send(withSubscriber("ready", alice)), Json({{"ok", true}}));
    EXPECT_EQ(send(withSubscriber("ready", bob)), Json({{"ok", true}}));
    // An empty queue answers null and makes no reservation, so Alice does not block Bob by asking
    // early.
    EXPECT_EQ(next(alice), Json({{"delivery", nullptr}}));

    int told = 0;  // the page hears of each link queued, once
    bridge.onQueued = [&told] { ++told; };
    EXPECT_TRUE(bridge.enqueue(kSession));
    EXPECT_TRUE(bridge.enqueue(kPersonal));
    EXPECT_TRUE(bridge.enqueue(kSession));  // already pending: queued once
    EXPECT_FALSE(bridge.enqueue("tovren://trelmar?link=x"));
    ASSERT_EQ(bridge.pending().size(), 2u);
    // Four calls, two notifications: neither the duplicate nor the foreign URL triggers the
    // callback.
    EXPECT_EQ(told, 2);
    const std::string first = bridge.pending()[0].id;
    const std::string second = bridge.pending()[1].id;
    EXPECT_TRUE(isUuidText(first));
    // `isUuidText` alone does not pin the letter case, so the absence of lower-case hex digits is
    // checked too.
    EXPECT_EQ(first.find_first_of("abcdef"), std::string::npos) << first;

    const Json head = {
        {"delivery", {{"id", first}, {"kind", "session"}, {"code", "s_ABCDEFGHJKLMNPQR"}}}};
    EXPECT_EQ(next(alice), head);
    EXPECT_EQ(next(alice), head);  // asked again before the ack: the same head
    // Bob is subscribed, but Alice holds the head; he is not offered the second link in its place.
    EXPECT_EQ(next(bob), Json({{"delivery", nullptr}}));

    // Acknowledgements that do not match change nothing.
    EXPECT_EQ(ack(alice, second), "invalid");
    EXPECT_EQ(ack(bob, first), "invalid");
    EXPECT_EQ(ack(makeUuid(), first), "invalid");
    EXPECT_EQ(bridge.pending().size(), 2u);
    EXPECT_EQ(bridge.reservedBy(), alice);

    EXPECT_EQ(ack(alice, first), Json({{"ok", true}}));
    // The first acknowledgement removed the link and cleared the reservation, so repeating it no
    // longer matches.
    EXPECT_EQ(ack(alice, first), "invalid");
    // Bob takes the next one; when he leaves, it goes back to the queue.
    EXPECT_EQ(next(bob),
              Json({{"delivery", {{"id", second}, {"kind", "personal"}, {"code", "p_ABCD2345"}}}}));
    EXPECT_EQ(next(alice), Json({{"delivery", nullptr}}));
    EXPECT_EQ(send(withSubscriber("unready", bob)), Json({{"ok", true}}));
    EXPECT_EQ(next(bob), "forbidden");
    // The link never left the queue while Bob held it, so Alice receives it under the same id.
    EXPECT_EQ(next(alice)["delivery"]["id"], second);
    EXPECT_EQ(ack(alice, second), Json({{"ok", true}}));
    EXPECT_TRUE(bridge.pending().empty());

    // Opened again after its acknowledgement: queued again, with a new id.
    EXPECT_TRUE(bridge.enqueue(kSession));
    ASSERT_EQ(bridge.pending().size(), 1u);
    // Duplicates are looked for among pending links only; an acknowledged one is forgotten, and
    // its next arrival gets a fresh id.
    EXPECT_NE(bridge.pending()[0].id, first);
}

// The link is reserved but not acknowledged when the navigation starts, which is the case where a
// reload could lose it.
TEST_F(PartnerBridgeTest, AReloadReturnsTheReservedLinkToTheNextDocument) {
    bridge.enqueue(kPersonal);
    send(withSubscriber("ready", alice));
    const Json delivered = next(alice);
    const std::string id = delivered["delivery"]["id"];

    bridge.navigationStarted();
    bridge.documentDidCommit();
    EXPECT_EQ(bridge.generation(), 1u);
    EXPECT_EQ(bridge.reservedBy(), std::nullopt);
    // The new document has no subscribers until it says "ready" again.
    EXPECT_EQ(next(alice), "forbidden");
    // An unknown subscriber gets `invalid` from `ack` but `forbidden` from `next`.
    EXPECT_EQ(ack(alice, id), "invalid");
    send(withSubscriber("ready", bob));
    // The whole reply is compared, so the id must also be unchanged across the reload.
    EXPECT_EQ(next(bob), delivered);
}

TEST(PartnerAuthCleanup, LaunchStateFollowsTheStore) {
    SwitchableStore store;
    EXPECT_EQ(PartnerAuthCleanup::launchState(store), PartnerAuthCleanup::LaunchState::missing);
    store.inner.set("session");
    EXPECT_EQ(PartnerAuthCleanup::launchState(store), PartnerAuthCleanup::LaunchState::stored);
    // The text is still stored, yet the state is `unavailable`: the read throws before presence
    // can be tested.
    store.failing = true;
    EXPECT_EQ(PartnerAuthCleanup::launchState(store), PartnerAuthCleanup::LaunchState::unavailable);
}

}  // namespace
}  // namespace tovren
