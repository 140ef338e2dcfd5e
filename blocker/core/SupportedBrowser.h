#pragma once
// The browsers whose front tab the blocker can read, with their identities
// and the script that asks each for its front window and tab.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tovren {

class SupportedBrowser {
public:
    enum Kind { safari, chrome, arc, brave, edge, dia };
    // The scripting vocabulary, which chooses the script's closing text.
    enum class Dictionary { safari, chromium, browserCompany };

    constexpr SupportedBrowser(Kind kind) : kind_(kind) {}  // NOLINT: implicit from a case

    static const std::array<SupportedBrowser, 6>& allCases();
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
