/*
 * Groups the takers by place in an ordered map, so the clashes come out by ascending place.
 */
#include "testkit/PlacesTakenTwice.h"

#include <map>

namespace tovren::testkit {

std::vector<std::string> placesTakenTwice(const std::vector<TakenPlace>& taken) {
    std::map<int, std::vector<std::string>> byPlace;
    for (const TakenPlace& entry : taken) byPlace[entry.place].push_back(entry.by);
    std::vector<std::string> clashes;
    for (const auto& [place, takers] : byPlace) {
        if (takers.size() < 2) continue;
        std::string line = "place " + std::to_string(place) + ": " + takers.front();
        // Takers sky, greeting and menu at 60 give "place 60: sky, greeting and menu": the last
        // one alone is joined with "and".
        for (std::size_t i = 1; i < takers.size(); ++i)
            line += (i + 1 == takers.size() ? " and " : ", ") + takers[i];
        clashes.push_back(std::move(line));
    }
    return clashes;
}

}  // namespace tovren::testkit
