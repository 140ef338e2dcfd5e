#pragma once
// Failures of the pack-file helpers: the manifest piece list, the file
// digest and the archive-era archive check and reader.
#include <exception>
#include <ostream>
#include <string>

namespace tovren {

class PackArchiveError : public std::exception {
public:
    // In declaration order; the first four carry a reason text.
    enum class Case { format, entry, manifest, piece, unreadable, length, digest };

    explicit PackArchiveError(Case errorCase, std::string reason = {});

    static PackArchiveError format(std::string reason) {
        return PackArchiveError(Case::format, std::move(reason));
    }
    static PackArchiveError entry(std::string reason) {
        return PackArchiveError(Case::entry, std::move(reason));
    }
    static PackArchiveError manifest(std::string reason) {
        return PackArchiveError(Case::manifest, std::move(reason));
    }
    static PackArchiveError piece(std::string reason) {
        return PackArchiveError(Case::piece, std::move(reason));
    }

    Case errorCase() const noexcept { return case_; }
    const std::string& reason() const noexcept { return reason_; }
    // "format: short header", "unreadable", ...
    const char* what() const noexcept override { return text_.c_str(); }

    friend bool operator==(const PackArchiveError& a, const PackArchiveError& b) {
        return a.case_ == b.case_ && a.reason_ == b.reason_;
    }

    // For test and log output.
    friend std::ostream& operator<<(std::ostream& out, const PackArchiveError& error) {
        return out << error.what();
    }

private:
    Case case_;
    std::string reason_;
    std::string text_;
};

}  // namespace tovren
