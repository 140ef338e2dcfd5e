#pragma once
// The application bundle: a relocatable folder
// Tovren.app/Contents/{Info.plist, MacOS/<executable>, Resources/..., PlugIns/...}.
// The running executable finds its bundle from /proc/self/exe.
#include <filesystem>
#include <optional>

#include "platform/BundleInfo.h"

namespace tovren {

struct Bundle {
    std::filesystem::path root;      // ".../Tovren.app"
    std::filesystem::path contents;  // root/Contents
    BundleInfo info;                 // Contents/Info.plist; empty when it is missing

    // Contents/Resources when that folder exists.
    std::optional<std::filesystem::path> resources() const;
    // Contents/PlugIns/WebProcess: where the web-process extension lives.
    std::filesystem::path webProcessExtensions() const;

    // The bundle around an executable at <root>/Contents/MacOS/<name>;
    // nullopt when the executable does not sit in that shape.
    static std::optional<Bundle> containing(const std::filesystem::path& executable);
    // The bundle of the running process (from /proc/self/exe), if it has one.
    static std::optional<Bundle> main();
};

}  // namespace tovren
