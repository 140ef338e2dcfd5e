// The fetch layer against a scripted mirror on loopback: piece cutting and
// checking, ranges honoured, ignored or answered wrongly, statuses, the
// watchdog, hand-decided redirects and small bodies.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "packs/core/catalogue/StreamIndexV2.h"
#include "packs/core/stream/BodyFetch.h"
#include "packs/core/stream/PackSession.h"
#include "packs/core/stream/PieceChecker.h"
#include "packs/core/stream/SpanFetch.h"
#include "packs/testkit/FakeMirror.h"
#include "packs/testkit/PackForge.h"
#include "support/SerialQueue.h"

namespace tovren {
namespace {

using testkit::FakeMirror;
using testkit::MirrorReply;
using testkit::MirrorRequest;

// Five pieces of different sizes back to back in one segment.
struct Segment {
    std::string bytes;
    std::vector<DeliveryPiece> pieces;

    // Lays the pieces end to end with no gaps: offsets 0, 300, 1000, 1050 and 2250, for a segment
    // of 2650 bytes. The numbers expected in the tests below follow from these sizes, so changing
    // one shifts ranges, stall points and resume offsets alike.
    Segment() {
        std::int64_t offset = 0;
        int i = 0;
        for (std::int64_t size : {300, 700, 50, 1200, 400}) {
            auto content = testkit::fillerBytes(size, 40 + i);
            // The digest is taken from the same content that is appended to bytes, so an untouched
            // segment passes its checks. Tests that need a wrong piece spoil a copy and leave this
            // record as it is.
            pieces.push_back({"p" + std::to_string(i) + ".opus", size,
                              StreamIndexV2::sha256(content), 0, offset});
            bytes += content;
            offset += size;
            ++i;
        }
    }
    std::int64_t size() const { return static_cast<std::int64_t>(bytes.size()); }
    // Both indexes are inclusive, hence the + 1 on the end iterator: take(1, 2) gives two pieces.
    // Indexes are not checked, so last must stay below 5.
    std::vector<DeliveryPiece> take(std::size_t first, std::size_t last) const {
        return {pieces.begin() + first, pieces.begin() + last + 1};
    }
    // The upper bound is the last byte itself, as in an HTTP Range header, not one past it.
    // range(1, 3) is 300 to 2249, which is 1950 bytes.
    ByteRange range(std::size_t first, std::size_t last) const {
        return {pieces[first].offset, pieces[last].end() - 1};
    }
};

// What the callbacks of one fetch saw. It is filled on the queue and read by the test thread after
// the finish callback has fulfilled its promise, so it needs no lock.
struct SpanRun {
    SpanFetch::Outcome outcome;
    std::vector<std::string> delivered;
    std::vector<std::string> mismatched;
    int ignoredRangeCalls = 0;
    std::vector<std::string> resolved;
    // Starts true and can only be cleared, so a single piece or finish callback off the queue is
    // enough to fail the check.
    bool allOnQueue = true;
};

class FetchLayerTest : public ::testing::Test {
protected:
    SerialQueue queue{"test.packs.stream"};
    // Declared after the queue it is built on, so the queue is constructed first and destroyed
    // last.
    std::unique_ptr<PackSession> session = std::make_unique<PackSession>(queue);
    FakeMirror mirror;
    Segment segment;

    // Ends the session while the mirror and the segment still exist. Left to member order, the
    // mirror, declared later, would be destroyed before the session.
    ~FetchLayerTest() override { session.reset(); }

    // Describes a fetch of the given pieces, with no Range header when range is empty. The caller
    // adjusts deadlines, redirects or the checker afterwards.
    SpanFetch::Order order(std::optional<ByteRange> range, std::vector<DeliveryPiece> pieces) {
        SpanFetch::Order order;
        order.url = mirror.url("/o/seg");
        order.range = range;
        // The full size of the segment even when a smaller range is asked for, because the total
        // in a Content-Range answer and the length of a whole body are both held against it.
        order.segmentBytes = segment.size();
        order.pieces = std::move(pieces);
        order.deadlines = {2, 2};
        order.allowLoopbackHTTP = true;
        return order;
    }

