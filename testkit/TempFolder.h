#pragma once
// A fresh temporary folder removed with everything in it at the end.
#include <filesystem>
#include <string>

namespace tovren::testkit {

// Removes `folder` with everything in it. Programs a test started and has just
// ended (a browser's helpers, a bus) may still write there for a moment, so
// the removal is tried again for up to a second; what stays is left.
void removeFolder(const std::filesystem::path& folder);

class TempFolder {
public:
    // A new folder in the temporary folder ($TMPDIR or /tmp) whose name
    // begins with `prefix`.
    explicit TempFolder(const std::string& prefix = "tovren-test-");
    ~TempFolder();
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::filesystem::path& relative) const {
        return path_ / relative;
    }

private:
    std::filesystem::path path_;
};

}  // namespace tovren::testkit
