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

// The session bus cannot start the store at all: the program its service
// file names is not installed, or no file names it. Start-up's line on the
// desktop's missing services already says that calendar mirroring is off.
class CalendarStoreMissing : public CalendarStoreError {
public:
    using CalendarStoreError::CalendarStoreError;
};

}  // namespace tovren
