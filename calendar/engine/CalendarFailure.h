#pragma once
// The one error of calendar mirroring: thrown by command validation, the
// engine and the calendar store adapter, and answered to the page as its code.
#include <cstddef>
#include <exception>
#include <functional>
#include <string_view>

namespace tovren {

class CalendarFailure : public std::exception {
public:
    enum class Case {
        invalid,
        noAccess,
        staleEpoch,
        stale,
        staleSettings,
        writeOff,
        needsWrite,
        problem,
        previousPending,
        staleGuard,
        busy,
    };
    using enum Case;

    CalendarFailure(Case value) noexcept : value_(value) {}

    Case value() const noexcept { return value_; }
    // The page-facing code, for example "stale-settings".
    std::string_view code() const noexcept;
    const char* what() const noexcept override;

    friend bool operator==(const CalendarFailure& a, const CalendarFailure& b) noexcept {
        return a.value_ == b.value_;
    }

private:
    Case value_;
};

}  // namespace tovren

template <>
struct std::hash<tovren::CalendarFailure> {
    std::size_t operator()(const tovren::CalendarFailure& failure) const noexcept {
        return std::hash<int>{}(static_cast<int>(failure.value()));
    }
};
