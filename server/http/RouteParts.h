#pragma once
// The parts the route rows reach, found by their type: those the server
// made from the subsystems' rows, which it owns, and its own, which it
// lends. Used on the server queue only.
#include <memory>
#include <span>
#include <string_view>
#include <typeinfo>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "server/http/RoutePart.h"

namespace tovren {

class RouteParts {
public:
    RouteParts();
    ~RouteParts();
    RouteParts(const RouteParts&) = delete;
    RouteParts& operator=(const RouteParts&) = delete;

    // Makes the part of each row, in the order given (the order of places);
    // passes on what a maker throws.
    void make(std::span<const RoutePartRow* const> rows, const AppSettings& app, Clock& clock);
    // A part the server keeps itself; it outlives this.
    void lend(RoutePart& part);

    // The one part of type Part (or derived from it). A row that asks for a
    // part nobody made is a fault of the build: the process stops.
    template <class Part>
    Part& get() const {
        for (RoutePart* part : all_)
            if (auto* found = dynamic_cast<Part*>(part)) return *found;
        missing(typeid(Part).name());
    }

    // Erases every part made from the subsystems' rows, in the order of
    // their places: the results of all of them, one per erased item.
    nlohmann::json wipe();

private:
    [[noreturn]] static void missing(std::string_view type);

    std::vector<std::unique_ptr<RoutePart>> made_;
    std::vector<RoutePart*> all_;
};

}  // namespace tovren
