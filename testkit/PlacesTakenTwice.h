#pragma once
// The parts of the application hand the shell its page bridges and the
// server its route blocks, each at a place chosen by hand in its own folder;
// a place taken twice stops the application at launch. Tests read every
// registered row and name the clashes before anyone launches it.
#include <string>
#include <vector>

namespace tovren::testkit {

struct TakenPlace {
    int place = 0;
    std::string by;  // who took it: a bridge's slot, a block's first row
};

// One line per place taken more than once, naming every taker in the order
// given: "place 60: sky and greeting".
std::vector<std::string> placesTakenTwice(const std::vector<TakenPlace>& taken);

}  // namespace tovren::testkit
