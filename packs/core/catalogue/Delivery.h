#pragma once
// A build's parsed "delivery.json": the segment objects and, for every audio
// piece, where it lies inside its segment.
#include <cstdint>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace tovren {

struct DeliverySegment {
    std::string name;  // "<sha256>.seg"
    std::int64_t bytes = 0;
    std::string sha256;

    friend bool operator==(const DeliverySegment&, const DeliverySegment&) = default;
};

// The unit the engine fetches, verifies, caches and serves.
struct DeliveryPiece {
    std::string name;
    std::int64_t bytes = 0;
    std::string sha256;
    int segment = 0;
    std::int64_t offset = 0;

    std::int64_t end() const { return offset + bytes; }

    friend bool operator==(const DeliveryPiece&, const DeliveryPiece&) = default;
};

class Delivery {
public:
    Delivery() = default;
    Delivery(std::string build, std::int64_t openingPhrase, std::vector<DeliverySegment> segments,
             std::vector<DeliveryPiece> files);

    std::string build;
    std::int64_t openingPhrase = 0;
    std::vector<DeliverySegment> segments;  // index = segment number
    std::vector<DeliveryPiece> files;       // delivery order

    const DeliveryPiece* piece(std::string_view name) const;
    std::vector<DeliveryPiece> pieces(int segment) const;
    std::set<std::string> digests() const;
    std::int64_t totalBytes() const;

    friend bool operator==(const Delivery& a, const Delivery& b) {
        return a.build == b.build && a.openingPhrase == b.openingPhrase &&
               a.segments == b.segments && a.files == b.files;
    }

private:
    std::map<std::string, std::size_t, std::less<>> byName_;  // index into files
};

// A build file that is malformed (`shape`) or disagrees with its entry,
// manifest or graph (`consistency`); the text is short and fixed.
class DeliveryError : public std::runtime_error {
public:
    enum class Case { shape, consistency };
    DeliveryError(Case errorCase, const std::string& text)
        : std::runtime_error(text), case_(errorCase) {}
    static DeliveryError shape(const std::string& text) { return {Case::shape, text}; }
    static DeliveryError consistency(const std::string& text) { return {Case::consistency, text}; }
    Case errorCase() const noexcept { return case_; }
    std::string text() const { return what(); }

    friend bool operator==(const DeliveryError& a, const DeliveryError& b) {
        return a.case_ == b.case_ && a.text() == b.text();
    }

private:
    Case case_;
};

}  // namespace tovren
