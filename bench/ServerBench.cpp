// The per-request work of the loopback server that does not touch a socket:
// parsing a head and laying out an answer.
#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "server/http/LocalRequest.h"
#include "server/http/LocalResponse.h"
#include "server/http/LocalConnection.h"

namespace {

// Takes the place of a socket: write drops the finished head and body, so sendHealthAnswer times
// the laying out of an answer without any network I/O.
class NullConnection final : public tovren::LocalConnection {
public:
    void write(std::string head, std::shared_ptr<const std::string> body) override {
        // Marking both pointers as used keeps the compiler from discarding the work that produced
        // them.
        benchmark::DoNotOptimize(head.data());
        benchmark::DoNotOptimize(body.get());
    }
    void cancel() override {}
};

void parseTypicalRequest(benchmark::State& state) {
    // Built before the loop, so that an iteration times parseRequest and not the making of the
    // string.
    const std::string buffer =
        "GET /api/health HTTP/1.1\r\nHost: 127.0.0.1:55180\r\nUser-Agent: wrk\r\n"
        "Accept: */*\r\nConnection: close\r\n\r\n";
    for (auto _ : state) {
        auto parsed = tovren::parseRequest(buffer);
        benchmark::DoNotOptimize(parsed);
    }
}
BENCHMARK(parseTypicalRequest);

void sendHealthAnswer(benchmark::State& state) {
    NullConnection connection;
    // Also built once, which keeps the construction of the Json out of the measured time.
    const tovren::Json answer = {{"ok", true},
                                 {"service", "tovren-local"},
                                 {"instanceId", "E621E1F8-C36C-495A-93FC-0C247A3E6E5F"},
                                 {"at", 1700000000123}};
    for (auto _ : state) tovren::LocalResponse::sendJSON(connection, 200, answer);
}
BENCHMARK(sendHealthAnswer);

}  // namespace
