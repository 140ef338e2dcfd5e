// The sound-pack routes end to end: a scripted mirror (and once nginx) in
// front of a real engine, the local server in front of the engine, and an
// HTTP client (and curl) in front of the server.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "server/tests/ServerHarness.h"
#include "server/tests/ServerTestSupport.h"
#include "packs/core/stream/PackStream.h"
#include "packs/testkit/FakeMirror.h"
#include "packs/testkit/NginxMirror.h"
#include "packs/testkit/PackForge.h"
#include "testkit/MissingComponent.h"

namespace tovren {
namespace {

using testkit::MirrorReply;
using testkit::MirrorRequest;

// Polls every 10 ms for up to ten seconds, since the engine reaches its states in the background.
// The condition may run many times, so it should only observe; the first true result ends the
// wait.
bool eventually(const std::function<bool()>& condition) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < until) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // One last look, so that a state reached during the final sleep still counts.
    return condition();
}

// A signed catalogue naming one build whose JSON files and segments a base
// URL serves; `objects` maps each request path under the base to its bytes.
struct ForgedPack {
    // engine() is given this signer's public key, so a catalogue signed by a different PackSigner
    // does not pass its check.
    testkit::PackSigner signer;
    testkit::ForgedBuild build;
    std::string catalogue;
    std::map<std::string, std::string> objects;  // path under the base -> bytes

    explicit ForgedPack(const std::string& base) {
        testkit::ForgeOptions options;
        // The mode and id reappear in the served paths, as in
        // /audio/produced/rain/rain-one/manifest.json.
        options.mode = "rain";
        options.id = "rain-one";
        options.bases = {base};
        build = testkit::ForgedBuild::make(options);
        catalogue = signer.catalogue(1, Json::array({build.entryJson()}));
        auto entry = build.entry();
        // The three JSON files are stored under the hash that the catalogue entry gives for them,
        // plus ".json"; segments go by the names listed in the delivery file. An engine that has
        // read the catalogue can thus find everything by name.
        objects[entry.manifest.sha256 + ".json"] = build.manifestText();
        objects[entry.graph.sha256 + ".json"] = build.graphText();
        objects[entry.delivery.sha256 + ".json"] = build.deliveryText();
        const auto& segments = build.delivery.get()["segments"];
        for (std::size_t i = 0; i < segments.size(); ++i) {
            // Relies on segmentObjects having the same order as the delivery file's segment list.
            objects[segments[i]["name"].get<std::string>()] = build.segmentObjects[i];
        }
    }

    // Gives the name of the i-th file in the delivery list, which is also its key in build.pieces.
    // An index past the list is not checked for.
    std::string piece(std::size_t i) const {
        return build.delivery.get()["files"][i]["name"].get<std::string>();
    }

    std::shared_ptr<PackStream> engine(const std::filesystem::path& root,
                                       const std::string& indexURL) const {
        PackStreamConfig config(root, {indexURL}, signer.publicKey());
        config.allowLoopbackHTTP = true;
        config.monitorPath = false;
        config.fillLimit = 0;  // pieces only when asked for
        config.urgentDeadlines = {2, 2};
        config.urgentWait = 3;
        // The sleep before the clear in EnsureStatusPiecesClearAndWipe has to be longer than this,
        // so change the two together.
        config.protectWindow = 0.2;  // a piece asked for stays that long
        // Reports 2^40 bytes free, so the results do not depend on the disk of the machine running
        // the tests.
        config.freeBytes = [] { return std::int64_t{1} << 40; };
        return PackStream::make(std::move(config));
    }
};

