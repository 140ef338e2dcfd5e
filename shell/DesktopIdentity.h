#pragma once
// How the desktop knows this application: one identifier (the bundle's) as
// the program name, the X11 window class, the desktop entry's name and the
// entry that notifications point at, whatever port or folder the copy runs
// from. Only an installed copy writes the person's desktop entry: a copy run
// from a build tree, on a test port, as a test run or as the development
// build leaves the entry that is there alone, and so does a copy whose
// installation ships the entry itself (the package's).
#include <filesystem>
#include <string>

namespace tovren::DesktopIdentity {

// The program name that the toolkit turns into the window class; call before
// the toolkit starts.
void adopt(const std::string& identifier);

// Sets the X11 window class of every window still to come to `identifier`
// (no effect on other display servers or without a display).
void applyToDisplay(const std::string& identifier);

struct EntryFacts {
    bool ownsServer = false;
    bool isolated = false;
    bool development = false;
    unsigned short port = 0;           // the local server's
    unsigned short installedPort = 0;  // the installed copy's (settings)
    std::filesystem::path bundleRoot;  // the folder ending in .app
    std::string identifier;            // the bundle's, the entry's file name
};

// Whether this copy writes the person's desktop entry: the copy that owns
// the server on the installed port, run from outside a build tree, neither a
// test run nor the development build, unless the bundle is installed as
// <prefix>/lib/tovren/Tovren.app beside its entry
// <prefix>/share/applications/<identifier>.desktop.
bool writesDesktopEntry(const EntryFacts& facts);

}  // namespace tovren::DesktopIdentity
