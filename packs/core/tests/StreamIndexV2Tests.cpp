// The signed catalogue: a divergence here would make the engine drop or
// delete builds it should keep, so the rules are pinned down case by case.
#include "packs/core/catalogue/StreamIndexV2.h"

#include <functional>
#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "packs/testkit/PackForge.h"

namespace tovren {
namespace {

using testkit::ForgedBuild;
using testkit::ForgeOptions;
using testkit::PackSigner;

// googletest builds a new fixture object for each test, so key pair and forged build are made
// afresh. What a test changes, and whether it does so before or after signing, decides which check
// has to refuse.
class CatalogueTest : public ::testing::Test {
protected:
    PackSigner signer;
    ForgedBuild rain = ForgedBuild::make();

    std::optional<StreamIndex> read(const std::string& file, bool loopback = false) {
        return StreamIndexV2::verified(file, signer.publicKey(), loopback);
    }
    std::string signedPayload(const Json& payload) { return signer.sign(payload.dump()); }
};

TEST_F(CatalogueTest, KeepsTheExactBytesAndReadsEveryField) {
    // Keys in an unusual order and spacing: the text is kept as it came.
    const std::string payload =
        "{ \"sequence\": 7, \"packs\": [" + rain.entryJson().dump() + "], \"version\": 2 }\n";
    const std::string file = signer.sign(payload);
    auto index = read(file);
    ASSERT_TRUE(index);
    // The text kept is the whole file, signature line included, so it can be verified again later.
    EXPECT_EQ(index->text, file);
    EXPECT_EQ(index->sequence, 7);
    ASSERT_EQ(index->entries.size(), 1u);
    const StreamEntry& e = index->entries[0];
    const Json j = rain.entryJson();
    EXPECT_EQ(e.mode, "rain");
    EXPECT_EQ(e.id, "rain-one");
    EXPECT_EQ(e.player, 3);
    EXPECT_EQ(e.build, j["build"].get<std::string>());
    EXPECT_EQ(e.release, j["release"].get<std::string>());
    EXPECT_EQ(e.build12(), j["build"].get<std::string>().substr(0, 12));
    EXPECT_EQ(e.release12(), j["release"].get<std::string>().substr(0, 12));
    EXPECT_EQ(e.manifest, (FileRef{j["manifest"]["bytes"], j["manifest"]["sha256"]}));
    EXPECT_EQ(e.graph, (FileRef{j["graph"]["bytes"], j["graph"]["sha256"]}));
    EXPECT_EQ(e.delivery, (FileRef{j["delivery"]["bytes"], j["delivery"]["sha256"]}));
    EXPECT_EQ(e.pieces, 6);
    EXPECT_EQ(e.piecesBytes, 6000);
    EXPECT_EQ(e.segments, 3);
    EXPECT_EQ(e.bases, std::vector<std::string>{"https://packs.tovren.app/o/"});
    // The lookup returns a pointer into the index's own entries, good only while index lives and
    // its entries stay unchanged. Modes are matched with case, and one that is not there gives
    // null.
    EXPECT_EQ(index->entry("rain"), &index->entries[0]);
    EXPECT_EQ(index->entry("Rain"), nullptr);
}

TEST_F(CatalogueTest, SignatureLine) {
    const std::string payload =
        Json{{"version", 2}, {"sequence", 1}, {"packs", Json::array()}}.dump();
    const std::string good = signer.sign(payload);
    const std::string line = good.substr(0, good.find('\n'));
    const std::string b64 = line.substr(8);
    using StreamIndexV2::Refusal;
    struct Case {
        std::string name;
        std::string file;
        std::optional<Refusal> refused;  // nothing: valid
    };
    std::string flipped = good;
    // A JSON object ends in }, so the last byte becomes ]. The payload is then no valid JSON
    // either, yet the case expects key: the signature is checked before the payload is parsed.
    flipped.back() = flipped.back() == '}' ? ']' : '}';
    // An ed25519 signature has 64 bytes, 88 base64 characters with the padding. The first 84
    // characters are 21 full groups of four, 21 * 3 = 63 bytes: sound base64, one byte short, so
    // only the length can give it away.
    std::string shortSignature = "ed25519:" + b64.substr(0, 84) + "\n" + payload;
    // Two refusals are told apart. signature means the first line cannot be read as one: prefix,
    // padding, line ending or length is off. key means the line reads well but does not fit the
    // payload bytes. Spaces and tabs may surround the base64, but a carriage return may not follow
    // it, nor a space precede the prefix.
    const Case cases[] = {
        {"as signed", good, std::nullopt},
        {"spaces and tabs around the base64", "ed25519: \t" + b64 + " \t\n" + payload,
         std::nullopt},
        {"no line feed", line + payload, Refusal::signature},
        {"carriage return before the line feed", line + "\r\n" + payload, Refusal::signature},
        {"leading space", " " + good, Refusal::signature},
        {"upper-case prefix", "ED25519:" + b64 + "\n" + payload, Refusal::signature},
        {"no prefix", b64 + "\n" + payload, Refusal::signature},
        {"unpadded base64", "ed25519:" + b64.substr(0, b64.find('=')) + "\n" + payload,
         Refusal::signature},
        {"line feed inside the signature",
         "ed25519:" + b64.substr(0, 40) + "\n" + b64.substr(40) + "\n" + payload,
         Refusal::signature},
        {"not UTF-8 on the line", "ed25519:\xff" + b64 + "\n" + payload, Refusal::signature},
        {"63 bytes of signature", shortSignature, Refusal::signature},
        {"a page in place of the catalogue", "<!doctype html>\n<p>Not here</p>",
         Refusal::signature},
        {"payload changed after signing", flipped, Refusal::key},
        {"payload with a line feed added", good + "\n", Refusal::key},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(read(c.file).has_value(), !c.refused) << c.name;
        auto checked = StreamIndexV2::check(c.file, signer.publicKey(), false);
        const auto* refused = std::get_if<Refusal>(&checked);
        EXPECT_EQ(refused ? std::optional<Refusal>(*refused) : std::nullopt, c.refused) << c.name;
    }

    // The signature covers the bytes after the first line feed only.
    auto payloadView = StreamIndexV2::signedPayload(good, signer.publicKey());
    ASSERT_TRUE(payloadView);
    EXPECT_EQ(*payloadView, payload);

    // Another key, or one of the wrong length, refuses every catalogue.
    PackSigner other;
    Bytes shortKey(signer.publicKey().begin(), signer.publicKey().end() - 1);
    // The 33-byte key begins with the right 32 bytes, so it is refused only if the length itself
    // is checked and not just the first 32 bytes used.
    Bytes longKey = signer.publicKey();
    longKey.push_back(0);
    for (const Bytes& key : {other.publicKey(), shortKey, longKey}) {
        EXPECT_FALSE(StreamIndexV2::verified(good, key, false)) << key.size();
        auto checked = StreamIndexV2::check(good, key, false);
        ASSERT_TRUE(std::holds_alternative<Refusal>(checked));
        EXPECT_EQ(std::get<Refusal>(checked), Refusal::key);
    }
    EXPECT_EQ(StreamIndexV2::word(Refusal::signature), "signature");
    EXPECT_EQ(StreamIndexV2::word(Refusal::key), "key");
    EXPECT_EQ(StreamIndexV2::word(Refusal::payload), "payload");
}

// Faults at the top level refuse the catalogue as a whole, unlike a broken rule inside an entry,
// which costs that entry only.
TEST_F(CatalogueTest, TopLevelFields) {
    const Json packs = Json::array({rain.entryJson()});
    struct Case {
        std::string name;
        std::string payload;
        std::optional<std::int64_t> sequence;  // nothing: invalid
    };
    // A null argument leaves the key out, so nullptr in a case stands for a missing field, not for
    // a JSON null.
    auto with = [&](Json version, Json sequence, Json p) {
        Json j = Json::object();
        if (!version.is_null()) j["version"] = version;
        if (!sequence.is_null()) j["sequence"] = sequence;
        if (!p.is_null()) j["packs"] = p;
        return j.dump();
    };
    // Numbers count by value, not by spelling: 2.0 passes for 2, while text, true and fractions do
    // not. The sequence runs from 1 to 8'999'999'999'999'999; the next number is refused as an
    // integer and as a float alike. The bound lies below 2^53, so whole numbers under it are exact
    // in a double. An element of packs that is a bare number refuses the whole catalogue.
    const Case cases[] = {
        {"version 2.0 is 2", with(2.0, 5, packs), 5},
        {"sequence 3.0 is 3", with(2, 3.0, packs), 3},
        {"largest sequence", with(2, 8'999'999'999'999'999LL, packs), 8'999'999'999'999'999LL},
        {"sequence of 9e15", with(2, 9'000'000'000'000'000LL, packs), std::nullopt},
        {"sequence 9e15 as a float", with(2, 9e15, packs), std::nullopt},
        {"version as text", with("2", 1, packs), std::nullopt},
        {"version true", with(true, 1, packs), std::nullopt},
        {"version 3", with(3, 1, packs), std::nullopt},
        {"no version", with(nullptr, 1, packs), std::nullopt},
        {"sequence 0", with(2, 0, packs), std::nullopt},
        {"sequence 1.5", with(2, 1.5, packs), std::nullopt},
        {"no sequence", with(2, nullptr, packs), std::nullopt},
        {"no packs", with(2, 1, nullptr), std::nullopt},
        {"packs not an array", with(2, 1, Json::object()), std::nullopt},
        {"a number among the packs", with(2, 1, Json::array({rain.entryJson(), 4})), std::nullopt},
        {"an array at the top", "[]", std::nullopt},
        {"not JSON", "{", std::nullopt},
        {"trailing garbage", with(2, 1, packs) + "x", std::nullopt},
    };
    for (const auto& c : cases) {
        auto index = read(signer.sign(c.payload));
        EXPECT_EQ(index.has_value(), c.sequence.has_value()) << c.name;
        // Signed as it should be: what is wrong is the payload.
        auto checked = StreamIndexV2::check(signer.sign(c.payload), signer.publicKey(), false);
        EXPECT_EQ(std::holds_alternative<StreamIndexV2::Refusal>(checked), !c.sequence) << c.name;
        // Asking for the alternative first keeps std::get from throwing when a bad payload was
        // accepted; the line above has then already failed the case.
        if (!c.sequence && std::holds_alternative<StreamIndexV2::Refusal>(checked)) {
            EXPECT_EQ(std::get<StreamIndexV2::Refusal>(checked), StreamIndexV2::Refusal::payload)
                << c.name;
        }
        if (index && c.sequence) {
            EXPECT_EQ(index->sequence, *c.sequence) << c.name;
        }
    }
    auto empty = read(signer.sign(with(2, 1, Json::array())));
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->entries.empty());
}

TEST_F(CatalogueTest, EntryRules) {
    using Change = std::function<void(Json&)>;
    // Has the length and characters of a digest, so only the derivation from the file digests can
    // refuse it.
    const std::string other64(64, 'a');
    struct Case {
        std::string name;
        Change change;
        bool kept;
    };
    // Limits are tried on both sides: 4096 pieces pass and 4097 fail, 200 segments pass and 201
    // fail, a reference may have 8 * 1024 * 1024 = 8'388'608 bytes and not one more. Zero is
    // refused for pieces, piecesBytes and the size of a reference.
    const Case cases[] = {
        {"as forged", [](Json&) {}, true},
        {"unknown keys are ignored",
         [](Json& e) {
             // nlohmann turns this braced list into the array [1,2]; only a list whose elements
             // are all pairs starting with text becomes an object. The lists of bases below rely
             // on the same rule.
             e["extra"] = {1, 2};
         },
         true},
        {"player 2 is not played here", [](Json& e) { e["player"] = 2; }, false},
        {"player 3.0", [](Json& e) { e["player"] = 3.0; }, true},
        {"player true", [](Json& e) { e["player"] = true; }, false},
        {"mode with a capital", [](Json& e) { e["mode"] = "Rain"; }, false},
        {"mode missing", [](Json& e) { e.erase("mode"); }, false},
        {"test id", [](Json& e) { e["id"] = "test-rain"; }, false},
        {"id that merely holds test-", [](Json& e) { e["id"] = "rain-test-1"; }, true},
        {"4096 pieces", [](Json& e) { e["pieces"] = 4096; }, true},
        {"4097 pieces", [](Json& e) { e["pieces"] = 4097; }, false},
        {"0 pieces", [](Json& e) { e["pieces"] = 0; }, false},
        {"200 segments", [](Json& e) { e["segments"] = 200; }, true},
        {"201 segments", [](Json& e) { e["segments"] = 201; }, false},
        {"piecesBytes 0", [](Json& e) { e["piecesBytes"] = 0; }, false},
        {"piecesBytes far above any cap", [](Json& e) { e["piecesBytes"] = 8e15; }, true},
        {"piecesBytes 1.5", [](Json& e) { e["piecesBytes"] = 1.5; }, false},
        {"reference of 8 MiB", [](Json& e) { e["manifest"]["bytes"] = 8'388'608; }, true},
        {"reference above 8 MiB", [](Json& e) { e["graph"]["bytes"] = 8'388'609; }, false},
        {"reference of 0 bytes", [](Json& e) { e["delivery"]["bytes"] = 0; }, false},
        {"reference with a third key", [](Json& e) { e["manifest"]["url"] = "x"; }, false},
        {"reference without its digest", [](Json& e) { e["graph"].erase("sha256"); }, false},
        {"reference digest in upper case",
         [](Json& e) {
             std::string s = e["delivery"]["sha256"];
             for (auto& c : s) c = static_cast<char>(std::toupper(c));
             e["delivery"]["sha256"] = s;
         },
         false},
        {"build not derived from the digests", [&](Json& e) { e["build"] = other64; }, false},
        {"release not derived from the digests", [&](Json& e) { e["release"] = other64; }, false},
        {"four bases",
         [](Json& e) {
             e["bases"] = {"https://packs.tovren.app/o/",
                           "https://objects.githubusercontent.com/a/",
                           "https://objects.githubusercontent.com/b/",
                           "https://release-assets.githubusercontent.com/"};
         },
         true},
        {"five bases",
         [](Json& e) {
             // The four bases accepted above plus one more path on a host already among them, so
             // the count alone makes the difference.
             e["bases"] = {"https://packs.tovren.app/o/",
                           "https://objects.githubusercontent.com/a/",
                           "https://objects.githubusercontent.com/b/",
                           "https://objects.githubusercontent.com/c/",
                           "https://release-assets.githubusercontent.com/"};
         },
         false},
        {"no bases", [](Json& e) { e["bases"] = Json::array(); }, false},
        {"bases missing", [](Json& e) { e.erase("bases"); }, false},
        {"two equal bases",
         [](Json& e) {
             e["bases"] = {"https://packs.tovren.app/o/", "https://packs.tovren.app/o/"};
         },
         false},
        {"a base with a query",
         [](Json& e) {
             // The first base passes elsewhere: a single bad base drops the entry instead of being
             // skipped.
             e["bases"] = {"https://packs.tovren.app/o/",
                           "https://objects.githubusercontent.com/a/?x"};
         },
         false},
        {"a base that is no text",
         [](Json& e) {
             e["bases"] = {"https://packs.tovren.app/o/", 5};
         },
         false},
    };
    for (const auto& c : cases) {
        // Each case changes its own copy, and the change is made before signing, so signature and
        // top level are in order and only the entry rules decide.
        Json entry = rain.entryJson();
        c.change(entry);
        auto index = read(signer.catalogue(1, Json::array({entry})));
        ASSERT_TRUE(index) << c.name;
        EXPECT_EQ(index->entries.size(), c.kept ? 1u : 0u) << c.name;
    }
}

TEST_F(CatalogueTest, OneEntryPerModeTheFirstThatPasses) {
    ForgedBuild second = ForgedBuild::make(ForgeOptions{.id = "rain-two", .pieceBytes = 900});
    ForgedBuild focus = ForgedBuild::make(ForgeOptions{.mode = "focus", .id = "focus-one"});
    Json oldPlayer = rain.entryJson();
    oldPlayer["player"] = 2;

    // In order: the player 2 entry fails and leaves rain free, focus-one takes focus, rain-two
    // takes rain, and rain-one comes too late though it is valid. The result keeps the catalogue's
    // order, so focus comes first.
    auto index = read(signer.catalogue(
        4, Json::array({oldPlayer, focus.entryJson(), second.entryJson(), rain.entryJson()})));
    ASSERT_TRUE(index);
    ASSERT_EQ(index->entries.size(), 2u);
    EXPECT_EQ(index->entries[0].id, "focus-one");
    EXPECT_EQ(index->entries[1].id, "rain-two");  // the player-2 entry did not take the mode
    EXPECT_EQ(index->entries[1], second.entry());
}

TEST(CatalogueIds, BuildAndReleaseIdsHashTheDigestLines) {
    const std::string m(64, '1'), g(64, '2'), d(64, '3');
    // Each digest is followed by a line feed, the last one too; leaving that one out would give
    // another id. The order of the arguments counts as well, as the last check shows.
    EXPECT_EQ(StreamIndexV2::buildId(m, g), StreamIndexV2::sha256(m + "\n" + g + "\n"));
    EXPECT_EQ(StreamIndexV2::releaseId(m, g, d),
              StreamIndexV2::sha256(m + "\n" + g + "\n" + d + "\n"));
    EXPECT_NE(StreamIndexV2::buildId(m, g), StreamIndexV2::buildId(g, m));
}

TEST(CatalogueReplacement, SequenceThenExactBytes) {
    const StreamIndex current{5, {}, "five"};
    struct Case {
        StreamIndex candidate;
        const StreamIndex* over;
        bool accepted;
    };
    // Against sequence 5, 6 is newer and accepted, 4 is older and refused. An equal sequence
    // passes only with the same bytes: "five" is accepted again, "five " with one added space is
    // not. With nothing to replace, sequence 1 is accepted.
    const Case cases[] = {
        {{1, {}, "one"}, nullptr, true},     {{6, {}, "six"}, &current, true},
        {{4, {}, "four"}, &current, false},  {{5, {}, "five"}, &current, true},
        {{5, {}, "five "}, &current, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(StreamIndexV2::accepts(c.candidate, c.over), c.accepted) << c.candidate.text;
    }
}

}  // namespace
}  // namespace tovren
