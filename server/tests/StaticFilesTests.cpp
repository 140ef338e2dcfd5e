// The web application's files over real sockets.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

#include "server/StaticFiles.h"
#include "server/tests/ServerTestSupport.h"

namespace tovren::servertest {
namespace {

namespace fs = std::filesystem;

// Compared as a whole, so a change to the served policy must be repeated here.
constexpr std::string_view csp = "script-src 'self'; object-src 'none'; base-uri 'self'";

// Binary mode keeps the bytes as given, and the stream closes on return, so the content is on disk
// before the next request asks for it.
void writeFile(const fs::path& path, std::string_view content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

// Extensions come without their dot and in either case. Unlisted ones, including "htm" and the
// empty one, fall back to application/octet-stream.
TEST(StaticFilesRules, ContentTypes) {
    const std::vector<std::pair<std::string_view, std::string_view>> cases = {
        {"html", "text/html; charset=utf-8"},
        {"HTML", "text/html; charset=utf-8"},
        {"js", "text/javascript"},
        {"mjs", "text/javascript"},
        {"css", "text/css"},
        {"svg", "image/svg+xml"},
        {"png", "image/png"},
        {"jpg", "image/jpeg"},
        {"JPEG", "image/jpeg"},
        {"woff2", "font/woff2"},
        {"json", "application/json"},
        {"map", "application/json"},
        {"ico", "image/x-icon"},
        {"wasm", "application/wasm"},
        {"htm", "application/octet-stream"},
        {"", "application/octet-stream"},
    };
    for (const auto& [extension, type] : cases) {
        EXPECT_EQ(StaticFiles::mime(extension), type) << extension;
    }
}

// A hashed name sits directly in /assets/ and ends in a hyphen, exactly eight letters, digits, "_"
// or "-", a dot and an extension. In "a-b-c-d-e-f-g-h-i.woff2" the last eight characters are
// "-f-g-h-i" and the one before them is "e", not a hyphen, so it fails. Nothing need precede the
// hyphen, as "-AbCd12_-.js" shows.
TEST(StaticFilesRules, HashedAssets) {
    const std::vector<std::pair<std::string_view, bool>> cases = {
        {"/assets/app-AbCd12_-.js", true},
        {"/assets/index-12345678.css", true},
        {"/assets/x---------.woff2", true},  // hyphens are in the class too
        {"/assets/a-b-c-d-e-f-g-h-i.woff2", false},
        {"/assets/app-AbCd12_.js", false},    // seven characters
        {"/assets/app-AbCd12_-x.js", false},  // nine characters
        {"/assets/app.js", false},
        {"/assets/appAbCd12_-x.js", false},         // no hyphen before the eight
        {"/assets/nested/app-AbCd12_-.js", false},  // one folder deeper
        {"/static/app-AbCd12_-.js", false},
        {"/assets/app-AbCd12_-.j$", false},
        {"/assets/app-AbCd12_-.", false},
        {"/assets/-AbCd12_-.js", true},
    };
    for (const auto& [path, hashed] : cases) {
        EXPECT_EQ(StaticFiles::isHashedAsset(path), hashed) << path;
    }
}

class StaticFilesServing : public ServerFixture {};

// Caching follows the kind of file: the entry page is not stored, a hashed asset may be kept for
// 365 days because its name changes with its content, and other files must be revalidated. A path
// that names no file gets the entry page when it has no extension, so the application's own routes
// load, and 404 when it has one. "/audio/missing" is the exception: no extension, yet 404.
TEST_F(StaticFilesServing, FilesCachingAndFallback) {
    startServer();
    const std::string index = fileText("index.html");
    const std::string asset = fileText("assets/app-AbCd12_-.js");
    struct Case {
        std::string target;
        int status;
        std::string type;
        std::string cache;
        std::string body;
    };
    const std::string notFoundType = "text/plain; charset=utf-8";
    const std::vector<Case> cases = {
        {"/", 200, "text/html; charset=utf-8", "no-store", index},
        {"/index.html", 200, "text/html; charset=utf-8", "no-store", index},
        {"/?tab=1", 200, "text/html; charset=utf-8", "no-store", index},
        {"/planning", 200, "text/html; charset=utf-8", "no-store", index},
        {"/planning/week/3", 200, "text/html; charset=utf-8", "no-store", index},
        {"/assets", 200, "text/html; charset=utf-8", "no-store", index},  // a folder
        {"/assets/app-AbCd12_-.js", 200, "text/javascript", "public, max-age=31536000, immutable",
         asset},
        {"/assets/app-AbCd12_.js", 200, "text/javascript", "no-cache",
         fileText("assets/app-AbCd12_.js")},
        {"/assets/app.js", 200, "text/javascript", "no-cache", fileText("assets/app.js")},
        {"/assets/nested/app-AbCd12_-.js", 200, "text/javascript", "no-cache",
         fileText("assets/nested/app-AbCd12_-.js")},
        {"/style.css", 200, "text/css", "no-cache", fileText("style.css")},
        {"/%73tyle.css", 200, "text/css", "no-cache", fileText("style.css")},
        {"/icon.png", 404, notFoundType, "no-cache", "not found"},
        {"/audio/missing", 404, notFoundType, "no-cache", "not found"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        const Reply reply = get(c.target);
        EXPECT_EQ(reply.status, c.status);
        EXPECT_EQ(reply.header("Content-Type"), c.type);
        EXPECT_EQ(reply.header("Cache-Control"), c.cache);
        // Counted in bytes, and stated for the 404 replies too, where "not found" gives 9.
        EXPECT_EQ(reply.header("Content-Length"), std::to_string(c.body.size()));
        EXPECT_EQ(reply.body, c.body);
        // Checked in both directions: HTML replies must carry the policy and other types must not.
        EXPECT_EQ(reply.header("Content-Security-Policy").has_value(),
                  c.type.starts_with("text/html"));
        if (reply.header("Content-Security-Policy")) {
            EXPECT_EQ(reply.header("Content-Security-Policy"), std::string(csp));
        }
        EXPECT_FALSE(reply.header("X-Content-Type-Options").has_value());
    }
}

// Compares the complete head, so the order and spelling of the headers count and an added one
// fails the test. The text ends without a line break because `head` stops before the empty line.
TEST_F(StaticFilesServing, ExactHeadOfAnEntryPage) {
    startServer();
    const std::string index = fileText("index.html");
    EXPECT_EQ(get("/").head,
              "HTTP/1.1 200 OK\r\n"
              "Content-Type: text/html; charset=utf-8\r\n"
              "Content-Security-Policy: " +
                  std::string(csp) +
                  "\r\n"
                  "Content-Length: " +
                  std::to_string(index.size()) +
                  "\r\n"
                  "Cache-Control: no-store\r\n"
                  "Connection: close");
}

// HEAD must state the length that GET would send. The "9" is the size of "not found", and
// "/planning" reports the size of the entry page it falls back to.
TEST_F(StaticFilesServing, HeadStatesTheLengthWithoutABody) {
    startServer();
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"/assets/app-AbCd12_-.js", std::to_string(fileText("assets/app-AbCd12_-.js").size())},
        {"/planning", std::to_string(fileText("index.html").size())},
        {"/missing.png", "9"},
    };
    for (const auto& [target, length] : cases) {
        SCOPED_TRACE(target);
        const Reply reply = request("HEAD", target);
        EXPECT_EQ(reply.header("Content-Length"), length);
        EXPECT_EQ(reply.body, "");
    }
}

// The file exists, so the refusal comes from the method alone. The body is JSON, unlike the plain
// text of a 404.
TEST_F(StaticFilesServing, OtherMethodsAre405) {
    startServer();
    for (const char* method : {"POST", "PUT", "DELETE", "OPTIONS"}) {
        const Reply reply = request(method, "/index.html");
        EXPECT_EQ(reply.status, 405) << method;
        EXPECT_EQ(reply.body, R"({"error":"method not allowed"})");
    }
}

// Two files lie beside the web folder because the extension changes the answer: "secret.txt" must
// give 404, while "secret" falls back to the entry page with 200. There the status says little,
// and it is the body comparison that shows the outside file was not sent.
TEST_F(StaticFilesServing, NothingOutsideTheFolderIsEverRead) {
    writeFile(folder.base() / "secret.txt", "top secret");
    writeFile(folder.base() / "secret", "top secret");
    startServer();
    const std::string index = fileText("index.html");
    struct Case {
        std::string target;
        int status;
        std::string body;
    };
    // Targets are decoded twice, so "%252e" becomes "%2e" and then ".", and "%2500" becomes "%00"
    // and then a NUL. The outcome still depends only on whether the name has an extension.
    const std::vector<Case> cases = {
        {"/../secret.txt", 404, "not found"},
        {"/assets/../../secret.txt", 404, "not found"},
        {"/%2e%2e/secret.txt", 404, "not found"},
        {"/%2E%2E%2Fsecret.txt", 404, "not found"},
        {"/%252e%252e/secret.txt", 404, "not found"},  // decoded twice
        {"/assets/..%2f..%2fsecret.txt", 404, "not found"},
        {"/..%2f..%2fsecret", 200, index},  // no extension: entry page
        {"/../secret", 200, index},
        {"//" + folder.base().string() + "/secret.txt", 404, "not found"},
        {"/a%2500b", 200, index},  // a NUL after decoding
        {"/a%2500.txt", 404, "not found"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        const Reply reply = get(c.target);
        EXPECT_EQ(reply.status, c.status);
        EXPECT_EQ(reply.body, c.body);
    }
}

// "%252541" decodes to "%2541" and then to "%41", which matches the name on disk. With one
// encoding less, "%2541" ends as "A", and no such file exists.
TEST_F(StaticFilesServing, PercentInFileNamesNeedsTwoEncodings) {
    writeFile(folder.web() / "100%41.txt", "percent file");
    startServer();
    EXPECT_EQ(get("/100%252541.txt").body, "percent file");
    EXPECT_EQ(get("/100%2541.txt").status, 404);  // names "100A.txt"
}

TEST_F(StaticFilesServing, UnreadableFileIsAnErrorNotAnEmptyPage) {
    // A FIFO exists but is not a readable file (and must not stall the
    // server); root ignores permission bits, so a mode of 000 would not do.
    ASSERT_EQ(::mkfifo((folder.web() / "pipe.bin").c_str(), 0600), 0);
    startServer();
    const Reply reply = get("/pipe.bin");
    EXPECT_EQ(reply.status, 500);
    EXPECT_EQ(reply.body, R"({"error":"file not readable"})");
    // Opening a FIFO to read normally blocks until a writer appears, so a later request must still
    // be answered.
    EXPECT_EQ(get("/api/health").status, 200);
}

TEST_F(StaticFilesServing, EntryPageRemovedAtRunTime) {
    startServer();
    // Serves the page once before it is removed, so that a copy held from this request would show
    // up below as a 200.
    ASSERT_EQ(get("/planning").status, 200);
    fs::remove(folder.web() / "index.html");
    // The fallback route and both direct names must notice the removal, and the reply is the
    // ordinary 404, not an error.
    for (const char* target : {"/planning", "/", "/index.html"}) {
        const Reply reply = get(target);
        EXPECT_EQ(reply.status, 404) << target;
        EXPECT_EQ(reply.body, "not found") << target;
    }
}

TEST_F(StaticFilesServing, ChangedFilesAreServedFresh) {
    const fs::path style = folder.web() / "style.css";
    // An old file is kept in memory after its first read.
    fs::last_write_time(style, fs::file_time_type::clock::now() - std::chrono::hours(1));
    startServer();
    ASSERT_EQ(get("/style.css").body, fileText("style.css"));
    // The first request reads the file; this second one covers the answer given when it is already
    // in memory.
    ASSERT_EQ(get("/style.css").body, fileText("style.css"));

    // Rewritten with the same size: its times move, so it is read again, and
    // again after a second quick rewrite.
    for (const char* content :
         {"body { margin: 1px; padding: 2px; }\n", "body { margin: 3px; padding: 4px; }\n",
          "body { margin: 5px; padding: 6px; }\n"}) {
        writeFile(style, content);
        // The three texts have the same length, so Content-Length could not reveal an outdated
        // answer; only the body can.
        EXPECT_EQ(get("/style.css").body, content);
    }
}

}  // namespace
}  // namespace tovren::servertest
