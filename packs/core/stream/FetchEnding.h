#pragma once
// How one segment transfer ended, which tells the engine what to do next.
#include <cstdint>
#include <optional>
#include <string>

namespace tovren {

struct FetchEnding {
    enum class Kind { partial, status, done, notSatisfiable, corrupt, network, cancelled };

    Kind kind = Kind::network;
    std::int64_t resumeFrom = 0;       // partial: offset of the first uncut wanted piece
    int code = 0;                      // status
    std::optional<double> retryAfter;  // status: seconds
    bool rateLimited = false;          // status

    static FetchEnding partial(std::int64_t resumeFrom) { return {Kind::partial, resumeFrom}; }
    static FetchEnding status(int code, std::optional<double> retryAfter, bool rateLimited) {
        return {Kind::status, 0, code, retryAfter, rateLimited};
    }
    static FetchEnding done() { return {Kind::done}; }
    static FetchEnding notSatisfiable() { return {Kind::notSatisfiable}; }
    static FetchEnding corrupt() { return {Kind::corrupt}; }
    static FetchEnding network() { return {Kind::network}; }
    static FetchEnding cancelled() { return {Kind::cancelled}; }

    friend bool operator==(const FetchEnding&, const FetchEnding&) = default;
};

std::string describe(const FetchEnding& ending);

}  // namespace tovren
