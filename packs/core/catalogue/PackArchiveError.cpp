/*
 * Turns an error case and an optional reason into one line of text. The constructor composes that
 * text once, so what() only hands out a stored string and does no work that could fail.
 */
#include "packs/core/catalogue/PackArchiveError.h"

namespace tovren {

namespace {

const char* caseName(PackArchiveError::Case errorCase) {
    switch (errorCase) {
        case PackArchiveError::Case::format:
            return "format";
        case PackArchiveError::Case::entry:
            return "entry";
        case PackArchiveError::Case::manifest:
            return "manifest";
        case PackArchiveError::Case::piece:
            return "piece";
        case PackArchiveError::Case::unreadable:
            return "unreadable";
        case PackArchiveError::Case::length:
            return "length";
        case PackArchiveError::Case::digest:
            return "digest";
    }
    return "unknown";
}

}  // namespace

PackArchiveError::PackArchiveError(Case errorCase, std::string reason)
    : case_(errorCase), reason_(std::move(reason)) {
    text_ = caseName(case_);
    // An entry error for "a.txt" reads "entry: a.txt"; a digest error without a reason reads just
    // "digest".
    if (!reason_.empty()) text_ += ": " + reason_;
}

}  // namespace tovren
