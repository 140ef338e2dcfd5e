#pragma once
// The one reply to a page's request for an audio piece.
#include <string>
#include <variant>

namespace tovren {

struct PieceAnswer {
    enum class Kind { bytes, unavailable, notListed };
    Kind kind = Kind::unavailable;
    std::string bytes;  // the whole piece, checked against its digest

    static PieceAnswer of(std::string bytes) { return {Kind::bytes, std::move(bytes)}; }
    static PieceAnswer unavailable() { return {Kind::unavailable, {}}; }
    static PieceAnswer notListed() { return {Kind::notListed, {}}; }
    friend bool operator==(const PieceAnswer&, const PieceAnswer&) = default;
};

}  // namespace tovren
