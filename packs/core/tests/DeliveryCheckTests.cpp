// The build description files: the parse of delivery.json and the
// consistency check, each with its fixed error text, in their fixed order.
#include "packs/core/catalogue/DeliveryCheck.h"

#include <functional>
#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "packs/core/catalogue/PackArchive.h"
#include "packs/testkit/PackForge.h"

namespace tovren {
namespace {

using testkit::ForgedBuild;
using testkit::ForgeOptions;

// The error text, or "" when the call passed.
template <typename Call>
std::string failureOf(Call call, DeliveryError::Case expectedCase) {
    // Only DeliveryError is caught here. An exception of another type leaves the helper and fails
    // the calling test, so it cannot pass for a refusal.
    try {
        call();
        return "";
    } catch (const DeliveryError& error) {
        // The prefix makes the caller's comparison fail even where the text itself is the expected
        // one. The text "segments", for example, belongs both to the parse and to the consistency
        // check, so text alone would not tell which of them refused.
        if (error.errorCase() != expectedCase) return "(wrong case) " + error.text();
        return error.text();
    }
}

// The parsed Delivery is dropped, as only the refusal matters here. A refusal from the parse must
// carry the shape case, whatever its text.
std::string parseFailure(const std::string& text) {
    return failureOf([&] { DeliveryCheck::parse(text); }, DeliveryError::Case::shape);
}

// Each row changes one forged description and names the full text expected. Where a row breaks two
// rules at once, the text shows which step runs first.
TEST(DeliveryParse, StepsAndTheirTexts) {
    using Change = std::function<void(Json&)>;
    // The change edits the JSON before it is written out as text, so the parser meets it as it
    // would meet a file. An empty error means that the parse must accept the result.
    struct Case {
        std::string name;
        Change change;
        std::string error;
    };
    // Limits come in pairs, the last value accepted and the first refused: 16 * 1,048,576 =
    // 16,777,216 bytes for a segment, and one byte more. The accepted limit rows also show that
    // the parse does not compare lengths: segment 2 may claim 16 MiB while its two pieces still
    // sum to 2000 bytes. That comparison belongs to the consistency check.
    const Case cases[] = {
        {"as forged", [](Json&) {}, ""},
        {"unknown keys ignored", [](Json& d) { d["note"] = "x"; }, ""},
        {"version 2.0", [](Json& d) { d["version"] = 2.0; }, ""},
        {"version 1", [](Json& d) { d["version"] = 1; }, "version"},
        {"version as text", [](Json& d) { d["version"] = "2"; }, "version"},
        {"version wins over build",
         [](Json& d) {
             // Version 3 and build "x" are both unacceptable, so the answer depends on order
             // alone. Moving the build step ahead of the version step would turn this row's text
             // into "build".
             d["version"] = 3;
             d["build"] = "x";
         },
         "version"},
        {"build in upper case", [](Json& d) { d["build"] = std::string(64, 'A'); }, "build"},
        {"build missing", [](Json& d) { d.erase("build"); }, "build"},
        {"opening segment 1", [](Json& d) { d["opening"]["segment"] = 1; }, "opening"},
        {"opening phrase -1", [](Json& d) { d["opening"]["phrase"] = -1; }, "opening"},
        {"opening phrase 1.5", [](Json& d) { d["opening"]["phrase"] = 1.5; }, "opening"},
        {"opening missing", [](Json& d) { d.erase("opening"); }, "opening"},
        {"no segments", [](Json& d) { d["segments"] = Json::array(); }, "segments"},
        {"a segment that is no object", [](Json& d) { d["segments"][1] = 3; }, "segments"},
        {"segment name without .seg",
         [](Json& d) { d["segments"][1]["name"] = d["segments"][1]["sha256"]; }, "segment 1"},
        {"segment of 16 MiB", [](Json& d) { d["segments"][2]["bytes"] = 16'777'216; }, ""},
        {"segment above 16 MiB", [](Json& d) { d["segments"][2]["bytes"] = 16'777'217; },
         "segment 2"},
        {"segment of 0 bytes", [](Json& d) { d["segments"][0]["bytes"] = 0; }, "segment 0"},
        {"no files", [](Json& d) { d["files"] = Json::array(); }, "files"},
        {"files missing", [](Json& d) { d.erase("files"); }, "files"},
        {"a file named manifest.json", [](Json& d) { d["files"][0]["name"] = "manifest.json"; },
         "file 0"},
        {"a file named delivery.json", [](Json& d) { d["files"][4]["name"] = "delivery.json"; },
         "file 4"},
        {"a file in segment 3 of 3", [](Json& d) { d["files"][5]["segment"] = 3; }, "file 5"},
        {"a piece of 8 MiB", [](Json& d) { d["files"][1]["bytes"] = 8'388'608; }, ""},
        {"a piece above 8 MiB", [](Json& d) { d["files"][1]["bytes"] = 8'388'609; }, "file 1"},
        {"a negative offset", [](Json& d) { d["files"][3]["offset"] = -1; }, "file 3"},
        {"a name of 129 characters", [](Json& d) { d["files"][2]["name"] = std::string(129, 'p'); },
         "file 2"},
        {"a hidden name", [](Json& d) { d["files"][2]["name"] = ".p.opus"; }, "file 2"},
        {"a digest in upper case", [](Json& d) { d["files"][0]["sha256"] = std::string(64, 'F'); },
         "file 0"},
        {"segment rule before file rule",
         [](Json& d) {
             // Segment 0 and file 0 both get a size of 0, and the text must name the segment. The
             // files are therefore judged only after the segments have passed.
             d["segments"][0]["bytes"] = 0;
             d["files"][0]["bytes"] = 0;
         },
         "segment 0"},
    };
    for (const auto& c : cases) {
        // The build is forged anew for each row, since the change is made in place. A shared build
        // would carry one row's fault into the next and hide the later rule behind the earlier
        // one.
        ForgedBuild b = ForgedBuild::make();
        c.change(b.delivery);
        EXPECT_EQ(parseFailure(b.deliveryText()), c.error) << c.name;
    }
    // An empty array is valid JSON, yet it gets the same text as a broken document: the top level
    // has to be an object.
    EXPECT_EQ(parseFailure("[]"), "not JSON");
    EXPECT_EQ(parseFailure("{"), "not JSON");
    EXPECT_EQ(parseFailure(""), "not JSON");
}

// The figures follow from the forged layout: three segments, each holding a pad and a lead piece
// of 1000 bytes. A change to the default forge options changes the numbers expected here and in
// the tables of this test file.
TEST(DeliveryParse, ReadsEveryField) {
    ForgedBuild b = ForgedBuild::make();
    Delivery d = DeliveryCheck::parse(b.deliveryText());
    EXPECT_EQ(d.build, b.delivery.get()["build"].get<std::string>());
    EXPECT_EQ(d.openingPhrase, 0);
    ASSERT_EQ(d.segments.size(), 3u);
    EXPECT_EQ(d.segments[1].bytes, 2000);
    EXPECT_EQ(d.segments[1].name, d.segments[1].sha256 + ".seg");
    ASSERT_EQ(d.files.size(), 6u);
    // The last two values are the segment, 1, and the offset, 1000: this piece comes second in its
    // segment, behind the 1000 bytes of pad-1.opus.
    EXPECT_EQ(d.files[3], (DeliveryPiece{"lead-1.opus", 1000,
                                         b.delivery.get()["files"][3]["sha256"], 1, 1000}));
    // The end is exclusive: offset 1000 plus 1000 bytes gives 2000, which for the last piece of a
    // segment equals the segment's length.
    EXPECT_EQ(d.files[3].end(), 2000);

    // This has to be an ASSERT, because the next line dereferences the pointer and a name that is
    // not found yields null. Names are matched with regard to case.
    ASSERT_NE(d.piece("lead-1.opus"), nullptr);
    EXPECT_EQ(*d.piece("lead-1.opus"), d.files[3]);
    EXPECT_EQ(d.piece("LEAD-1.opus"), nullptr);
    auto second = d.pieces(1);
    ASSERT_EQ(second.size(), 2u);
    EXPECT_EQ(second[0].name, "pad-1.opus");
    EXPECT_EQ(second[1].name, "lead-1.opus");
    // A segment number outside the build gives an empty list, not an error.
    EXPECT_TRUE(d.pieces(7).empty());
    EXPECT_EQ(d.digests().size(), 6u);
    EXPECT_EQ(d.totalBytes(), 6000);
}

// The two changes act at different moments. A change to the files is made before the entry is
// derived from them, while a change to the entry comes afterwards and so sets it against files
// that stay as they are. The default leaves the entry alone, so a row about the files needs to
// give only the first member.
struct Mutations {
    std::function<void(Json& manifest, Json& graph, Json& delivery)> files;
    std::function<void(StreamEntry&)> entry = [](StreamEntry&) {};
};

// Applies the changes to a fresh forged build, brings its build id up to
// date and runs parse and check, with the entry taken from the changed files
// before the entry change.
std::string checkFailure(const Mutations& m, const ForgeOptions& options = {}) {
    ForgedBuild b = ForgedBuild::make(options);
    m.files(b.manifest, b.graph, b.delivery);
    // Sealing has to come after the changes and before the entry is taken. With the old build id
    // the description would no longer belong to its changed files.
    b.seal();
    StreamEntry entry = b.entry();
    m.entry(entry);
    // The parse stands outside failureOf on purpose of the expected case: a shape error thrown
    // here is not turned into text but ends the test. Every row's description must therefore still
    // parse, with its fault visible only in comparison with the other files or the entry.
    Delivery d = DeliveryCheck::parse(b.deliveryText());
    return failureOf([&] { DeliveryCheck::check(d, entry, b.manifestText(), b.graphText()); },
                     DeliveryError::Case::consistency);
}

TEST(DeliveryConsistency, StepsInOrderWithTheirTexts) {
    // Sixty-four lower-case hex digits have the form of a build id, so the row using this fails on
    // the difference and not on the form.
    const std::string other(64, 'e');
    struct Case {
        std::string name;
        Mutations m;
        std::string error;
    };
    // The texts are compared whole, and a row reaches its own step only if the steps before it
    // pass. When adding a row, keep the rest of the build in agreement, or an earlier step will
    // answer in its place.
    const Case cases[] = {
        {"as forged", {[](Json&, Json&, Json&) {}}, ""},
        {"another build",
         {[](Json&, Json&, Json&) {}, [&](StreamEntry& e) { e.build = other; }},
         "build"},
        {"a test manifest that otherwise agrees",
         {[](Json& m, Json&, Json&) { m["test"] = true; }},
         "test manifest"},
        {"test before identity",
         {[](Json& m, Json&, Json&) {
             // The mode is wrong as well, which alone would give "manifest identity". The test
             // flag has to be reported first.
             m["test"] = true;
             m["mode"] = "other";
         }},
         "test manifest"},
        {"test as text is no test", {[](Json& m, Json&, Json&) { m["test"] = "true"; }}, ""},
        {"manifest version differs from the player",
         {[](Json& m, Json&, Json&) { m["version"] = 2; }},
         "manifest identity"},
        {"manifest mode missing",
         {[](Json& m, Json&, Json&) { m.erase("mode"); }},
         "manifest identity"},
        {"manifest id differs",
         {[](Json&, Json&, Json&) {}, [](StreamEntry& e) { e.id = "x"; }},
         "manifest identity"},
        {"a seven-digit piece digest",
         {[](Json& m, Json&, Json&) {
             // Seven digits fall one short of what the manifest's piece list accepts. The row
             // further down with "00000000" has eight, passes that step and fails only when
             // compared with the delivery.
             m["stems"][0]["pieces"][1]["sha"] =
                 m["stems"][0]["pieces"][1]["sha"].get<std::string>().substr(0, 7);
         }},
         "manifest pieces"},
        {"a full piece digest",
         {[](Json& m, Json&, Json& d) {
             // Entry 2 of the files is pad-1.opus, the same piece as the pad stem's second. The
             // manifest's digest is compared as a prefix of the delivery's, so the full 64 digits
             // agree just as eight do.
             m["stems"][0]["pieces"][1]["sha"] = d["files"][2]["sha256"];
         }},
         ""},
        {"manifest names a piece twice",
         {[](Json& m, Json&, Json&) {
             // The pad stem's first piece is added to the lead stem, so names must be unique
             // across the whole manifest, not only within one stem.
             m["stems"][1]["pieces"].push_back(m["stems"][0]["pieces"][0]);
         }},
         "manifest names a piece twice"},
        {"a delivery piece twice",
         {[](Json&, Json&, Json& d) { d["files"].push_back(d["files"][0]); }},
         "pad-0.opus twice"},
        {"a delivery piece the manifest lacks",
         {[](Json&, Json&, Json& d) { d["files"][4]["name"] = "stray.opus"; }},
         "stray.opus is not the manifest's"},
        {"a piece size differing from the manifest",
         {[](Json& m, Json&, Json&) { m["stems"][1]["pieces"][2]["bytes"] = 999; }},
         "lead-2.opus size"},
        {"a piece digest with another prefix",
         {[](Json& m, Json&, Json&) { m["stems"][0]["pieces"][1]["sha"] = "00000000"; }},
         "pad-1.opus sha"},
        {"a manifest piece missing from the delivery",
         {[](Json& m, Json&, Json&) {
             // The added piece is well formed, with a size and an eight-digit digest, so the
             // manifest's own list accepts it. The fault shows only because the delivery has no
             // file of that name.
             m["stems"][0]["pieces"].push_back(
                 Json{{"id", 9}, {"file", "extra.opus"}, {"bytes", 5}, {"sha", "abcdef01"}});
         }},
         "a manifest piece is missing"},
        {"piece count",
         {[](Json&, Json&, Json&) {}, [](StreamEntry& e) { e.pieces += 1; }},
         "pieces"},
        {"piece bytes",
         {[](Json&, Json&, Json&) {}, [](StreamEntry& e) { e.piecesBytes -= 1; }},
         "piecesBytes"},
        {"segment count",
         {[](Json&, Json&, Json&) {}, [](StreamEntry& e) { e.segments = 4; }},
         "segments"},
        {"a gap of one byte",
         {[](Json&, Json&, Json& d) { d["files"][1]["offset"] = 1001; }},
         "lead-0.opus offset"},
        {"first piece not at offset 0",
         {[](Json&, Json&, Json& d) { d["files"][0]["offset"] = 1; }},
         "pad-0.opus offset"},
        {"first piece not in segment 0",
         {[](Json&, Json&, Json& d) { d["files"][0]["segment"] = 1; }},
         "first file not in segment 0"},
        {"pieces skip segment 1",
         {[](Json&, Json&, Json& d) {
             // Both pieces of segment 1 move to segment 2, so the files go from segment 0 straight
             // to 2. Segment numbers may stay the same or rise by one from file to file, but not
             // skip.
             d["files"][2]["segment"] = 2;
             d["files"][3]["segment"] = 2;
         }},
         "segment order"},
        {"segment 0 longer than its pieces",
         {[](Json&, Json&, Json& d) { d["segments"][0]["bytes"] = 2001; }},
         "segment 0 length"},
        {"a new segment not starting at 0",
         {[](Json&, Json&, Json& d) { d["files"][2]["offset"] = 4; }},
         "pad-1.opus offset"},
        {"last segment longer than its pieces",
         {[](Json&, Json&, Json& d) { d["segments"][2]["bytes"] = 2001; }},
         "last segment"},
        {"an unused last segment",
         {[](Json&, Json&, Json& d) { d["segments"].push_back(d["segments"][2]); },
          [](StreamEntry& e) { e.segments = 4; }},
         "last segment"},
        {"segment 0 holds more than the opening phrase",
         {[](Json&, Json& g, Json&) { g["phrases"][0]["layers"]["lead"] = false; }},
         "segment 0 is not the opening phrase"},
        {"a true layer naming no stem is ignored",
         {[](Json&, Json& g, Json&) { g["phrases"][0]["layers"]["ghost"] = true; }},
         ""},
        {"layers all false",
         {[](Json&, Json& g, Json&) {
             // Phrase 0 normally sounds pad and lead, which is why segment 0 holds exactly
             // pad-0.opus and lead-0.opus. With both layers off there is no opening piece left to
             // compare the segment with, and this has a text of its own.
             g["phrases"][0]["layers"] = Json{{"pad", false}, {"lead", false}};
         }},
         "opening phrase sounds nothing"},
        {"a layer that is not a boolean counts as off",
         {[](Json&, Json& g, Json&) {
             // Neither the number 1 nor the text "yes" is converted: a layer sounds only if its
             // value is the JSON boolean true.
             g["phrases"][0]["layers"] = Json{{"pad", 1}, {"lead", "yes"}};
         }},
         "opening phrase sounds nothing"},
        {"opening phrase on the second group's track",
         {[](Json&, Json& g, Json&) {
             // The second group is added so that the track does exist in the graph. The phrase is
             // refused because only the first group's tracks count for the opening.
             g["groups"].push_back(Json{{"tracks", {"other"}}});
             g["phrases"][0]["track"] = "other";
         }},
         "opening phrase not in the first group"},
        {"opening phrase absent",
         {[](Json&, Json&, Json& d) { d["opening"]["phrase"] = 42; }},
         "opening phrase not in the first group"},
        {"graph with no groups",
         {[](Json&, Json& g, Json&) { g["groups"] = Json::array(); }},
         "graph"},
        {"graph tracks holding a number",
         {[](Json&, Json& g, Json&) { g["groups"][0]["tracks"].push_back(1); }},
         "graph"},
        {"graph phrases missing", {[](Json&, Json& g, Json&) { g.erase("phrases"); }}, "graph"},
        {"opening layer's stem without that piece",
         {[](Json& m, Json&, Json&) {
             // The chunk sends the lead stem's phrase 0 to piece 9, and the forged stem has pieces
             // 0 to 2 only. The text names the stem whose opening piece cannot be found.
             m["stems"][1]["chunks"] = {Json{{"id", 0}, {"source", 9}}};
         }},
         "opening lead piece"},
    };
    for (const auto& c : cases) EXPECT_EQ(checkFailure(c.m), c.error) << c.name;
}

TEST(DeliveryConsistency, TextFilesThatAreNotJson) {
    ForgedBuild b = ForgedBuild::make();
    Delivery d = DeliveryCheck::parse(b.deliveryText());
    // The delivery and the entry stay as forged, so the text passed in is the only thing that can
    // be refused. As with the description, an array in place of the manifest object counts as
    // unreadable.
    auto run = [&](const std::string& manifest, const std::string& graph) {
        return failureOf([&] { DeliveryCheck::check(d, b.entry(), manifest, graph); },
                         DeliveryError::Case::consistency);
    };
    EXPECT_EQ(run("not json", b.graphText()), "manifest");
    EXPECT_EQ(run("[]", b.graphText()), "manifest");
    EXPECT_EQ(run(b.manifestText(), "not json"), "graph");
}

TEST(DeliveryConsistency, OpeningOfThreeMebibytesAtMost) {
    // One segment of two pieces: the opening is the whole build.
    const std::int64_t half = DeliveryCheck::openingBytesMax / 2;
    // Both pieces sound in the opening, so their sizes add up to exactly the limit: 2 * 1,572,864
    // = 3,145,728 bytes. The limit itself is still allowed.
    EXPECT_EQ(
        checkFailure({[](Json&, Json&, Json&) {}}, ForgeOptions{.segments = 1, .pieceBytes = half}),
        "");
    // One byte more in each piece gives 3,145,730 bytes. This stays far below the parser's limits
    // for pieces and segments, so only the opening rule can refuse it.
    EXPECT_EQ(checkFailure({[](Json&, Json&, Json&) {}},
                           ForgeOptions{.segments = 1, .pieceBytes = half + 1}),
              "opening over 3 MiB");
}

TEST(DeliveryOpening, AChunkSourceChoosesAnotherPhrasesPiece) {
    ForgedBuild b = ForgedBuild::make(ForgeOptions{.segments = 5});
    // The entry for phrase 0 stands second, behind one for phrase 3. Chunks are found by id:
    // taking the first in the list would give pad-1.opus instead of pad-4.opus. Five segments are
    // forged so that a piece 4 exists.
    b.manifest.get()["stems"][0]["chunks"] = {Json{{"id", 3}, {"source", 1}},
                                              Json{{"id", 0}, {"source", 4}}};
    EXPECT_EQ(DeliveryCheck::openingPieces(0, b.manifest, b.graphText()),
              (std::set<std::string>{"pad-4.opus", "lead-0.opus"}));
    // A chunk without a usable source keeps the phrase's own piece.
    b.manifest.get()["stems"][0]["chunks"] = {Json{{"id", 0}, {"source", "4"}}};
    // The text "4" is not read as a number, so pad-4.opus is not chosen.
    EXPECT_EQ(DeliveryCheck::openingPieces(0, b.manifest, b.graphText()),
              (std::set<std::string>{"pad-0.opus", "lead-0.opus"}));
}

TEST(ManifestPieces, ListAndRefusals) {
    auto stem = [](Json pieces) { return Json{{"name", "pad"}, {"pieces", pieces}}; };
    auto piece = [](Json file, Json bytes, Json sha) {
        return Json{{"file", file}, {"bytes", bytes}, {"sha", sha}};
    };
    const Json ok = piece("a.opus", 10, "0123abcd");

    // A stem without pieces, or with something other than an array there, adds nothing and is no
    // error. A fractional size is cut towards zero, 2.9 to 2, and a digest may be longer than
    // eight digits.
    Json manifest{{"stems",
                   {stem({ok, piece("b.opus", 2.9, "0123abcd0123")}), Json{{"name", "lead"}},
                    Json{{"name", "x"}, {"pieces", "none"}}}}};
    EXPECT_EQ(PackArchive::pieces(manifest),
              (std::vector<PackArchive::Piece>{{"a.opus", 10, "0123abcd"},
                                               {"b.opus", 2, "0123abcd0123"}}));
    // An empty array of stems is a valid manifest with no pieces. The "no stems" refusal is for a
    // missing or malformed list.
    EXPECT_TRUE(PackArchive::pieces(Json{{"stems", Json::array()}}).empty());

    const PackArchiveError noStems = PackArchiveError::manifest("no stems");
    const PackArchiveError badPiece =
        PackArchiveError::manifest("a piece without file, bytes or sha");
    struct Case {
        std::string name;
        Json manifest;
        PackArchiveError error;
    };
    // The size is judged after the cut, so 0.5 becomes 0 and is refused like a plain 0. A value
    // such as 1e300 has to be caught before it is converted, since C++ leaves the conversion
    // undefined when the integer type cannot hold the result.
    const Case cases[] = {
        {"no stems", Json::object(), noStems},
        {"stems not an array", Json{{"stems", Json::object()}}, noStems},
        {"a stem that is no object", Json{{"stems", {1}}}, noStems},
        {"seven hex digits", Json{{"stems", {stem({piece("a.opus", 1, "0123abc")})}}}, badPiece},
        {"upper-case digest", Json{{"stems", {stem({piece("a.opus", 1, "0123ABCD")})}}}, badPiece},
        {"0 bytes", Json{{"stems", {stem({piece("a.opus", 0, "0123abcd")})}}}, badPiece},
        {"0.5 bytes cut to 0", Json{{"stems", {stem({piece("a.opus", 0.5, "0123abcd")})}}},
         badPiece},
        {"bytes beyond 64 bits", Json{{"stems", {stem({piece("a.opus", 1e300, "0123abcd")})}}},
         badPiece},
        {"bytes as text", Json{{"stems", {stem({piece("a.opus", "1", "0123abcd")})}}}, badPiece},
        {"bytes true", Json{{"stems", {stem({piece("a.opus", true, "0123abcd")})}}}, badPiece},
        {"a path as file", Json{{"stems", {stem({piece("x/a.opus", 1, "0123abcd")})}}}, badPiece},
        {"no file", Json{{"stems", {stem({Json{{"bytes", 1}, {"sha", "0123abcd"}}})}}}, badPiece},
        {"a piece that is no object", Json{{"stems", {stem({ok, 3})}}}, badPiece},
    };
    for (const auto& c : cases) {
        try {
            PackArchive::pieces(c.manifest);
            // Without this line a manifest wrongly accepted would pass unnoticed, because the
            // comparison below runs only when something is thrown.
            ADD_FAILURE() << c.name << ": accepted";
        } catch (const PackArchiveError& error) {
            EXPECT_EQ(error, c.error) << c.name << ": " << error.what();
        }
    }
}

}  // namespace
}  // namespace tovren