// Puts a server in front of an engine in front of a scripted mirror, so one client request can
// travel through all three. Tests steer the mirror while it runs, by changing pack.objects or
// segmentsBroken, and watch the effect through the HTTP answers.
class PackRoutesEndToEnd : public ::testing::Test {
protected:
    testkit::TempFolder temp;
    testkit::FakeMirror mirror;
    // Members are initialised in the order they are declared, and this one needs the mirror's URL,
    // so mirror has to stand above it.
    ForgedPack pack{mirror.url("/o/")};
    // Set by the test while the mirror's handler may be reading it, hence atomic.
    std::atomic<bool> segmentsBroken{false};
    std::unique_ptr<linktest::ServerHarness> harness;
    std::shared_ptr<PackStream> engine;

    void SetUp() override {
        // Installed before the engine is made, because the engine asks for the index without being
        // told to and its first request should already find an answer.
        mirror.setHandler([this](const MirrorRequest& request) {
            if (request.target == "/index") {
                MirrorReply reply;
                reply.body = pack.catalogue;
                return reply;
            }
            if (!request.target.starts_with("/o/")) return MirrorReply::answer(404);
            // Cuts off "/o/", so "/o/abc.json" is looked up as "abc.json", the form of the keys in
            // objects.
            auto found = pack.objects.find(request.target.substr(3));
            if (found == pack.objects.end()) return MirrorReply::answer(404);
            // Checked after the lookup, so an unknown name stays a 404 and only a segment that
            // exists turns into a 500.
            if (segmentsBroken && request.target.ends_with(".seg")) return MirrorReply::answer(500);
            return MirrorReply::object(request, found->second);
        });
        engine = pack.engine(temp.path() / "packs", mirror.url("/index"));
        linktest::HarnessOptions options;
        options.packs = engine;
        harness = std::make_unique<linktest::ServerHarness>(options);
    }

    void TearDown() override {
        // The server uses the engine, so it goes first; no request can then reach an engine that
        // has stopped.
        harness.reset();
        engine->stop();
    }

    Json row() {
        auto status = harness->call("GET", "/api/packs").json();
        for (const auto& one : status["packs"]) {
            if (one["mode"] == "rain") return one;
        }
        // Until the catalogue is loaded there is no such row. Indexing the null by key gives null
        // again, so a poll such as row()["state"] == "absent" reads as false and goes on instead
        // of throwing.
        return nullptr;
    }
    // Sends the page headers, without which the pack writes are refused with 403, as the table
    // test below shows.
    linktest::RawAnswer post(const std::string& target, const std::string& body = "{}") {
        return harness->call("POST", target, harness->pageHeaders(), body);
    }
};