    // Starts one fetch on the queue and blocks the test thread until its finish callback. The
    // callbacks share ownership of the result through the shared pointer, while the promise stays
    // on this stack frame.
    SpanRun run(SpanFetch::Order order, std::function<void(SpanFetch&)> afterStart = {}) {
        auto result = std::make_shared<SpanRun>();
        std::promise<void> finished;
        // Without mutable the captured order would be const and the std::move into make would
        // silently become a copy.
        queue.async([&, order = std::move(order)]() mutable {
            auto onQueue = [this, result] {
                if (!queue.isCurrent()) result->allOnQueue = false;
            };
            // The predicate answers false for each digest, so no piece counts as already cached
            // and each wanted piece has to come out as delivered or mismatched.
            auto fetch = SpanFetch::make(
                std::move(order), *session, [](const std::string&) { return false; },
                [result, onQueue](const DeliveryPiece& piece, std::string) {
                    onQueue();
                    result->delivered.push_back(piece.name);
                },
                [result, onQueue](const DeliveryPiece& piece) {
                    onQueue();
                    result->mismatched.push_back(piece.name);
                },
                [result, onQueue, &finished](const SpanFetch::Outcome& outcome) {
                    onQueue();
                    result->outcome = outcome;
                    // Comes last in the callback: it wakes the test thread, which then copies the
                    // whole result, so the outcome must already be stored.
                    finished.set_value();
                });
            // Both hooks are set before start, so that no event can come before its listener.
            fetch->onIgnoredRange = [result] { ++result->ignoredRangeCalls; };
            fetch->onResolved = [result](const std::string& url) {
                result->resolved.push_back(url);
            };
            fetch->start();
            // Runs in the same queue task as start, so a test can act on the fetch before later
            // tasks on the queue get their turn.
            if (afterStart) afterStart(*fetch);
        });
        // The limit lies far above the deadlines used here, so a fetch that never finishes shows
        // up as a failed expectation. It is EXPECT because the ASSERT macros return without a
        // value and cannot be used in a function that returns one.
        EXPECT_EQ(finished.get_future().wait_for(std::chrono::seconds(20)),
                  std::future_status::ready);
        return *result;
    }

