#pragma once
// The bridges a test expects, taken from the bridge table: every bridge but
// those a test's conditions leave out, in the order of registration. A new
// bridge that every launch registers needs no test to learn of it.
#include <algorithm>
#include <initializer_list>
#include <string>
#include <vector>

#include "shell/LaunchRegistrations.h"

namespace tovren::test {

inline std::vector<std::string> bridgeNamesBut(std::initializer_list<PageBridgeSlot> leftOut) {
    std::vector<std::string> names;
    for (const PageBridgeRow& row : pageBridgeTable()) {
        if (row.name.empty() || std::ranges::find(leftOut, row.slot) != leftOut.end()) continue;
        names.emplace_back(row.name);
    }
    return names;
}

}  // namespace tovren::test