// Walks one pack through its life, from absent over streaming to wiped. The steps build on each
// other: the piece fetched first is the one that the cached list, the clear and the wipe are later
// checked against, so moving a request changes what they expect.
TEST_F(PackRoutesEndToEnd, EnsureStatusPiecesClearAndWipe) {
    // "absent" means the catalogue has been read and names the pack, but nothing is installed;
    // ensure is sent only from that known state.
    ASSERT_TRUE(eventually([&] { return row()["state"] == "absent"; }));
    auto status = harness->call("GET", "/api/packs");
    EXPECT_EQ(status.header("cache-control"), "no-store");
    EXPECT_EQ(status.header("content-type"), "application/json; charset=utf-8");

    auto ensured = post("/api/packs/rain/ensure");
    EXPECT_EQ(ensured.status, 200);
    EXPECT_EQ(ensured.header("cache-control"), "no-store");
    EXPECT_EQ(ensured.json()["checking"], false);
    EXPECT_EQ(ensured.json()["pack"]["mode"], "rain");
    ASSERT_TRUE(eventually([&] { return row()["state"] == "streaming"; }));

    auto listing = harness->call("GET", "/audio/produced/rain/packs.json");
    EXPECT_EQ(listing.status, 200);
    EXPECT_EQ(listing.json(),
              Json::parse(R"({"packs":[{"id":"rain-one","stream":{"complete":false}}]})"));
    EXPECT_EQ(listing.header("cache-control"), "no-store");

    auto manifest = harness->call("GET", "/audio/produced/rain/rain-one/manifest.json");
    EXPECT_EQ(manifest.status, 200);
    EXPECT_EQ(manifest.body, pack.build.manifestText());
    EXPECT_EQ(manifest.header("content-type"), "application/json");
    EXPECT_EQ(manifest.header("cache-control"), "no-cache");

    const std::string first = "/audio/produced/rain/rain-one/" + pack.piece(0);
    // Asked before the first GET of this piece, so its length has to be right before a client has
    // fetched the bytes.
    auto head = harness->call("HEAD", first);
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.header("content-length"), "1000");
    EXPECT_EQ(head.header("content-type"), "application/octet-stream");
    EXPECT_TRUE(head.body.empty());

    auto piece = harness->call("GET", first);
    EXPECT_EQ(piece.status, 200);
    EXPECT_EQ(piece.body, pack.build.pieces.at(pack.piece(0)));
    EXPECT_EQ(piece.header("content-type"), "application/octet-stream");
    EXPECT_EQ(piece.header("cache-control"), "no-cache");
    // The path is decoded once: an encoded "%2E" names no piece.
    std::string doubled = first;
    // The server decodes "%252E" to the literal text "%2E". Decoding a second time would turn that
    // into the dot of the real name and wrongly answer 200.
    doubled.replace(doubled.rfind('.'), 1, "%252E");
    EXPECT_EQ(harness->call("GET", doubled).status, 404);
    EXPECT_EQ(harness->call("HEAD", doubled).status, 404);

    // Piece 5 has not been asked for yet, so it has to come from the mirror, whose segments now
    // fail. A piece the build names but cannot get is a 503; a name outside the build, as below,
    // is a 404.
    segmentsBroken = true;
    auto unavailable = harness->call("GET", "/audio/produced/rain/rain-one/" + pack.piece(5));
    EXPECT_EQ(unavailable.status, 503);
    EXPECT_EQ(unavailable.body, "not available");
    EXPECT_EQ(unavailable.header("content-type"), "text/plain; charset=utf-8");
    EXPECT_EQ(unavailable.header("cache-control"), "no-store");

    auto unknown = harness->call("GET", "/audio/produced/rain/rain-one/absent.opus");
    EXPECT_EQ(unknown.status, 404);
    EXPECT_EQ(unknown.body, "not found");

    // The list names the pieces on the disk: the first one once the batch
    // it was stored in has been flushed.
    EXPECT_TRUE(eventually([&] {
        // Compares the whole list, so it also shows that the failed piece 5 left no entry.
        auto cached = harness->call("GET", "/api/packs/rain/cached");
        return cached.status == 200 && cached.json()["files"] == Json::array({pack.piece(0)});
    }));

    // A retry forgets the failed base; a piece fetched then is cleared,
    // the opening one stays.
    segmentsBroken = false;
    EXPECT_EQ(post("/api/packs/rain/ensure", R"({"retry":true})").status, 200);
    EXPECT_EQ(harness->call("GET", "/audio/produced/rain/rain-one/" + pack.piece(3)).status, 200);
    // Outlasts the protectWindow of 0.2 s set in engine(). Without the wait, piece 3 would still
    // be protected and the clear would leave more than 1000 bytes.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    auto cleared = post("/api/packs/clear");
    EXPECT_EQ(cleared.status, 200);
    // The 1000 bytes are piece 0 alone, the length its HEAD gave. engine() sets no cap, so the one
    // shown is the engine's default.
    EXPECT_EQ(cleared.json(), Json::parse(R"({"cache":{"bytes":1000,"cap":400000000}})"));

    // The daemon reports success with no items of its own, so the music-packs item looked for
    // below has to come from the server's side.
    harness->daemon().answer([](const linktest::DaemonRequest&) {
        return linktest::DaemonReply::json(200, R"({"ok":true,"items":[]})");
    });
    auto wiped = post("/api/wipe");
    EXPECT_EQ(wiped.status, 200);
    // Stays false both when the item is missing and when it is there but not ok.
    bool listed = false;
    auto items = wiped.json()["items"];
    for (const auto& item : items) {
        if (item["item"] == "music-packs") listed = item["ok"] == true;
    }
    EXPECT_TRUE(listed);
    EXPECT_FALSE(std::filesystem::exists(temp.path() / "packs"));
    EXPECT_EQ(harness->call("GET", "/api/packs").json()["packs"], Json::array());
    // Even the opening piece, which survived the clear, is gone after a wipe.
    EXPECT_EQ(harness->call("GET", first).status, 404);
}

