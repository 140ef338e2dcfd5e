#pragma once
// The web application's files: content types by extension, caching rules
// (hashed build assets for a year, the entry page never), and the fallback to
// the entry page for the page's own routes. File contents are kept in memory
// while their size, times and inode stay the same.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

namespace tovren {

class LocalConnection;

class StaticFiles {
public:
    // `root` is made absolute and standardised.
    explicit StaticFiles(const std::filesystem::path& root);

    const std::string& root() const { return root_; }

    // Answers a GET or HEAD of `path` (decoded twice, begins "/") from the
    // folder. Queue only (the cache is not locked).
    void serve(LocalConnection& connection, std::string_view method, std::string_view path);

    // The content type of a file extension (without the dot, any case).
    static std::string_view mime(std::string_view extension);
    // "/assets/<name>-XXXXXXXX.<ext>" directly under /assets/.
    static bool isHashedAsset(std::string_view path);
    // The extension of the path's last component, or empty.
    static std::string_view extension(std::string_view path);

private:
    struct Cached;
    enum class Read { ok, missing, directory, unreadable };
    Read load(const std::string& file, std::shared_ptr<const std::string>& body);
    void answer(LocalConnection& connection, std::string_view method, const std::string& file,
                std::shared_ptr<const std::string> body, std::string_view requestPath);
    // Answers the file (200, or 500 when it cannot be read) and returns true;
    // returns false without answering when it is missing or a folder.
    bool serveFile(LocalConnection& connection, std::string_view method, const std::string& file,
                   std::string_view requestPath);

    std::string root_;
    std::unordered_map<std::string, std::shared_ptr<const Cached>> cache_;
    std::size_t cachedBytes_ = 0;
};

}  // namespace tovren
