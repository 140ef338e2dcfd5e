#pragma once
// Diagnostic lines for the system log. Each line is written to standard error
// (which the journal keeps) with its prefix, for example "[tovren] ...".
// Secrets never go here.
#include <functional>
#include <string_view>

namespace tovren {

// Writes "[tovren] " + text.
void logLine(std::string_view text);
// Writes prefix + text, for subsystems with their own prefix
// ("[tovren-health] ").
void logLineWithPrefix(std::string_view prefix, std::string_view text);

// Tests capture lines here; passing an empty function restores stderr.
// The sink receives the whole line including its prefix, without the final
// line break; line breaks inside the text are written as spaces.
void setLogSink(std::function<void(std::string_view)> sink);

}  // namespace tovren
