#pragma once
// Text equality of the calendar records: canonically equivalent texts are
// equal ("é" precomposed equals "e" + combining acute).
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovren::calendartext {

bool equal(std::string_view a, std::string_view b);
bool equal(const std::string& a, const std::string& b);
bool equal(const std::optional<std::string>& a, const std::optional<std::string>& b);
bool equal(const std::vector<std::string>& a, const std::vector<std::string>& b);

}  // namespace tovren::calendartext
