/*
 * Reads and writes texts in one group of a key file. No values are kept in memory: each get or set
 * loads the file again under the lock, so changes made on disk are picked up.
 */
#include "blocker/desktop/KeyValueSettings.h"

#include <glib.h>

#include <cstdlib>
#include <memory>

#include "support/AppDataFolder.h"
#include "platform/GObjectPtr.h"
#include "support/AtomicFile.h"

namespace tovren {
namespace {

constexpr const char* kGroup = "Tovren";

using KeyFile = std::unique_ptr<GKeyFile, decltype(&g_key_file_free)>;

KeyFile load(const std::filesystem::path& file) {
    KeyFile keys(g_key_file_new(), g_key_file_free);
    // The result is ignored on purpose: a missing file gives an empty key set, so get finds
    // nothing and set starts a new file.
    g_key_file_load_from_file(keys.get(), file.c_str(), G_KEY_FILE_KEEP_COMMENTS, nullptr);
    return keys;
}

}  // namespace

std::optional<std::filesystem::path> KeyValueSettings::defaultFile() {
    const char* config = std::getenv("XDG_CONFIG_HOME");
    if (config && std::filesystem::path(config).is_absolute())
        return std::filesystem::path(config) / "Tovren" / "settings.ini";
    if (const auto home = homeFolder()) return *home / ".config" / "Tovren" / "settings.ini";
    return std::nullopt;
}

std::optional<std::string> KeyValueSettings::get(const std::string& key) const {
    const std::lock_guard held(lock_);
    const KeyFile keys = load(file_);
    const GCharPtr value(g_key_file_get_string(keys.get(), kGroup, key.c_str(), nullptr));
    if (!value) return std::nullopt;
    return std::string(value.get());
}

void KeyValueSettings::set(const std::string& key, const std::string& value) {
    // Held from load to replace; otherwise two overlapping calls could each write back the old
    // text and lose the other's key.
    const std::lock_guard held(lock_);
    const KeyFile keys = load(file_);
    g_key_file_set_string(keys.get(), kGroup, key.c_str(), value.c_str());
    gsize length = 0;
    const GCharPtr text(g_key_file_to_data(keys.get(), &length, nullptr));
    if (!text) return;
    try {
        // The folder may not exist before the first write.
        std::filesystem::create_directories(file_.parent_path());
        atomicReplace(file_, std::string_view(text.get(), length));
    } catch (...) {
    }
}

}  // namespace tovren
