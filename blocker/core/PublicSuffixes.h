#pragma once
// The Public Suffix List: which names are registrable only below them
// ("com", "co.uk", anything under a wildcard rule).
#include <filesystem>
#include <string>
#include <string_view>
#include <unordered_set>

namespace tovren {

class PublicSuffixes {
public:
    // No rules: every single label is a public suffix, nothing else is.
    PublicSuffixes() = default;

    // Reads the list's text format. Both sections load alike.
    static PublicSuffixes fromText(std::string_view text);
    // A missing or unreadable file gives the empty list.
    static PublicSuffixes fromFile(const std::filesystem::path& path);

    // For lower-case names; a name without labels is not a suffix.
    bool isPublicSuffix(std::string_view name) const;

    // The process's list, loaded once at first use: the application bundle's
    // resource (Contents/Resources/public_suffix_list.dat beside the
    // executable's folder) when there is one, else the module's resource
    // file named by setModuleResourcePath.
    static const PublicSuffixes& shared();
    // Names the module's copy of the list; call before the first shared().
    static void setModuleResourcePath(std::filesystem::path path);

    static constexpr std::string_view resourceFileName = "public_suffix_list.dat";

private:
    struct Hash {
        using is_transparent = void;
        std::size_t operator()(std::string_view text) const noexcept {
            return std::hash<std::string_view>{}(text);
        }
    };
    using Set = std::unordered_set<std::string, Hash, std::equal_to<>>;

    void insert(std::string_view rule);

    Set rules_;
    Set wildcards_;
    Set exceptions_;
};

}  // namespace tovren
