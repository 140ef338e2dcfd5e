/*
 * Installs a GNOME Shell extension into the person's data folder and switches it on in the shell's
 * settings. The shipped source and the shell's major version decide the script that is built, and
 * installing writes that script beside the metadata, touching only files whose bytes differ. Two
 * readers take the application id and the declared shell versions back out of a folder's metadata.
 * Switching on edits the string lists of org.gnome.shell, once respecting the person's choice to
 * keep the extension off and once overriding it. Nothing is cached here between calls: files and
 * settings are read afresh.
 */
#include "blocker/host/gnome/GnomeShellExtension.h"

#include <gio/gio.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <system_error>

#include "platform/Bundle.h"
#include "platform/ChildProcess.h"
#include "platform/GObjectPtr.h"
#include "support/AtomicFile.h"
#include "support/Json.h"
#include "support/Log.h"

namespace tovren::GnomeShellExtension {

namespace {

std::optional<std::string> gnomeExtensionRead(const std::filesystem::path& path) {
    FileRead read = readWholeFile(path);
    if (read.status != FileRead::Status::ok) return std::nullopt;
    return std::move(read.bytes);
}

// Writes only what differs, so an unchanged extension is left alone.
bool gnomeExtensionWrite(const std::filesystem::path& path, const std::string& bytes) {
    // A missing or unreadable file reads as nullopt, which equals no string, so it is written even
    // when `bytes` is empty.
    if (gnomeExtensionRead(path) == bytes) return true;
    try {
        atomicReplace(path, bytes);
        return true;
    } catch (const std::system_error& e) {
        logLine("blocker: cannot write " + path.string() + ": " + e.what());
        return false;
    }
}

}  // namespace

std::optional<std::filesystem::path> shippedSource() {
    auto bundle = Bundle::main();
    auto resources = bundle ? bundle->resources() : std::nullopt;
    if (!resources) return std::nullopt;
    auto folder = *resources / "gnome-shell-extension";
    // The error_code overload keeps a failed lookup from throwing; it then counts as no folder.
    std::error_code ec;
    if (!std::filesystem::is_directory(folder, ec)) return std::nullopt;
    return folder;
}

std::filesystem::path installFolder() {
    return std::filesystem::path(g_get_user_data_dir()) / "gnome-shell" / "extensions" / uuid;
}

// Takes the first run of digits and stops at the next other character: "GNOME Shell 43.9" skips to
// the 4, goes 4, then 4 * 10 + 3 = 43, and ends at the dot.
std::optional<int> shellMajorOf(std::string_view version) {
    const auto digit = version.find_first_of("0123456789");
    if (digit == std::string_view::npos) return std::nullopt;
    int major = 0;
    for (auto i = digit; i < version.size() && version[i] >= '0' && version[i] <= '9'; ++i)
        major = major * 10 + (version[i] - '0');
    return major;
}

std::optional<int> installedShellMajor() {
    GCharPtr program(g_find_program_in_path("gnome-shell"));
    if (!program) return std::nullopt;
    ChildProcess::Options options;
    options.executable = program.get();
    options.arguments = {"--version"};
    options.input = ChildProcess::Input::null;
    // Runs with a five-second limit, so this can hold up the caller for a while.
    auto captured = ChildProcess::run(options, std::chrono::seconds(5));
    if (!captured) return std::nullopt;
    return shellMajorOf(captured->output);
}

std::string extensionScript(const std::filesystem::path& source, int shellMajor) {
    auto entry = gnomeExtensionRead(source /
                                    (shellMajor >= 45 ? "entry-module.js" : "entry-legacy.js"));
    auto windows = gnomeExtensionRead(source / "windows.js");
    if (!entry || !windows) return {};
    // The newline keeps the entry's last line from running into the first line of windows.js,
    // which would break the script if the entry ended in a line comment.
    return *entry + "\n" + *windows;
}

bool install(const std::filesystem::path& source, const std::filesystem::path& folder,
             int shellMajor) {
    // Both sources are read before the folder is touched, so an incomplete source leaves an
    // installed copy as it was.
    const std::string script = extensionScript(source, shellMajor);
    auto metadata = gnomeExtensionRead(source / "metadata.json");
    if (script.empty() || !metadata) {
        logLine("blocker: the GNOME Shell extension's source in " + source.string() +
                " is incomplete");
        return false;
    }
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) {
        logLine("blocker: cannot make " + folder.string() + ": " + ec.message());
        return false;
    }
    // The files are replaced one after the other, not together: if the metadata cannot be written,
    // extension.js is left alone, and if the script fails, the new metadata stays.
    return gnomeExtensionWrite(folder / "metadata.json", *metadata) &&
           gnomeExtensionWrite(folder / "extension.js", script);
}

