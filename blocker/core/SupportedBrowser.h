#pragma once
// The browsers whose front tab the blocker can read, with their identities
// and, for those that can be scripted, the script that asks each for its
// front window and tab. On this desktop the tab is read over the
// accessibility bus instead; the scripts stay for the browsers' other builds.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tovren {

class SupportedBrowser {
public:
    enum Kind { safari, chrome, arc, brave, edge, dia, firefox, chromium };
    // The scripting vocabulary, which chooses the script's closing text;
    // `none` for a browser that cannot be scripted (Firefox).
    enum class Dictionary { safari, chromium, browserCompany, none };

    constexpr SupportedBrowser(Kind kind) : kind_(kind) {}  // NOLINT: implicit from a case

    static const std::array<SupportedBrowser, 8>& allCases();
    // Exactly the raw value ("safari"), else none.
    static std::optional<SupportedBrowser> fromRawValue(std::string_view raw);
    // The first case whose application id equals the text exactly.
    static std::optional<SupportedBrowser> fromBundleID(std::string_view bundleID);

    std::string_view rawValue() const;
    std::string_view bundleID() const;
    std::string_view displayName() const;
    Dictionary dictionary() const;
    // Whether the script answers the front window's bounds.
    bool reportsBounds() const;
    // Empty for a browser without a scripting vocabulary.
    std::string frontTabScript() const;

    // A non-negative 63-bit identity for a text id (FNV-1a 64 of the UTF-8
    // bytes, top bit cleared); the same across launches.
    static std::int64_t stableID(std::string_view text);

    Kind kind() const { return kind_; }
    friend bool operator==(SupportedBrowser a, SupportedBrowser b) { return a.kind_ == b.kind_; }

private:
    Kind kind_;
};

}  // namespace tovren
