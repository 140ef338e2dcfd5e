#pragma once
// A checked piece on its way to the cache. Its bytes are held in memory
// until the writer has put them in a part file; from then on that file
// holds them and the memory goes back for the pieces that follow, so what a
// fill holds in memory is what the disk has not yet taken, not what it has
// not yet made durable. Any thread.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

namespace tovren {

class HeldPiece {
public:
    static std::shared_ptr<HeldPiece> make(std::string sha,
                                           std::shared_ptr<const std::string> bytes);

    const std::string& sha() const { return sha_; }
    std::int64_t size() const { return size_; }
    // The bytes while they are in memory; null once written.
    std::shared_ptr<const std::string> bytes() const;
    // The file that holds the bytes once they are written; empty before.
    std::filesystem::path file() const;
    // The bytes are in `file`: the memory is let go.
    void written(std::filesystem::path file);
    // The piece for a reader: the memory while there is some, else the
    // written file, or `placed` once the file has been renamed there. A
    // file is not yet vouched for by a flush, so what is read from it must
    // be `size()` bytes matching the digest; null when nothing does.
    std::shared_ptr<const std::string> read(const std::filesystem::path& placed) const;

    HeldPiece(std::string sha, std::shared_ptr<const std::string> bytes);

private:
    const std::string sha_;
    const std::int64_t size_;
    mutable std::mutex mutex_;
    std::shared_ptr<const std::string> bytes_;
    std::filesystem::path file_;
};

}  // namespace tovren