TEST_F(PackRoutesEndToEnd, RetryFlagReachesTheEngine) {
    ASSERT_TRUE(eventually([&] { return row()["state"] == "absent"; }));
    // Every build file missing: the first install fails with "host".
    pack.objects.clear();
    // The index is still served, so the pack stays known and only the fetching of its files fails.
    post("/api/packs/rain/ensure");
    ASSERT_TRUE(eventually([&] { return row()["state"] == "failed"; }));
    EXPECT_EQ(row()["error"], "host");
    // The base now rests. A "retry" that is not the Boolean true leaves it
    // resting: the new attempt finds no base and asks nothing.
    auto asked = mirror.requests().size();
    post("/api/packs/rain/ensure", R"({"retry":"yes"})");
    ASSERT_TRUE(eventually([&] { return row()["state"] == "failed"; }));
    EXPECT_EQ(row()["error"], "network");
    // The count was taken before the attempt, so equality shows that not one request, for the
    // index or a file, reached the mirror.
    EXPECT_EQ(mirror.requests().size(), asked);
    // A real retry forgets the base's failures and asks again.
    post("/api/packs/rain/ensure", R"({"retry":true})");
    // Waits on the error and not on the state: the state was already "failed" before the retry,
    // while the error has to change from "network" back to "host".
    ASSERT_TRUE(eventually([&] { return row()["error"] == "host"; }));
    // Three more requests, as many as the build has JSON files.
    EXPECT_EQ(mirror.requests().size(), asked + 3);
}

// A mirror serving a catalogue signed with another key: the page's status
// says it was refused and why, not a bare empty list.
TEST(PackRoutesRefusal, ARefusedCatalogueReadsAsRefusedNotEmpty) {
    testkit::TempFolder temp;
    testkit::FakeMirror mirror;
    ForgedPack pack{mirror.url("/o/")};
    // A second signer with its own key; the engine made below trusts only the key of pack.signer.
    testkit::PackSigner other;
    // The entry is the genuine one, so the signature is the only thing wrong with this catalogue.
    const std::string foreign = other.catalogue(1, Json::array({pack.build.entryJson()}));
    mirror.setHandler([foreign](const MirrorRequest&) {
        MirrorReply reply;
        reply.body = foreign;
        return reply;
    });
    auto engine = pack.engine(temp.path() / "packs", mirror.url("/index"));
    linktest::HarnessOptions options;
    options.packs = engine;
    auto harness = std::make_unique<linktest::ServerHarness>(options);
    // Waits for the catalogue member, because an empty pack list alone would not tell a refusal
    // from a check that has not finished.
    ASSERT_TRUE(eventually([&] {
        return harness->call("GET", "/api/packs").json().contains("catalogue");
    }));
    auto status = harness->call("GET", "/api/packs");
    EXPECT_EQ(status.status, 200);
    EXPECT_EQ(status.json()["packs"], Json::array());
    EXPECT_EQ(status.json()["checking"], false);
    // The packs folder is new, so there is no earlier accepted catalogue to fall back on and
    // usingStored is false.
    EXPECT_EQ(status.json()["catalogue"], Json::parse(R"({"refused":"key","usingStored":false})"));
    harness.reset();
    engine->stop();
}

// What curl writes with "-D -": the status line and headers, lower-cased
// names, of the last answer.
struct CurlHead {
    int status = 0;
    std::map<std::string, std::string> headers;
};

