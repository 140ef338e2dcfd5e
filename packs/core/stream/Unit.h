#pragma once
// One download job: some pieces of one segment of one build, fetched by one
// GET (a byte range or the whole segment object) from one base at a time.
// The engine keeps units by identity; engine queue only.
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "packs/core/catalogue/StreamBuild.h"
#include "packs/core/stream/Base.h"
#include "packs/core/stream/SpanFetch.h"

namespace tovren {

struct Unit {
    Unit(std::shared_ptr<const StreamBuild> build, int segment, std::vector<DeliveryPiece> pieces,
         std::optional<ByteRange> range, bool urgent)
        : build(std::move(build)),
          segment(segment),
          pieces(std::move(pieces)),
          range(range),
          urgent(urgent) {}

    // Shared by every unit of the build: a copy holds a record of each of
    // its pieces.
    const std::shared_ptr<const StreamBuild> build;
    const int segment;
    const std::vector<DeliveryPiece> pieces;  // all of `segment`, delivery order
    const std::optional<ByteRange> range;     // none: the whole segment object
    const bool urgent;

    std::set<std::string> tried;  // base URL texts already used
    std::shared_ptr<SpanFetch> fetch;
    std::optional<std::string> base;
    Base::Try baseTry;  // the base's try this attempt belongs to
    bool usedRemembered = false;  // this attempt goes to a remembered final URL
    bool wholeProbe = false;      // this attempt asks for the whole segment
    // This attempt's whole body came in before its last verdicts, and its
    // base was told of the success then.
    bool vouched = false;
    // A continuation: how far into the segment the transfers before it got.
    // One that ends short of that again (plus a minimum) is a failure.
    std::optional<std::int64_t> reached;

    std::vector<std::string> digests() const;
};

// How a segment's wanted pieces are fetched: runs of neighbouring pieces,
// or the whole object.
struct FillPlan {
    struct Whole {
        friend bool operator==(const Whole&, const Whole&) = default;
    };
    using Runs = std::vector<std::vector<DeliveryPiece>>;
    std::variant<Runs, Whole> plan;

    bool whole() const { return std::holds_alternative<Whole>(plan); }
    const Runs* runs() const { return std::get_if<Runs>(&plan); }
    friend bool operator==(const FillPlan&, const FillPlan&) = default;

    // Nothing when no piece of the segment is wanted. Whole when the base
    // ignores ranges or the wanted pieces make up half the segment or more.
    static std::optional<FillPlan> make(const std::vector<DeliveryPiece>& segment,
                                        std::int64_t bytes, const std::set<std::string>& wanted,
                                        bool noRanges);
};

}  // namespace tovren
