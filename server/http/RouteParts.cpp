/*
 * Keeps two lists: made_ owns the parts built from rows, while all_ also holds the lent ones and
 * is what get() searches in insertion order, so the earlier of two fitting parts wins.
 */
#include "server/http/RouteParts.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

namespace tovren {

RouteParts::RouteParts() = default;
RouteParts::~RouteParts() = default;

void RouteParts::make(std::span<const RoutePartRow* const> rows, const AppSettings& app,
                      Clock& clock) {
    for (const RoutePartRow* row : rows) {
        made_.push_back(row->make(app, clock));
        // Stays valid when made_ grows: the unique_ptr moves, the part does not.
        all_.push_back(made_.back().get());
    }
}

void RouteParts::lend(RoutePart& part) { all_.push_back(&part); }

nlohmann::json RouteParts::wipe() {
    auto items = nlohmann::json::array();
    // Lent parts are absent from made_, so a wipe passes them by.
    for (const auto& part : made_)
        for (auto& item : part->wipe()) items.push_back(std::move(item));
    return items;
}

void RouteParts::missing(std::string_view type) {
    std::fprintf(stderr, "[tovren] no route part of type %s\n", std::string(type).c_str());
    std::abort();
}

}  // namespace tovren
