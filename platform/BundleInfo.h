#pragma once
// The bundle's information property list (Contents/Info.plist), read once.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "support/Json.h"

namespace tovren {

class BundleInfo {
public:
    // An empty dictionary.
    BundleInfo();
    explicit BundleInfo(Json dictionary);

    // Reads an XML or binary property list whose root is a dictionary.
    // nullopt when the file is missing, unreadable or not such a list.
    static std::optional<BundleInfo> load(const std::filesystem::path& file);
    static std::optional<BundleInfo> parse(std::string_view bytes);

    // The whole dictionary as JSON: strings, Booleans, integers, reals,
    // arrays and dictionaries keep their kinds; data becomes base64 text and
    // dates ISO-8601 text.
    const Json& dictionary() const;

    bool has(std::string_view key) const;
    // The value when it is text.
    std::optional<std::string> string(std::string_view key) const;
    // A Boolean key counts only when its value converts to true: the
    // Boolean true or the integer 1. Missing keys and anything else are false.
    bool isTrue(std::string_view key) const;

private:
    // Never changed after construction: copies share it.
    std::shared_ptr<const Json> dictionary_;
};

}  // namespace tovren
