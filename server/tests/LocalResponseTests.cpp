/*
 * Pins the HTTP replies that LocalResponse writes, in several tests down to the last byte. Each
 * reply goes to a RecordingConnection, whose bytes hold the raw output and whose reply() gives it
 * parsed into status, headers and body. Header order, the escaping of JSON and the choice of
 * Cache-Control are all part of what is compared, so a harmless-looking change to the layout fails
 * here.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "server/http/LocalResponse.h"
#include "server/tests/ServerTestSupport.h"

namespace tovren {
namespace {

using servertest::RecordingConnection;

// A status outside the table gets the phrase "Error", even one with a standard phrase such as 410
// or 302.
TEST(LocalResponse, ReasonPhrases) {
    const std::vector<std::pair<int, std::string_view>> cases = {
        {200, "OK"},
        {201, "Created"},
        {202, "Accepted"},
        {204, "No Content"},
        {400, "Bad Request"},
        {403, "Forbidden"},
        {404, "Not Found"},
        {405, "Method Not Allowed"},
        {409, "Conflict"},
        {413, "Payload Too Large"},
        {500, "Internal Server Error"},
        {501, "Not Implemented"},
        {502, "Bad Gateway"},
        {503, "Service Unavailable"},
        {410, "Error"},
        {422, "Error"},
        {302, "Error"},
    };
    for (const auto& [status, phrase] : cases) {
        EXPECT_EQ(LocalResponse::reason(status), phrase) << status;
    }
}

// Keys come out sorted and the slash is escaped as \/, which adds a byte: the length of 34 counts
// the body after escaping.
TEST(LocalResponse, SendJSONWritesSortedCompactBodies) {
    RecordingConnection connection;
    LocalResponse::sendJSON(connection, 422, Json{{"z", 1}, {"a", "x/y"}, {"m", {true, nullptr}}},
                            true);
    EXPECT_EQ(connection.bytes,
              "HTTP/1.1 422 Error\r\n"
              "Content-Type: application/json; charset=utf-8\r\n"
              "Content-Length: 34\r\n"
              "Cache-Control: no-store\r\n"
              "Connection: close\r\n"
              "\r\n"
              R"({"a":"x\/y","m":[true,null],"z":1})");
}

// The byte 0xff is not valid UTF-8, so the value cannot be written as JSON; the status is kept and
// only the body is replaced.
TEST(LocalResponse, UnwritableJSONBecomesEmptyObject) {
    RecordingConnection connection;
    LocalResponse::sendJSON(connection, 201, Json{{"bad", std::string("\xff")}});
    const auto reply = connection.reply();
    EXPECT_EQ(reply.status, 201);
    EXPECT_EQ(reply.body, "{}");
}

TEST(LocalResponse, RespondWithAndWithoutBody) {
    RecordingConnection withBody;
    LocalResponse::respond(withBody, 200, Json{{"ok", true}});
    EXPECT_EQ(withBody.reply().header("Cache-Control"), "no-cache");
    EXPECT_EQ(withBody.reply().body, R"({"ok":true})");

    // With no body there is no Content-Type line, but the length is still stated as 0.
    RecordingConnection without;
    LocalResponse::respond(without, 204, std::nullopt);
    EXPECT_EQ(without.bytes,
              "HTTP/1.1 204 No Content\r\n"
              "Content-Length: 0\r\n"
              "Cache-Control: no-cache\r\n"
              "Connection: close\r\n"
              "\r\n");
}

TEST(LocalResponse, SendLaysOutEveryHeaderInOrder) {
    RecordingConnection connection;
    SendOptions options;
    options.contentType = "text/html; charset=utf-8";
    options.nosniff = true;
    options.immutable = true;
    // The declared length is sent in place of the real one, which is 0 for this empty body.
    options.declaredLength = 1234;
    // Only X-Kept survives. An empty value is dropped, and so is a value with a line break, which
    // would otherwise end its line early and let "Set-Cookie: b" stand as a header.
    options.extraHeaders = {
        {"X-Kept", "1"}, {"X-Empty", ""}, {"X-Split", "a\r\nSet-Cookie: b"}, {"X-Newline", "a\nb"}};
    LocalResponse::send(connection, 200, std::string(), options);
    EXPECT_EQ(connection.bytes,
              "HTTP/1.1 200 OK\r\n"
              "Content-Type: text/html; charset=utf-8\r\n"
              "Content-Security-Policy: script-src 'self'; object-src 'none'; base-uri 'self'\r\n"
              "X-Content-Type-Options: nosniff\r\n"
              "Content-Length: 1234\r\n"
              "X-Kept: 1\r\n"
              "Cache-Control: public, max-age=31536000, immutable\r\n"
              "Connection: close\r\n"
              "\r\n");
}

// With both flags set, the reply must not be stored.
TEST(LocalResponse, NoStoreWinsOverImmutable) {
    SendOptions options;
    options.noStore = true;
    options.immutable = true;
    EXPECT_NE(LocalResponse::head(200, 0, options).find("Cache-Control: no-store\r\n"),
              std::string::npos);
}

}  // namespace
}  // namespace tovren
