#pragma once
// The calendar page messages: the table of the seventeen operations with their
// key sets, and the readers that validate and read their values.
//
// A message is {"v": 1, "op": <name>, ...that operation's keys}. parse checks
// it against the table and the operation's value rules and throws
// CalendarFailure::invalid on the first failed check. The calendar host then
// reads numbers, dates and booleans with the same readers, so a field is read
// by the rule that validated it.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "support/Iso8601.h"
#include "support/Json.h"

namespace tovren {

class CalendarCommand {
public:
    // The table's name of the operation ("getState", "syncTimeboxes"...).
    const std::string& op() const { return op_; }
    // The whole message as received, "v" and "op" included.
    const Json& body() const;

    // Throws CalendarFailure(CalendarFailure::invalid).
    static CalendarCommand parse(const Json& message);

    // The readers take the value under a key (nullptr: the key is missing)
    // and never throw.

    // A JSON number (never a boolean) that is finite, not negative, whole and
    // below 2^63.
    static std::optional<std::int64_t> integer(const Json* value);
    // A text that is not empty and has at most `max` user-perceived
    // characters.
    static std::optional<std::string> string(const Json* value, std::size_t max);
    // A text of 1 to 40 characters that reads as an RFC 3339 date-time, with
    // or without fractional seconds.
    static std::optional<SystemTime> date(const Json* value);
    // JSON true or false; numbers are never booleans.
    static std::optional<bool> boolean(const Json* value);

private:
    CalendarCommand(std::string op, Json body);

    std::string op_;
    std::shared_ptr<const Json> body_;  // never changed: copies share it
};

}  // namespace tovren
