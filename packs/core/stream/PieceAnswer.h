#pragma once
// The one reply to a page's request for an audio piece.
#include <memory>
#include <string>
#include <utility>

namespace tovren {

struct PieceAnswer {
    enum class Kind { bytes, unavailable, notListed };
    Kind kind = Kind::unavailable;
    // The whole piece, checked against its digest. Shared and never changed:
    // every waiter, the copy on its way to the disk and the server's write
    // hold the same memory, which lives as long as its last holder.
    std::shared_ptr<const std::string> body;

    // The piece's bytes; empty for the other kinds.
    const std::string& bytes() const {
        static const std::string none;
        return body ? *body : none;
    }

    static PieceAnswer of(std::shared_ptr<const std::string> body) {
        return {Kind::bytes, std::move(body)};
    }
    static PieceAnswer of(std::string bytes) {
        return of(std::make_shared<const std::string>(std::move(bytes)));
    }
    static PieceAnswer unavailable() { return {Kind::unavailable, nullptr}; }
    static PieceAnswer notListed() { return {Kind::notListed, nullptr}; }
    friend bool operator==(const PieceAnswer& a, const PieceAnswer& b) {
        return a.kind == b.kind && a.bytes() == b.bytes();
    }
};

}  // namespace tovren