// Runs curl through the shell and parses the head it prints. The headers go to standard output, so
// a caller has to send the body elsewhere with -o or ask for none with -I, or body lines would be
// read as headers. The arguments reach the shell as they stand and must not hold spaces or shell
// characters within a path. An HTTP error status is still a result; nullopt means curl could not
// be started or exited with an error.
std::optional<CurlHead> curl(const std::string& arguments) {
    std::string command = "curl -sS --max-time 20 -D - " + arguments + " 2>/dev/null";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return std::nullopt;
    std::string out;
    std::array<char, 4096> chunk{};
    while (std::size_t n = std::fread(chunk.data(), 1, chunk.size(), pipe))
        out.append(chunk.data(), n);
    if (::pclose(pipe) != 0) return std::nullopt;
    CurlHead head;
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line)) {
        // Header lines end in "\r\n" and getline removes only the "\n".
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.starts_with("HTTP/")) {
            // Each status line starts afresh, so headers of an earlier answer, such as an interim
            // 100, do not mix with those of the last.
            head = {};
            // Takes the three characters after the first space, which works for "HTTP/1.1 200 OK"
            // and "HTTP/2 200" alike.
            head.status = std::stoi(line.substr(line.find(' ') + 1, 3));
        } else if (auto colon = line.find(':'); colon != std::string::npos) {
            std::string name = line.substr(0, colon);
            // The cast matters because tolower is undefined for negative values, which a plain
            // char can hold.
            for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            head.headers[name] = line.substr(line.find_first_not_of(' ', colon + 1));
        }
    }
    return head;
}

// Binary mode keeps every byte as it is. A file that cannot be opened reads as an empty string.
std::string fileBytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// nginx as the pack mirror, curl as the player: the pieces come out of the
// local server as whole answers with their length and type, whatever range
// the client asks for.
TEST(PackRoutesNginx, AudioPathsServeWhatAPlayerCanRead) {
    if (!testkit::NginxMirror::available()) TOVREN_SKIP_MISSING("nginx is not installed");
    testkit::TempFolder temp;
    auto www = temp.path() / "www";
    // The "o" folder stands for the /o/ of the base URL, so object names become plain file names
    // in it.
    std::filesystem::create_directories(www / "o");
    testkit::NginxMirror nginx(www, temp.path() / "nginx");
    // The base URL is written into the signed catalogue, so nginx's address has to be known before
    // the pack is forged.
    ForgedPack pack(nginx.url("/o/"));
    // Each of these streams is a temporary that closes at the end of its statement, so the index
    // and objects are complete on disk before the engine below starts asking for them.
    std::ofstream(www / "index-v2.json", std::ios::binary) << pack.catalogue;
    for (const auto& [name, bytes] : pack.objects)
        std::ofstream(www / "o" / name, std::ios::binary) << bytes;
    auto engine = pack.engine(temp.path() / "packs", nginx.url("/index-v2.json"));
    linktest::HarnessOptions options;
    options.packs = engine;
    linktest::ServerHarness harness(options);

    auto state = [&] {
        auto status = harness.call("GET", "/api/packs").json();
        // Gives null while no pack is listed, which equals neither state waited for, so the polls
        // go on.
        return status["packs"].empty() ? Json() : status["packs"][0]["state"];
    };
    ASSERT_TRUE(eventually([&] { return state() == "absent"; }));
    harness.call("POST", "/api/packs/rain/ensure", harness.pageHeaders(), "{}");
    ASSERT_TRUE(eventually([&] { return state() == "streaming"; }));

    const std::string base =
        "http://127.0.0.1:" + std::to_string(harness.port()) + "/audio/produced/rain/";
    auto body = temp.path() / "body";
    // The body goes to a file and leaves standard output to the headers. Later calls reuse the
    // same file, so each body has to be checked before the next curl that writes it.
    auto listing = curl("-o " + body.string() + " " + base + "packs.json");
    ASSERT_TRUE(listing);
    EXPECT_EQ(listing->status, 200);
    EXPECT_EQ(listing->headers["content-type"], "application/json");
    EXPECT_EQ(Json::parse(fileBytes(body))["packs"][0]["id"], "rain-one");

    const std::string piece = base + "rain-one/" + pack.piece(2);
    const std::string expected = pack.build.pieces.at(pack.piece(2));
    auto whole = curl("-o " + body.string() + " " + piece);
    ASSERT_TRUE(whole);
    EXPECT_EQ(whole->status, 200);
    EXPECT_EQ(whole->headers["content-type"], "application/octet-stream");
    EXPECT_EQ(whole->headers["content-length"], std::to_string(expected.size()));
    EXPECT_EQ(fileBytes(body), expected);

    // A ranged ask gets the whole piece: no partial answer, and no range
    // support claimed that a player would then rely on.
    auto ranged = curl("-r 100-199 -o " + body.string() + " " + piece);
    ASSERT_TRUE(ranged);
    EXPECT_EQ(ranged->status, 200);
    EXPECT_EQ(ranged->headers.count("accept-ranges"), 0u);
    EXPECT_EQ(ranged->headers.count("content-range"), 0u);
    EXPECT_EQ(fileBytes(body), expected);

    // With -I curl sends HEAD, so the length is checked without a body to measure.
    auto head = curl("-I " + piece);
    ASSERT_TRUE(head);
    EXPECT_EQ(head->status, 200);
    EXPECT_EQ(head->headers["content-length"], std::to_string(expected.size()));

    // nginx was asked for the piece's bytes with a range of its own.
    std::ifstream log(nginx.accessLog());
    std::string line;
    bool partial = false;
    // A log line has the quoted request followed by the status, as in "GET /o/x.seg HTTP/1.1" 206,
    // so the closing quote keeps a byte count of 206 from matching. Ranges are thus used towards
    // the mirror although none are offered to the player.
    while (std::getline(log, line))
        partial = partial || (line.find(".seg") != std::string::npos &&
                              line.find("\" 206 ") != std::string::npos);
    EXPECT_TRUE(partial);
    engine->stop();
}

