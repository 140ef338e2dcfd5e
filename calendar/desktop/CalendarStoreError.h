#pragma once
// An error of the desktop calendar store (Evolution Data Server), passed to
// the engine unchanged.
#include <stdexcept>
#include <string>

namespace tovren {

class CalendarStoreError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

}  // namespace tovren
