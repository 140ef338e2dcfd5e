#pragma once
// Where the blocking engine keeps its state document.
#include <optional>
#include <string>
#include <string_view>

namespace tovren {

class BlockerDataStore {
public:
    virtual ~BlockerDataStore() = default;
    // The stored document, or nullopt when there is none. Throws when a
    // document may exist but cannot be read.
    virtual std::optional<std::string> load() = 0;
    // Replaces the stored document. Throws on failure.
    virtual void save(std::string_view bytes) = 0;
    // Keeps the bytes under `name` beside the document; an existing backup of
    // that name is kept as it is. Throws on failure.
    virtual void backup(std::string_view bytes, const std::string& name) = 0;
};

}  // namespace tovren
