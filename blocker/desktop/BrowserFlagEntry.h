#pragma once
// A person's own copy of a browser's desktop entry
// ($XDG_DATA_HOME/applications/<id>) whose commands start the browser with
// --force-renderer-accessibility, so that a Chromium-family browser exposes
// its address bar on the accessibility bus. Launchers prefer the person's
// copy over the system's. Written only when the person asks for access to
// that browser; every other key and translation of the entry is kept.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tovren::BrowserFlagEntry {

// The entry's text with the flag after the program of every Exec line of
// the entry and its actions; nullopt when every line already has it or the
// text is not a desktop entry.
std::optional<std::string> withFlag(std::string_view entry);

// Reads the entry that the id resolves to now and writes the person's copy
// when it lacks the flag; answers whether it wrote.
bool install(const std::string& desktopID);

}  // namespace tovren::BrowserFlagEntry