namespace {

// The metadata in `folder`, parsed; no object when there is none or it is
// not JSON.
Json gnomeExtensionMetadata(const std::filesystem::path& folder) {
    auto metadata = gnomeExtensionRead(folder / "metadata.json");
    if (!metadata) return Json();
    // With exceptions off, text that is not JSON gives a discarded value instead of throwing.
    return Json::parse(*metadata, nullptr, false);
}

}  // namespace

std::optional<std::string> servedApplication(const std::filesystem::path& folder) {
    const Json parsed = gnomeExtensionMetadata(folder);
    const Json* id = json::member(parsed, "tovren-application-id");
    if (!id || !id->is_string() || id->get_ref<const std::string&>().empty()) return std::nullopt;
    return id->get<std::string>();
}

std::vector<std::string> declaredShells(const std::filesystem::path& folder) {
    std::vector<std::string> declared;
    const Json parsed = gnomeExtensionMetadata(folder);
    const Json* versions = json::member(parsed, "shell-version");
    if (!versions || !versions->is_array()) return declared;
    for (const Json& version : *versions)
        if (version.is_string()) declared.push_back(version.get<std::string>());
    return declared;
}

namespace {

// Whether the string list `key` holds the extension.
bool gnomeExtensionListed(GSettings* settings, const char* key) {
    GStrv values = g_settings_get_strv(settings, key);
    const bool listed = g_strv_contains(values, uuid);
    g_strfreev(values);
    return listed;
}

// Writes the string list `key` with (or without) the extension; true when
// it changed.
bool gnomeExtensionList(GSettings* settings, const char* key, bool listed) {
    // False means either that the list was already as wanted or that the write was refused;
    // callers cannot tell the two apart.
    if (gnomeExtensionListed(settings, key) == listed) return false;
    GStrv values = g_settings_get_strv(settings, key);
    GStrvBuilder* builder = g_strv_builder_new();
    // Copies every other entry in its order and drops all copies of the uuid, so turning on
    // appends exactly one: [a, b] becomes [a, b, uuid], and turning off reverses it.
    for (GStrv value = values; *value; ++value)
        if (g_strcmp0(*value, uuid) != 0) g_strv_builder_add(builder, *value);
    if (listed) g_strv_builder_add(builder, uuid);
    GStrv next = g_strv_builder_end(builder);
    g_strv_builder_unref(builder);
    const bool written = g_settings_set_strv(settings, key, next);
    g_strfreev(next);
    g_strfreev(values);
    return written;
}

// GNOME Shell's settings, and whether they have the list of extensions
// turned off (every version from 43 on has it).
GObjectPtr<GSettings> gnomeShellSettings(bool& hasDisabledList) {
    GSettingsSchemaSource* schemas = g_settings_schema_source_get_default();
    // g_settings_new aborts the process when the schema is not installed, so it is looked up
    // first. The key is checked for the same reason: reading one the schema lacks is also fatal.
    GSettingsSchema* schema =
        schemas ? g_settings_schema_source_lookup(schemas, "org.gnome.shell", TRUE) : nullptr;
    if (!schema) return nullptr;
    hasDisabledList = g_settings_schema_has_key(schema, "disabled-extensions");
    g_settings_schema_unref(schema);
    return GObjectPtr<GSettings>(g_settings_new("org.gnome.shell"));
}

}  // namespace

TurnedOn enable() {
    bool hasDisabledList = false;
    auto settings = gnomeShellSettings(hasDisabledList);
    if (!settings) return TurnedOn::noSettings;
    if (g_settings_get_boolean(settings.get(), "disable-user-extensions")) {
        logLine("blocker: GNOME Shell's extensions are turned off in its settings; apps are "
                "not hidden until they are turned on");
    }
    // Being named in disabled-extensions is taken as the person's choice, so enabled-extensions is
    // not touched either.
    if (hasDisabledList && gnomeExtensionListed(settings.get(), "disabled-extensions"))
        return TurnedOn::unchanged;
    if (!gnomeExtensionList(settings.get(), "enabled-extensions", true)) return TurnedOn::unchanged;
    // GSettings writes are asynchronous; this waits until they have reached the backend.
    g_settings_sync();
    return TurnedOn::turnedOn;
}

TurnedOn turnBackOn() {
    bool hasDisabledList = false;
    auto settings = gnomeShellSettings(hasDisabledList);
    if (!settings) return TurnedOn::noSettings;
    bool changed = gnomeExtensionList(settings.get(), "enabled-extensions", true);
    // The call stands before `|| changed` on purpose: the other way round, an earlier change would
    // short-circuit it and the extension would stay in disabled-extensions. The next write follows
    // the same order.
    if (hasDisabledList)
        changed = gnomeExtensionList(settings.get(), "disabled-extensions", false) || changed;
    if (g_settings_get_boolean(settings.get(), "disable-user-extensions"))
        changed = g_settings_set_boolean(settings.get(), "disable-user-extensions", FALSE) || changed;
    if (!changed) return TurnedOn::unchanged;
    g_settings_sync();
    return TurnedOn::turnedOn;
}

}  // namespace tovren::GnomeShellExtension
