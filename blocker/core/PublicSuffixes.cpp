/*
 * Parses the suffix list into exact rules, wildcards and exceptions, and uses them to tell whether
 * a name is itself a public suffix. Rules are stored without their "!" or "*." marker and in the
 * ASCII form that normalised hosts have, so a lookup is a plain comparison of name tails. The
 * process-wide list is built once, from the bundled file or else from the module path, and that
 * path counts only if it is set before the first use. A mutex guards the path; the finished list
 * is constant and is read without a lock.
 */
#include "blocker/core/PublicSuffixes.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <system_error>
#include <vector>

#include <unicode/idna.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "blocker/core/BlockerText.h"
#include "support/Ascii.h"
#include "support/AtomicFile.h"
#include "support/Text.h"

namespace tovren {

namespace {

// Calls `line` for every non-empty line; lines end at LF, VT, FF, CR, NEL,
// LS and PS.
template <typename Fn>
void forEachLine(std::string_view text, Fn&& line) {
    std::size_t begin = 0;
    std::size_t at = 0;
    auto emit = [&](std::size_t end) {
        // CR LF counts as two breaks with an empty line between them, and this test drops that
        // line.
        if (end > begin) line(text.substr(begin, end - begin));
    };
    while (at < text.size()) {
        auto byte = static_cast<unsigned char>(text[at]);
        std::size_t breakLength = 0;
        if (byte == '\n' || byte == '\v' || byte == '\f' || byte == '\r') {
            // The multi-byte breaks are matched by their UTF-8 bytes, each with a length test
            // first so that a sequence cut off at the end of the text is not read past.
            breakLength = 1;
        } else if (byte == 0xC2 && at + 1 < text.size() &&
                   static_cast<unsigned char>(text[at + 1]) == 0x85) {
            breakLength = 2;
        } else if (byte == 0xE2 && at + 2 < text.size() &&
                   static_cast<unsigned char>(text[at + 1]) == 0x80 &&
                   (static_cast<unsigned char>(text[at + 2]) == 0xA8 ||
                    static_cast<unsigned char>(text[at + 2]) == 0xA9)) {
            breakLength = 3;
        }
        if (breakLength == 0) {
            ++at;
            continue;
        }
        emit(at);
        at += breakLength;
        begin = at;
    }
    emit(text.size());
}

// Rules compare in the form hosts take after normalising: lower-case ASCII;
// internationalised rules in their ASCII (punycode) form, as browsers report
// such hosts.
std::string hostForm(std::string_view rule) {
    if (ascii::isAscii(rule)) return ascii::lowercased(rule);
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::IDNA> idna(icu::IDNA::createUTS46Instance(UIDNA_DEFAULT, status));
    icu::UnicodeString lowered = icu::UnicodeString::fromUTF8(rule);
    lowered.toLower(icu::Locale::getRoot());
    // When conversion fails the rule is kept in lower-case Unicode instead of being dropped.
    std::string fallback;
    lowered.toUTF8String(fallback);
    if (U_FAILURE(status) || !idna) return fallback;
    icu::UnicodeString ascii;
    icu::IDNAInfo info;
    idna->nameToASCII(icu::UnicodeString::fromUTF8(rule), ascii, info, status);
    // ICU reports a bad name through info, not through status, so both have to be looked at.
    if (U_FAILURE(status) || info.hasErrors()) return fallback;
    std::string out;
    ascii.toUTF8String(out);
    return out;
}

std::mutex& pathMutex() {
    static std::mutex mutex;
    return mutex;
}

std::filesystem::path& modulePath() {
    static std::filesystem::path path;
    return path;
}

std::filesystem::path bundleResourcePath() {
    std::error_code error;
    auto executable = std::filesystem::read_symlink("/proc/self/exe", error);
    // An empty path tells shared() that there is no bundle to look in.
    if (error) return {};
    // Goes up two levels from the executable: "/opt/t/bin/app" leads to "/opt/t/Resources/" and
    // the file name.
    return executable.parent_path().parent_path() / "Resources" /
           std::string(PublicSuffixes::resourceFileName);
}

}  // namespace

void PublicSuffixes::insert(std::string_view rule) {
    if (rule.substr(0, 1) == "!") {
        exceptions_.insert(hostForm(rule.substr(1)));
    } else if (rule.substr(0, 2) == "*.") {
        wildcards_.insert(hostForm(rule.substr(2)));
    } else {
        rules_.insert(hostForm(rule));
    }
}

PublicSuffixes PublicSuffixes::fromText(std::string_view text) {
    PublicSuffixes suffixes;
    forEachLine(text, [&](std::string_view line) {
        std::string trimmed = text::trimSpacesAndTabs(line);
        if (trimmed.empty() || trimmed.starts_with("//")) return;
        std::string_view rule(trimmed);
        // A rule ends at its first space and the remainder of the line is ignored. The line is
        // already trimmed, so the rule cannot come out empty.
        rule = rule.substr(0, rule.find(' '));
        suffixes.insert(rule);
    });
    return suffixes;
}

PublicSuffixes PublicSuffixes::fromFile(const std::filesystem::path& path) {
    auto read = readWholeFile(path);
    if (read.status != FileRead::Status::ok) return PublicSuffixes();
    return fromText(read.bytes);
}

bool PublicSuffixes::isPublicSuffix(std::string_view name) const {
    // Labels without the empty pieces, joined again so that each candidate
    // suffix is a tail of one string.
    std::string joined;
    // Offsets into joined, one for each label: "a.co.uk" gives 0, 2 and 5, and the tail from each
    // offset is a candidate.
    std::vector<std::size_t> starts;
    std::size_t at = 0;
    while (at <= name.size()) {
        std::size_t dot = name.find('.', at);
        if (dot == std::string_view::npos) dot = name.size();
        if (dot > at) {
            if (!joined.empty()) joined += '.';
            starts.push_back(joined.size());
            joined.append(name.substr(at, dot - at));
        }
        at = dot + 1;
    }
    const std::size_t n = starts.size();
    if (n == 0) return false;

    // best is the label count of the longest suffix found so far. It starts at 1, so "example"
    // alone is a suffix even with no rules.
    std::size_t best = 1;  // any single label is a suffix
    bool stopped = false;
    for (std::size_t i = 0; i < n; ++i) {
        std::string_view candidate = std::string_view(joined).substr(starts[i]);
        const std::size_t k = n - i;
        if (exceptions_.find(candidate) != exceptions_.end() && k >= best) {
            best = k - 1;
            stopped = true;
            continue;
        }
        if (stopped) continue;
        if (rules_.find(candidate) != rules_.end()) best = std::max(best, k);
        // The star stands for one more label to the left, so there has to be one (i >= 1). With
        // "*.ck", "foo.ck" matches "ck" at k = 1, giving best = 2 = n, a suffix.
        if (i >= 1 && wildcards_.find(candidate) != wildcards_.end()) best = std::max(best, k + 1);
    }
    // The name is a suffix only if the longest match covers all of it: "example.co.uk" has best =
    // 2 through "co.uk" but n = 3.
    return best == n;
}

void PublicSuffixes::setModuleResourcePath(std::filesystem::path path) {
    std::lock_guard lock(pathMutex());
    modulePath() = std::move(path);
}

const PublicSuffixes& PublicSuffixes::shared() {
    // Initialising a local static runs once even when several threads arrive together; later
    // callers get the same object for the life of the process.
    static const PublicSuffixes suffixes = [] {
        std::error_code error;
        auto bundled = bundleResourcePath();
        if (!bundled.empty() && std::filesystem::is_regular_file(bundled, error)) {
            return fromFile(bundled);
        }
        std::filesystem::path path;
        {
            // The path is copied under the lock, so the file is read after the lock is released.
            std::lock_guard lock(pathMutex());
            path = modulePath();
        }
        return path.empty() ? PublicSuffixes() : fromFile(path);
    }();
    return suffixes;
}

}  // namespace tovren