    // Inclusive at both ends like take and range, so the same pair of indexes serves for the ask
    // and for the expected names.
    std::vector<std::string> names(std::size_t first, std::size_t last) const {
        std::vector<std::string> out;
        for (auto i = first; i <= last; ++i) out.push_back(segment.pieces[i].name);
        return out;
    }
};

TEST_F(FetchLayerTest, WholeSegmentIsCutIntoCheckedPieces) {
    mirror.serveObjects({{"/o/seg", segment.bytes}});
    auto result = run(order(std::nullopt, segment.pieces));
    EXPECT_EQ(result.outcome.ending, FetchEnding::done());
    EXPECT_EQ(result.delivered, names(0, 4));
    EXPECT_TRUE(result.mismatched.empty());
    EXPECT_TRUE(result.outcome.gotBytes);
    EXPECT_FALSE(result.outcome.ignoredRange);
    EXPECT_TRUE(result.allOnQueue);
    auto requests = mirror.requests();
    // One request has to serve all five pieces: they are cut from a single body and not fetched
    // one by one.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].header("range"), nullptr);
    ASSERT_NE(requests[0].header("accept-encoding"), nullptr);
    // Pieces are cut by byte offset, and a compressed body would no longer have its bytes at those
    // offsets.
    EXPECT_EQ(*requests[0].header("accept-encoding"), "identity");
}

TEST_F(FetchLayerTest, HonouredRangeAsksForExactlyThePieces) {
    mirror.serveObjects({{"/o/seg", segment.bytes}});
    auto range = segment.range(1, 3);
    auto result = run(order(range, segment.take(1, 3)));
    EXPECT_EQ(result.outcome.ending, FetchEnding::done());
    EXPECT_EQ(result.delivered, names(1, 3));
    auto requests = mirror.requests();
    ASSERT_EQ(requests.size(), 1u);
    ASSERT_NE(requests[0].header("range"), nullptr);
    // Pieces 1 to 3 give "bytes=300-2249", with both ends inclusive.
    EXPECT_EQ(*requests[0].header("range"),
              "bytes=" + std::to_string(range.lower) + "-" + std::to_string(range.upper));
}

TEST_F(FetchLayerTest, IgnoredRangeSkipsToTheWantedPiecesAndStopsAfterTheLast) {
    // A body far longer than the wanted pieces, sent slowly after them: the
    // fetch must end as soon as the last wanted piece is cut.
    std::string big = segment.bytes + std::string(4 << 20, 'x');
    auto wanted = segment.take(1, 2);
    mirror.setHandler([&](const MirrorRequest&) {
        MirrorReply reply;
        reply.body = big;
        // That is 2250 bytes, well past byte 1050 where the last wanted piece ends, so both wanted
        // pieces can be cut before the silence begins.
        reply.stallAfter = segment.pieces[3].end();  // then silence until the client leaves
        return reply;
    });
    auto fetchOrder = order(segment.range(1, 2), wanted);
    // The declared size has to match the long body, 2650 + 4194304 = 4196954 bytes, because a
    // whole body of another length counts as corrupt.
    fetchOrder.segmentBytes = static_cast<std::int64_t>(big.size());
    // Longer than the four seconds allowed below. A fetch that sat through the silence until the
    // watchdog stopped it would take at least five seconds and fail the time check.
    fetchOrder.deadlines = {5, 5};
    auto started = std::chrono::steady_clock::now();
    auto result = run(fetchOrder);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(4));
    EXPECT_EQ(result.outcome.ending, FetchEnding::done());
    EXPECT_TRUE(result.outcome.ignoredRange);
    EXPECT_TRUE(result.outcome.gotBytes);
    // The hook fires once for the fetch, apart from the flag that the outcome carries.
    EXPECT_EQ(result.ignoredRangeCalls, 1);
    EXPECT_EQ(result.delivered, names(1, 2));
}

// The ask is bytes 300-1049 of 2650, and each ranged case bends one part of the answer: a total of
// 2651, a start of 301, an end of 1050, an unknown total or no header at all.
TEST_F(FetchLayerTest, PartialAnswersThatDoNotMatchTheAskAreCorrupt) {
    auto size = std::to_string(segment.size());
    auto range = segment.range(1, 2);
    auto lo = std::to_string(range.lower);
    auto hi = std::to_string(range.upper);
    struct Case {
        const char* name;
        // False sends a request without a range. A 206 is then no valid answer, even with a header
        // that claims the whole segment.
        bool ranged;
        std::string contentRange;
    };
    std::vector<Case> cases = {
        {"total differs", true,
         "bytes " + lo + "-" + hi + "/" + std::to_string(segment.size() + 1)},
        {"start differs", true, "bytes " + std::to_string(range.lower + 1) + "-" + hi + "/" + size},
        {"end past the ask", true,
         "bytes " + lo + "-" + std::to_string(range.upper + 1) + "/" + size},
        {"no header", true, ""},
        {"total unknown", true, "bytes " + lo + "-" + hi + "/*"},
        {"whole request", false, "bytes 0-" + std::to_string(segment.size() - 1) + "/" + size},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        mirror.setHandler([&](const MirrorRequest&) {
            MirrorReply reply;
            reply.status = 206;
            // The right 750 bytes for the ranged ask in each case, so in those cases the header
            // alone makes the answer corrupt.
            reply.body =
                segment.bytes.substr(static_cast<std::size_t>(range.lower),
                                     static_cast<std::size_t>(range.upper - range.lower + 1));
            if (!c.contentRange.empty())
                reply.headers.emplace_back("Content-Range", c.contentRange);
            return reply;
        });
        auto result = c.ranged ? run(order(range, segment.take(1, 2)))
                               : run(order(std::nullopt, segment.pieces));
        EXPECT_EQ(result.outcome.ending, FetchEnding::corrupt());
        // The body would have passed the digests, but an answer whose place in the segment is in
        // doubt must not be cut into pieces.
        EXPECT_TRUE(result.delivered.empty());
    }
}

// An answer may end before the ask but not after it. Here 300-2249 is asked and 300-1049 is given,
// with a correct total of 2650, so the two whole pieces are kept.
TEST_F(FetchLayerTest, ShortPartialAnswerResumesAtTheFirstUncutPiece) {
    auto asked = segment.range(1, 3);
    auto given = segment.range(1, 2);
    mirror.setHandler([&](const MirrorRequest&) {
        MirrorReply reply;
        reply.status = 206;
        reply.body = segment.bytes.substr(static_cast<std::size_t>(given.lower),
                                          static_cast<std::size_t>(given.upper - given.lower + 1));
        reply.headers.emplace_back("Content-Range", "bytes " + std::to_string(given.lower) + "-" +
                                                        std::to_string(given.upper) + "/" +
                                                        std::to_string(segment.size()));
        return reply;
    });
    auto result = run(order(asked, segment.take(1, 3)));
    // The ending carries the offset at which a further request has to begin: 1050, the start of
    // the first piece that did not arrive.
    EXPECT_EQ(result.outcome.ending, FetchEnding::partial(segment.pieces[3].offset));
    EXPECT_EQ(result.delivered, names(1, 2));
}

TEST_F(FetchLayerTest, WholeBodyOfTheWrongLengthIsCorrupt) {
    // One byte short: every piece but the last arrives, the ending is corrupt.
    mirror.setHandler([&](const MirrorRequest&) {
        MirrorReply reply;
        reply.body = segment.bytes.substr(0, segment.bytes.size() - 1);
        return reply;
    });
    // The four wanted pieces end at byte 2250 and so are complete in the 2649 bytes sent. The
    // ending is judged on the length of the body, not on whether the wanted pieces came.
    auto shortBody = run(order(std::nullopt, segment.take(0, 3)));
    EXPECT_EQ(shortBody.outcome.ending, FetchEnding::corrupt());
    EXPECT_EQ(shortBody.delivered, names(0, 3));

    // One byte too long: cut at the segment's size, all pieces kept, corrupt.
    mirror.setHandler([&](const MirrorRequest&) {
        MirrorReply reply;
        reply.body = segment.bytes + "!";
        return reply;
    });
    auto longBody = run(order(std::nullopt, segment.pieces));
    // Pieces already handed over stay delivered when the ending is corrupt. Each passed its own
    // digest, so the ending does not take them back.
    EXPECT_EQ(longBody.outcome.ending, FetchEnding::corrupt());
    EXPECT_EQ(longBody.delivered, names(0, 4));
}

TEST_F(FetchLayerTest, StatusesCarryRetryAfterAndRateLimiting) {
    using Headers = std::vector<std::pair<std::string, std::string>>;
    // The ending holds the code, the wait in seconds and whether this is rate limiting. A 429
    // counts as such with no header; a 403 needs a Retry-After or a remaining count of 0; a 503
    // does not count even with Retry-After. Spaces round the seconds are ignored, a date gives no
    // wait, and 416 has an ending of its own.
    struct Case {
        int code;
        Headers headers;
        FetchEnding ending;
    };
    std::vector<Case> cases = {
        {429, {}, FetchEnding::status(429, std::nullopt, true)},
        {403, {{"Retry-After", " 30 "}}, FetchEnding::status(403, 30, true)},
        {403, {{"X-RateLimit-Remaining", "0"}}, FetchEnding::status(403, std::nullopt, true)},
        {403, {{"X-RateLimit-Remaining", "12"}}, FetchEnding::status(403, std::nullopt, false)},
        {403, {}, FetchEnding::status(403, std::nullopt, false)},
        {503, {{"Retry-After", "5"}}, FetchEnding::status(503, 5, false)},
        {503,
         {{"Retry-After", "Wed, 21 Oct 2026 07:28:00 GMT"}},
         FetchEnding::status(503, std::nullopt, false)},
        {404, {}, FetchEnding::status(404, std::nullopt, false)},
        {416, {}, FetchEnding::notSatisfiable()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        mirror.setHandler(
            [&](const MirrorRequest&) { return MirrorReply::answer(c.code, c.headers); });
        auto result = run(order(segment.range(0, 0), segment.take(0, 0)));
        // The description of the actual ending is added to the message, since the trace gives just
        // the code and several cases share 403 or 503.
        EXPECT_EQ(result.outcome.ending, c.ending) << describe(result.outcome.ending);
        EXPECT_FALSE(result.outcome.gotBytes);
    }
}

TEST_F(FetchLayerTest, WatchdogEndsSilentTransfers) {
    // Nothing within the first-byte deadline.
    mirror.setHandler([&](const MirrorRequest& request) {
        auto reply = MirrorReply::object(request, segment.bytes);
        // Fifteen times the 0.2 second deadline set below, so the watchdog has to end the transfer
        // before the first byte is sent.
        reply.delayMs = 3000;
        return reply;
    });
    auto fetchOrder = order(std::nullopt, segment.pieces);
    fetchOrder.deadlines = {0.2, 0.2};
    auto silent = run(fetchOrder);
    // A plain network ending, not a partial one: no piece was cut, so there is no progress to
    // resume from.
    EXPECT_EQ(silent.outcome.ending, FetchEnding::network());
    EXPECT_FALSE(silent.outcome.gotBytes);

    // A stall in the middle of the second piece: the first is kept, the
    // transfer resumes at the second.
    mirror.setHandler([&](const MirrorRequest& request) {
        auto reply = MirrorReply::object(request, segment.bytes);
        // Stops after 400 bytes: the 300 of the first piece and 100 of the second one's 700. Those
        // 100 are given up, and the resume offset is 300, not 400.
        reply.stallAfter = segment.pieces[1].offset + 100;
        return reply;
    });
    auto stalled = run(fetchOrder);
    EXPECT_EQ(stalled.outcome.ending, FetchEnding::partial(segment.pieces[1].offset));
    EXPECT_EQ(stalled.delivered, names(0, 0));
}

TEST_F(FetchLayerTest, WatchdogSparesASlowBodyThatKeepsComing) {
    // Longer in all than the stall deadline, never silent for a tenth of it.
    mirror.setHandler([&](const MirrorRequest& request) {
        auto reply = MirrorReply::object(request, segment.bytes);
        // 2650 bytes in steps of 100 every 60 ms take about 1.6 seconds against a deadline of one.
        // The fetch can finish only if arriving bytes push the deadline back.
        reply.trickleBytes = 100;
        reply.trickleMs = 60;
        return reply;
    });
    auto fetchOrder = order(std::nullopt, segment.pieces);
    fetchOrder.deadlines = {1, 1};
    auto slow = run(fetchOrder);
    EXPECT_EQ(slow.outcome.ending, FetchEnding::done());
    EXPECT_EQ(slow.delivered, names(0, 4));
}

TEST_F(FetchLayerTest, RedirectsAreFollowedOnceAndOnlyWhereAllowed) {
    // The absolute form of the final address. The relative case has to resolve to this same
    // string.
    auto target = mirror.url("/final/seg");
    struct Case {
        const char* name;
        bool follows;
        std::string first;  // where /o/seg sends the client
        bool chained;       // /final/seg redirects once more
        FetchEnding ending;
    };
    std::vector<Case> cases = {
        {"one allowed", true, target, false, FetchEnding::done()},
        {"relative location", true, "/final/seg", false, FetchEnding::done()},
        {"second redirect", true, target, true, FetchEnding::network()},
        {"not asked to follow", false, target, false, FetchEnding::network()},
        {"refused target", true, "https://example.com/seg", false, FetchEnding::network()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The first address redirects in each case. The second one serves the segment or, when
        // chained, sends a further redirect, which is one more than the fetch may follow.
        mirror.setHandler([&](const MirrorRequest& request) {
            if (request.target == "/o/seg") return MirrorReply::redirect(c.first);
            if (c.chained) return MirrorReply::redirect(mirror.url("/again/seg"), 307);
            return MirrorReply::object(request, segment.bytes);
        });
        auto fetchOrder = order(segment.range(2, 3), segment.take(2, 3));
        fetchOrder.followsOneRedirect = c.follows;
        auto result = run(fetchOrder);
        EXPECT_EQ(result.outcome.ending, c.ending) << describe(result.outcome.ending);
        if (c.ending == FetchEnding::done()) {
            EXPECT_EQ(result.outcome.finalURL, target);
            // Reported once, with the address that really served the bytes.
            EXPECT_EQ(result.resolved, std::vector<std::string>{target});
            EXPECT_EQ(result.delivered, names(2, 3));
            // The followed request asks for the same range.
            auto requests = mirror.requests();
            ASSERT_FALSE(requests.empty());
            ASSERT_NE(requests.back().header("range"), nullptr);
            // Each case asks for pieces 2 and 3, bytes 1000-2249, so the first and last recorded
            // requests must agree even if the mirror still holds requests from earlier cases.
            EXPECT_EQ(*requests.back().header("range"), *requests.front().header("range"));
        } else {
            // This holds for the chained case too: its first hop is allowed, but an address that
            // only redirects again is not reported as resolved.
            EXPECT_TRUE(result.resolved.empty());
        }
    }
}

TEST_F(FetchLayerTest, WrongPieceIsReportedAndTheNextStillArrives) {
    auto spoiled = segment.bytes;
    // XOR with a nonzero mask is certain to change the byte, here number 305. The length stays the
    // same, so the cutting is unaffected and only the digest of the second piece fails.
    spoiled[static_cast<std::size_t>(segment.pieces[1].offset + 5)] ^= 0x55;
    mirror.serveObjects({{"/o/seg", spoiled}});
    auto result = run(order(std::nullopt, segment.pieces));
    EXPECT_EQ(result.mismatched, names(1, 1));
    EXPECT_EQ(result.delivered,
              (std::vector<std::string>{"p0.opus", "p2.opus", "p3.opus", "p4.opus"}));
    // A wrong piece is told through its own callback and does not alter the ending, so a caller
    // that looks at the ending alone would miss it.
    EXPECT_EQ(result.outcome.ending, FetchEnding::done());
}

TEST_F(FetchLayerTest, CachedPiecesAreSkippedWithoutBuffering) {
    mirror.serveObjects({{"/o/seg", segment.bytes}});
    std::promise<void> finished;
    std::vector<std::string> delivered;
    SpanFetch::Outcome outcome;
    // Cached pieces are recognised by digest, not by name. This test builds its own fetch because
    // run uses a predicate that is false for each piece.
    auto cachedSha = segment.pieces[2].sha256;
    queue.async([&] {
        auto fetch = SpanFetch::make(
            order(std::nullopt, segment.pieces), *session,
            [&](const std::string& sha) { return sha == cachedSha; },
            [&](const DeliveryPiece& piece, std::string) { delivered.push_back(piece.name); },
            [&](const DeliveryPiece& piece) { delivered.push_back("bad " + piece.name); },
            [&](const SpanFetch::Outcome& o) {
                outcome = o;
                finished.set_value();
            });
        fetch->start();
    });
    ASSERT_EQ(finished.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(outcome.ending, FetchEnding::done());
    // The skipped piece causes neither a delivery nor a mismatch. Its 50 bytes at offset 1000 are
    // still in the body and must be counted past, or the pieces after it would be cut in the wrong
    // place.
    EXPECT_EQ(delivered, (std::vector<std::string>{"p0.opus", "p1.opus", "p3.opus", "p4.opus"}));
}

TEST_F(FetchLayerTest, EngineCancelWinsOverTheTransportError) {
    mirror.setHandler([&](const MirrorRequest& request) {
        auto reply = MirrorReply::object(request, segment.bytes);
        // Ten bytes are too few for even the first piece, so the transfer cannot complete by
        // itself before the cancel takes effect.
        reply.stallAfter = 10;
        return reply;
    });
    auto result =
        run(order(std::nullopt, segment.pieces), [](SpanFetch& fetch) { fetch.cancel(); });
    // Breaking off the transfer may look like a failed connection, but the caller has to see its
    // own cancel and not a network or partial ending.
    EXPECT_EQ(result.outcome.ending, FetchEnding::cancelled());
}

// A fetch whose digests are taken by a checker kept busy until the test
// opens the gate: every piece arrives and waits for its verdict.
class CheckedFetchTest : public FetchLayerTest {
protected:
    std::shared_ptr<PieceChecker> checker = std::make_shared<PieceChecker>();
    std::promise<void> gate;
    // A promise can be fulfilled only once and throws on a second try. The flag lets the
    // destructor call open again after a test has done so.
    bool gateOpen = false;
    std::promise<SpanFetch::Outcome> finished;
    // Taken once at construction, since a second get_future would throw. It must be declared after
    // the promise it comes from.
    std::future<SpanFetch::Outcome> finishedLater = finished.get_future();
    std::vector<std::string> verdicts;  // queue only
    // The number of verdicts at the moment of the finish callback. Counting later could not show
    // whether a verdict came in after the finish.
    std::size_t verdictsAtFinish = 0;
    // Kept as a member because the tests return to the fetch in later queue tasks, to ask what is
    // being checked or to cancel it.
    std::shared_ptr<SpanFetch> fetch;

    // The gate opens first, or the checker would stay blocked in the waiting callback. The fetch
    // is then released on the queue where it was used, and the session still exists because the
    // base destructor runs after this one.
    ~CheckedFetchTest() override {
        open();
        queue.sync([this] { fetch.reset(); });
        checker.reset();
    }

    void open() {
        if (!gateOpen) gate.set_value();
        gateOpen = true;
    }

    // Returns once the last piece is waiting for its verdict. It may be called once per test,
    // because it takes the future of the gate.
    void start(const std::string& body) {
        mirror.serveObjects({{"/o/seg", body}});
        // This first check blocks the checker inside its callback, so the pieces that follow have
        // to wait behind it. The shared future is there because a plain one cannot be copied and
        // would make the lambda move-only.
        checker->check({}, 0, StreamIndexV2::sha256(""),
                       [opened = gate.get_future().share()](bool, std::string) { opened.wait(); });
        auto checkedOrder = order(std::nullopt, segment.pieces);
        checkedOrder.checker = checker;
        queue.sync([&] {
            fetch = SpanFetch::make(
                std::move(checkedOrder), *session, [](const std::string&) { return false; },
                [this](const DeliveryPiece& piece, std::string) { verdicts.push_back(piece.name); },
                [this](const DeliveryPiece& piece) { verdicts.push_back("bad " + piece.name); },
                [this](const SpanFetch::Outcome& outcome) {
                    verdictsAtFinish = verdicts.size();
                    finished.set_value(outcome);
                });
            fetch->start();
        });
        auto last = segment.pieces.back().sha256;
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        bool arrived = false;
        // Pieces are cut in order, so once the last one is being checked the earlier ones have
        // arrived too. The question is asked on the queue, where the fetch lives, and the pause is
        // taken outside it so that the fetch can go on with its work.
        while (!arrived && std::chrono::steady_clock::now() < until) {
            queue.sync([&] { arrived = fetch->checking(last); });
            if (!arrived) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        ASSERT_TRUE(arrived) << "the segment never arrived whole";
    }

    // Can give a result once per test, because get empties the future. A timeout is recorded as a
    // failure and yields a default outcome, so the caller carries on.
    SpanFetch::Outcome outcome() {
        if (finishedLater.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
            ADD_FAILURE() << "no finish";
            return {};
        }
        return finishedLater.get();
    }
};

TEST_F(CheckedFetchTest, FinishWaitsForEveryVerdictAndAWrongPieceIsStillReported) {
    auto spoiled = segment.bytes;
    spoiled[static_cast<std::size_t>(segment.pieces[1].offset + 5)] ^= 0x55;
    start(spoiled);
    // The transfer is over or nearly; its finish must still wait.
    EXPECT_EQ(finishedLater.wait_for(std::chrono::milliseconds(300)),
              std::future_status::timeout);
    open();
    auto ending = outcome();
    EXPECT_EQ(ending.ending, FetchEnding::done());
    // Four good verdicts and one bad, all in before the finish was reported.
    EXPECT_EQ(verdictsAtFinish, 5u);
    // The list belongs to the queue, so it is read there and not from the test thread.
    queue.sync([&] {
        EXPECT_EQ(verdicts, (std::vector<std::string>{"p0.opus", "bad p1.opus", "p2.opus",
                                                      "p3.opus", "p4.opus"}));
    });
}

TEST_F(CheckedFetchTest, CancelDropsThePiecesStillBeingChecked) {
    start(segment.bytes);
    // At this point the pieces have arrived but the shut gate holds back their verdicts, so the
    // cancel comes before the first of them.
    queue.sync([&] { fetch->cancel(); });
    open();
    EXPECT_EQ(outcome().ending, FetchEnding::cancelled());
    // An empty list proves nothing while checks are still pending, so the checker is drained first
    // and the list read afterwards.
    checker->drain();
    queue.sync([&] { EXPECT_TRUE(verdicts.empty()); });
}

// The parser takes outer spaces but is strict inside them: lower-case unit, one space, two plain
// numbers and a known total. "bytes 5-9/10" gives 5, 9 and 10, while "0-+9" is refused although
// common number parsers accept a sign.
TEST(ContentRange, ParsesOnlyTheFullForm) {
    struct Case {
        std::optional<std::string> value;
        std::optional<std::tuple<std::int64_t, std::int64_t, std::int64_t>> parsed;
    };
    std::vector<Case> cases = {
        {"bytes 0-99/1000", std::tuple<std::int64_t, std::int64_t, std::int64_t>{0, 99, 1000}},
        {"  bytes 5-9/10 ", std::tuple<std::int64_t, std::int64_t, std::int64_t>{5, 9, 10}},
        {"bytes 0-99/*", std::nullopt},
        {"bytes=0-99/1000", std::nullopt},
        {"bytes 0-99", std::nullopt},
        {"bytes -99/1000", std::nullopt},
        {"bytes 0-99/1000/2", std::nullopt},
        {"bytes 0-9-9/1000", std::nullopt},
        {"Bytes 0-99/1000", std::nullopt},
        {"bytes 0-+9/1000", std::nullopt},
        {std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value.value_or("(absent)"));
        // An absent header is passed as a null pointer, which has to give no value just as a
        // malformed one does.
        EXPECT_EQ(SpanFetch::contentRange(c.value ? &*c.value : nullptr), c.parsed);
    }
}

class BodyFetchTest : public FetchLayerTest {
protected:
    // Runs one small fetch and waits for its result. The callback fulfils a promise, so it has to
    // come exactly once: a second call would throw.
    BodyFetch::Result fetch(std::int64_t limit, bool follows = false) {
        std::promise<BodyFetch::Result> done;
        queue.async([&] {
            BodyFetch::start(mirror.url("/index-v2.json"), limit, follows, true, {1, 1}, *session,
                             [&](const BodyFetch::Result& result) { done.set_value(result); });
        });
        auto future = done.get_future();
        EXPECT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
        return future.get();
    }
};

TEST_F(BodyFetchTest, BodiesWithinTheLimitOnly) {
    std::string body(1000, 'j');
    struct Case {
        const char* name;
        std::function<MirrorReply(const MirrorRequest&)> reply;
        std::int64_t limit;
        // No value means the exchange ended without a usable answer. A status beside a missing
        // body means the server did answer, but with an error or with a body declared too large.
        std::optional<int> status;
        bool hasBody;
    };
    // The limit is inclusive: 1000 bytes fit a limit of 1000 and fail one of 999.
    std::vector<Case> cases = {
        {"fits",
         [&](const MirrorRequest&) {
             MirrorReply r;
             r.body = body;
             return r;
         },
         1000, 200, true},
        {"declared over the limit",
         [&](const MirrorRequest&) {
             MirrorReply r;
             r.body = body;
             return r;
         },
         999, 200, false},
        {"grows over the limit",
         [&](const MirrorRequest&) {
             MirrorReply r;
             r.body = body;
             // With no declared length the excess shows only as the bytes come in. The fetch then
             // gives up without a status, unlike the declared case, which still reports 200.
             r.omitLength = true;
             return r;
         },
         999, std::nullopt, false},
        {"not found", [](const MirrorRequest&) { return MirrorReply::answer(404); }, 1000, 404,
         false},
        {"silent",
         [&](const MirrorRequest&) {
             MirrorReply r;
             r.body = body;
             // Five times the one second deadline that the helper sets.
             r.delayMs = 5000;
             return r;
         },
         1000, std::nullopt, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        mirror.setHandler(c.reply);
        auto result = fetch(c.limit);
        EXPECT_EQ(result.status, c.status);
        EXPECT_EQ(result.body.has_value(), c.hasBody);
        if (c.hasBody) {
            EXPECT_EQ(*result.body, body);
        }
    }
    auto requests = mirror.requests();
    ASSERT_FALSE(requests.empty());
    ASSERT_NE(requests[0].header("cache-control"), nullptr);
    // Tells caches on the way to check with the server before they answer, so that a stale copy is
    // not taken for the current one.
    EXPECT_EQ(*requests[0].header("cache-control"), "no-cache");
}

TEST_F(BodyFetchTest, OneRedirectWhenAsked) {
    mirror.setHandler([&](const MirrorRequest& request) {
        if (request.target == "/index-v2.json")
            return MirrorReply::redirect(mirror.url("/moved.json"));
        MirrorReply r;
        r.body = "{}";
        return r;
    });
    // The two-byte body is far below the limit of 100, so these two runs differ in nothing but the
    // permission to follow.
    auto followed = fetch(100, true);
    EXPECT_EQ(followed.status, 200);
    EXPECT_EQ(followed.body, "{}");
    EXPECT_EQ(followed.finalURL, mirror.url("/moved.json"));

    auto refused = fetch(100, false);
    EXPECT_FALSE(refused.body);
    // Without that permission the redirect is a failure, and the address it pointed to is not
    // passed on as a final one.
    EXPECT_FALSE(refused.finalURL);
}

// The session on its own: one exchange's events in order on the queue.
TEST_F(FetchLayerTest, SessionDeliversEventsInOrderOnTheQueue) {
    // Writes down the callbacks of one exchange as words. The queue pointer has to be set before
    // the session starts, because each note reads it.
    struct Recorder : RoutedTask {
        SerialQueue* queue = nullptr;
        std::vector<std::string> events;
        bool onQueue = true;
        std::promise<void> done;
        void note(std::string event) {
            if (!queue->isCurrent()) onQueue = false;
            events.push_back(std::move(event));
        }
        bool receive(const FetchResponse& response) override {
            note("response " + std::to_string(response.status));
            return true;
        }
        void receive(std::string_view) override {
            // Chunks in a row are noted as one, because how many there are depends on how the
            // network splits the body.
            if (events.empty() || events.back() != "data") note("data");
        }
        std::optional<FetchRequest> redirect(const FetchRequest& proposed) override {
            note("redirect");
            // Handing the proposed request back unchanged follows the redirect as it stands.
            return proposed;
        }
        void complete(const std::optional<std::string>& error) override {
            note(error ? "error" : "complete");
            // Comes after the last note, so the event list is complete when the test thread wakes
            // and reads it.
            done.set_value();
        }
    };
    mirror.setHandler([&](const MirrorRequest& request) {
        if (request.target == "/start") return MirrorReply::redirect("/o/seg", 307);
        return MirrorReply::object(request, segment.bytes);
    });
    auto recorder = std::make_shared<Recorder>();
    recorder->queue = &queue;
    queue.async([&] { session->start({mirror.url("/start"), {}, 5}, recorder); });
    ASSERT_EQ(recorder->done.get_future().wait_for(std::chrono::seconds(10)),
              std::future_status::ready);
    // The 307 answer appears just as a redirect and not as a response of its own. The one response
    // reported is the 200 from the final address.
    EXPECT_EQ(recorder->events,
              (std::vector<std::string>{"redirect", "response 200", "data", "complete"}));
    EXPECT_TRUE(recorder->onQueue);
}

}  // namespace
}  // namespace tovren
