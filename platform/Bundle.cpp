/*
 * Works out the application bundle purely from where the executable lies, then reads its
 * Info.plist and offers paths inside it.
 */
#include "platform/Bundle.h"

#include <system_error>

namespace tovren {

std::optional<std::filesystem::path> Bundle::resources() const {
    std::error_code error;
    const auto folder = contents / "Resources";
    if (std::filesystem::is_directory(folder, error)) return folder;
    return std::nullopt;
}

std::filesystem::path Bundle::webProcessExtensions() const {
    return contents / "PlugIns" / "WebProcess";
}

std::optional<Bundle> Bundle::containing(const std::filesystem::path& executable) {
    const auto macos = executable.parent_path();
    const auto contents = macos.parent_path();
    // Only folder names are compared: /opt/Tovren.app/Contents/MacOS/tovren gives root
    // /opt/Tovren.app, while /usr/bin/tovren gives nullopt.
    if (macos.filename() != "MacOS" || contents.filename() != "Contents") return std::nullopt;
    Bundle bundle;
    bundle.root = contents.parent_path();
    bundle.contents = contents;
    // A missing or unreadable list does not reject the bundle; info then stays an empty
    // dictionary.
    if (auto info = BundleInfo::load(contents / "Info.plist")) bundle.info = std::move(*info);
    return bundle;
}

std::optional<Bundle> Bundle::main() {
    std::error_code error;
    const auto executable = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) return std::nullopt;
    return containing(executable);
}

}  // namespace tovren
