#include "server/HealthPagePath.h"

#include <optional>
#include <vector>

#include "support/Text.h"

namespace tovren {

namespace {

constexpr std::string_view prefix = "/api/health-data/";

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The segment percent-decoded; none when it is malformed or decodes to
// something that could act as a separator or a dot segment elsewhere. Bytes
// that are not UTF-8 are refused too: a lenient decoder further on could read
// an overlong form ("%c0%ae") as ".".
std::optional<std::string> decodedSegment(std::string_view raw) {
    if (raw.empty() || raw == "." || raw == "..") return std::nullopt;
    std::string out;
    for (std::size_t i = 0; i < raw.size(); ++i) {
        char c = raw[i];
        if (c == '%') {
            if (i + 2 >= raw.size()) return std::nullopt;
            int high = hexValue(raw[i + 1]);
            int low = hexValue(raw[i + 2]);
            if (high < 0 || low < 0) return std::nullopt;
            c = static_cast<char>((high << 4) | low);
            if (c == '/' || c == '.' || c == '\\' || c == '%' || c == '?' || c == '#' ||
                static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
                return std::nullopt;
            i += 2;
        } else if (c == '\\' || c == '#' || static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) {
            return std::nullopt;
        }
        out.push_back(c);
    }
    if (!text::isValidUtf8(out)) return std::nullopt;
    return out;
}

}  // namespace

HealthPagePath HealthPagePath::read(std::string_view rawTarget) {
    HealthPagePath result;
    std::size_t queryAt = rawTarget.find('?');
    std::string_view path = rawTarget.substr(0, queryAt);
    if (path.substr(0, prefix.size()) != prefix) return result;

    std::vector<std::string> segments;
    std::string_view rest = path.substr(prefix.size());
    while (true) {
        std::size_t slash = rest.find('/');
        auto segment = decodedSegment(rest.substr(0, slash));
        if (!segment) return result;
        segments.push_back(std::move(*segment));
        if (slash == std::string_view::npos) break;
        rest = rest.substr(slash + 1);
    }

    // Sidecar paths for the server alone.
    if (segments.size() == 1 && segments[0] == "vendor-changed") return result;
    if (segments.size() >= 2 && segments[0] == "ray") return result;

    if (segments.size() == 2 &&
        (segments[0] == "connect" || segments[0] == "cancel" || segments[0] == "disconnect")) {
        result.kind = Kind::native;
        result.action = segments[0];
        result.vendor = segments[1];
        return result;
    }
    result.kind = Kind::forward;
    result.target = std::string(rawTarget);
    return result;
}

}  // namespace tovren
