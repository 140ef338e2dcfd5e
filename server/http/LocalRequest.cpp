#include "server/http/LocalRequest.h"

#include <algorithm>
#include <vector>

#include "support/Ascii.h"
#include "support/Text.h"

namespace tovren {
namespace {

constexpr std::string_view headEnd = "\r\n\r\n";

// The request line's pieces, split at spaces with empty pieces dropped.
std::vector<std::string_view> splitAtSpaces(std::string_view line) {
    std::vector<std::string_view> pieces;
    std::size_t i = 0;
    while (i < line.size()) {
        const std::size_t space = line.find(' ', i);
        const std::size_t end = space == std::string_view::npos ? line.size() : space;
        if (end > i) pieces.push_back(line.substr(i, end - i));
        i = end + 1;
    }
    return pieces;
}

// Splits a header line at its first colon that follows a non-empty piece
// (leading colons are skipped). Answers false unless a non-empty name piece
// and a non-empty rest remain.
bool splitHeaderLine(std::string_view line, std::string_view& name, std::string_view& value) {
    std::size_t start = 0;
    for (std::size_t i = 0; i < line.size(); ++i) {
        if (line[i] != ':') continue;
        if (i == start) {
            start = i + 1;  // an empty piece does not count as a split
            continue;
        }
        name = line.substr(start, i - start);
        value = line.substr(i + 1);
        return !value.empty();
    }
    return false;
}

enum class LengthKind { value, tooLarge, negative };

// Content-Length as a decimal integer with an optional sign. Text that is not
// such a number counts as 0; a number too big for any integer is too large.
LengthKind readLength(const std::string* text, std::size_t& length) {
    length = 0;
    if (!text || text->empty()) return LengthKind::value;
    std::string_view digits = *text;
    bool negative = false;
    if (digits.front() == '+' || digits.front() == '-') {
        negative = digits.front() == '-';
        digits.remove_prefix(1);
    }
    if (digits.empty()) return LengthKind::value;
    for (char c : digits) {
        if (c < '0' || c > '9') return LengthKind::value;
    }
    // Stop as soon as the value passes the limit, so no text can overflow.
    bool above = false;
    std::size_t n = 0;
    for (char c : digits) {
        n = n * 10 + static_cast<std::size_t>(c - '0');
        if (n > LocalRequest::maxBody) {
            above = true;
            break;
        }
    }
    if (negative) return above || n != 0 ? LengthKind::negative : LengthKind::value;
    if (above) return LengthKind::tooLarge;
    length = n;
    return LengthKind::value;
}

std::optional<std::string> trimmedHeader(const LocalRequest& request, const std::string& name) {
    const auto found = request.headers.find(name);
    if (found == request.headers.end()) return std::nullopt;
    std::string value = text::trimSpacesAndTabs(found->second);
    if (value.empty()) return std::nullopt;
    return value;
}

}  // namespace

std::optional<std::string> LocalRequest::header(std::string_view lowerCaseName) const {
    return trimmedHeader(*this, std::string(lowerCaseName));
}

std::optional<std::string> LocalRequest::runId() const { return header("x-tovren-run"); }

std::optional<std::string> LocalRequest::mutationId() const { return header("x-tovren-mutation"); }

RequestParse parseRequest(std::string_view buffer) {
    std::size_t scanned = 0;
    return parseRequest(buffer, scanned);
}

RequestParse parseRequest(std::string_view buffer, std::size_t& scanned) {
    RequestParse result;
    // The end of head may straddle the bytes already searched and new ones.
    const std::size_t from = std::min(scanned, buffer.size());
    const std::size_t back = std::min(from, headEnd.size() - 1);
    const std::size_t end = buffer.find(headEnd, from - back);
    if (end == std::string_view::npos) {
        scanned = buffer.size();
        return result;  // incomplete
    }
    scanned = end;

    const std::string_view head = buffer.substr(0, end);
    if (!text::isValidUtf8(head)) {
        result.outcome = RequestParse::Outcome::invalid;
        return result;
    }

    std::size_t lineEnd = head.find("\r\n");
    const std::string_view requestLine = head.substr(0, lineEnd);
    const auto pieces = splitAtSpaces(requestLine);
    if (pieces.size() < 2) {
        result.outcome = RequestParse::Outcome::invalid;
        return result;
    }

    LocalRequest& request = result.request;
    while (lineEnd != std::string_view::npos) {
        const std::size_t start = lineEnd + 2;
        lineEnd = head.find("\r\n", start);
        const std::string_view line = head.substr(
            start, lineEnd == std::string_view::npos ? std::string_view::npos : lineEnd - start);
        std::string_view rawName;
        std::string_view rawValue;
        if (!splitHeaderLine(line, rawName, rawValue)) continue;
        std::string name = text::trimSpacesAndTabs(rawName);
        if (name.empty()) continue;
        for (char& c : name) c = ascii::toLower(c);
        request.headers.insert_or_assign(std::move(name), text::trimSpacesAndTabs(rawValue));
    }

    const auto lengthHeader = request.headers.find("content-length");
    std::size_t length = 0;
    switch (readLength(lengthHeader == request.headers.end() ? nullptr : &lengthHeader->second,
                       length)) {
        case LengthKind::negative:
            result.outcome = RequestParse::Outcome::invalid;
            return result;
        case LengthKind::tooLarge:
            result.outcome = RequestParse::Outcome::tooLarge;
            return result;
        case LengthKind::value:
            break;
    }

    const std::size_t bodyStart = end + headEnd.size();
    if (buffer.size() - bodyStart < length) return result;  // incomplete

    // Methods are case-sensitive: "get" is not GET.
    request.method = std::string(pieces[0]);
    request.path = std::string(pieces[1]);
    request.body = std::string(buffer.substr(bodyStart, length));
    result.outcome = RequestParse::Outcome::request;
    result.consumed = bodyStart + length;
    return result;
}

}  // namespace tovren
