#pragma once
// The one signed-in Google account and its stored JSON form.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovren::google {

struct GoogleAccount {
    std::string access;
    std::string refresh;
    double expiry = 0;  // ms since 1970, fractions kept
    std::optional<std::string> email;
    std::string scope;
    // Absent until the person chose calendars; empty means "none chosen".
    std::optional<std::vector<std::string>> selected;

    friend bool operator==(const GoogleAccount&, const GoogleAccount&) = default;

    // {"access","refresh","expiry","email"?,"scope","selected"?}.
    std::string toJson() const;
    // None when a required key is missing or has the wrong type.
    static std::optional<GoogleAccount> fromJson(std::string_view text);
};

}  // namespace tovren::google