// The guards and error forms of the API, with and without an engine.
class PackRoutesTable : public servertest::ServerFixture {};

TEST_F(PackRoutesTable, GuardsAndErrorForms) {
    testkit::TempFolder temp;
    struct Case {
        const char* name;
        const char* method;
        std::string target;
        bool page;
        int status;
        std::string body;
        const char* cache;
    };
    // Sends each case and compares status, whole body and Cache-Control. The body "{}" goes with
    // every request, GET included, so a case differs from the others only in its method, path and
    // page headers.
    auto run = [&](const std::vector<Case>& cases) {
        // Built on each call and not once, because the Origin holds the port and the server is
        // started anew between the two tables.
        const std::string pageHeaders = std::string("x-tovren-page: ") + pageSecret +
                                        "\r\nOrigin: http://127.0.0.1:" + std::to_string(port) +
                                        "\r\n";
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            auto reply = request(c.method, c.target, c.page ? pageHeaders : "", "{}");
            EXPECT_EQ(reply.status, c.status);
            EXPECT_EQ(reply.body, c.body);
            EXPECT_EQ(reply.header("Cache-Control"), c.cache);
        }
    };
    const std::string notFound = R"({"error":"not found"})";
    const std::string notAllowed = R"({"error":"method not allowed"})";
    const std::string refused = R"({"error":"page not allowed"})";

    // No engine: the forms of a copy without sound packs.
    startServer();
    // Status and ensure still answer 200 with empty forms, while clear and cached have nothing to
    // act on and give 404. The cache header tells two kinds of 404 apart: no-store from a pack
    // route, no-cache for a path that matches none, such as one with a trailing slash or the
    // capital in "Rain".
    run({
        {"status", "GET", "/api/packs", false, 200, R"({"checking":false,"packs":[]})", "no-store"},
        {"ensure", "POST", "/api/packs/rain/ensure", true, 200, R"({"checking":false,"pack":null})",
         "no-store"},
        {"clear", "POST", "/api/packs/clear", true, 404, notFound, "no-store"},
        {"cached", "GET", "/api/packs/rain/cached", false, 404, notFound, "no-store"},
        {"status by POST", "POST", "/api/packs", true, 405, notAllowed, "no-cache"},
        {"clear by GET", "GET", "/api/packs/clear", false, 405, notAllowed, "no-cache"},
        {"trailing slash", "POST", "/api/packs/rain/ensure/", true, 404, notFound, "no-cache"},
        {"not a slug", "POST", "/api/packs/Rain/ensure", true, 404, notFound, "no-cache"},
        {"no secret", "POST", "/api/packs/rain/ensure", false, 403, refused, "no-store"},
        {"no secret, clear", "POST", "/api/packs/clear", false, 403, refused, "no-store"},
    });
    // Ends the server without an engine before the next one starts on the same fixture.
    server.reset();

    // With an engine that has nothing installed.
    PackStreamConfig config(temp.path() / "packs", {}, Bytes(32, 1));
    config.monitorPath = false;
    // The list of index URLs is empty, so this engine has no catalogue to ask for and the test
    // needs no mirror.
    auto engine = PackStream::make(std::move(config));
    startServer(shortSettings(), engine);
    // Having an engine turns clear from 404 into 200 with 0 bytes, while cached stays 404 as long
    // as no build is installed.
    run({
        {"cached, no build", "GET", "/api/packs/rain/cached", false, 404, notFound, "no-store"},
        {"ensure by GET", "GET", "/api/packs/rain/ensure", false, 405, notAllowed, "no-cache"},
        {"cached by POST", "POST", "/api/packs/rain/cached", true, 405, notAllowed, "no-cache"},
        {"clear", "POST", "/api/packs/clear", true, 200, R"({"cache":{"bytes":0,"cap":400000000}})",
         "no-store"},
        {"ensure without the page", "POST", "/api/packs/rain/ensure", false, 403, refused,
         "no-store"},
    });
    // Carries the page secret but no Origin, unlike the requests of run(), and is accepted as
    // well.
    auto ensured = request("POST", "/api/packs/rain/ensure",
                           std::string("x-tovren-page: ") + pageSecret + "\r\n", "{}");
    EXPECT_EQ(ensured.status, 200);
    // The mode is noted as wanted although no catalogue names it, which shows that the request
    // reached the engine.
    EXPECT_EQ(engine->snapshot().wanted, std::set<std::string>{"rain"});
    engine->stop();
}

// A packs.json in the web folder takes over its whole mode, not just that one file: the rain
// listing comes from the folder, and a rain piece is not looked for in the engine's packs.
TEST_F(PackRoutesTable, WebFolderWithItsOwnPacksKeepsTheAudioPaths) {
    testkit::TempFolder temp;
    PackStreamConfig config(temp.path() / "packs", {}, Bytes(32, 1));
    config.monitorPath = false;
    auto engine = PackStream::make(std::move(config));
    std::filesystem::create_directories(folder.web() / "audio/produced/rain");
    std::ofstream(folder.web() / "audio/produced/rain/packs.json") << R"({"own":true})";
    startServer(shortSettings(), engine);
    EXPECT_EQ(get("/audio/produced/rain/packs.json").body, R"({"own":true})");
    EXPECT_EQ(request("HEAD", "/audio/produced/rain/rain-one/pad-0.opus").status, 404);
    // The web folder has nothing for snow, so the engine's side answers, with an empty list and
    // not a 404.
    EXPECT_EQ(get("/audio/produced/snow/packs.json").body, R"({"packs":[]})");
    engine->stop();
}

}  // namespace
}  // namespace tovren
