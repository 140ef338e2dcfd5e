#include "support/TextPrefix.h"

#include <memory>

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/utext.h>

namespace tovren::text {

std::string prefixCharacters(std::string_view utf8, std::size_t count) {
    if (utf8.empty()) return {};
    if (count == 0) return {};
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> clusters(
        icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    if (U_FAILURE(status) || !clusters) return std::string(utf8);
    // The UTF-8 UText reports byte offsets, so a break is a place to cut.
    UText* source =
        utext_openUTF8(nullptr, utf8.data(), static_cast<int64_t>(utf8.size()), &status);
    if (U_FAILURE(status)) return std::string(utf8);
    clusters->setText(source, status);
    std::string result(utf8);
    if (U_SUCCESS(status)) {
        clusters->first();
        std::size_t seen = 0;
        int32_t end = 0;
        while (seen < count) {
            int32_t next = clusters->next();
            if (next == icu::BreakIterator::DONE) break;
            end = next;
            ++seen;
        }
        if (seen == count && static_cast<std::size_t>(end) < utf8.size())
            result.resize(static_cast<std::size_t>(end));
    }
    // The iterator keeps a pointer to the UText; drop it first.
    clusters.reset();
    utext_close(source);
    return result;
}

}  // namespace tovren::text
