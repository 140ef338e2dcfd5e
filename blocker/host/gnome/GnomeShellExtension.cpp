#include "blocker/host/gnome/GnomeShellExtension.h"

#include <gio/gio.h>

#include <chrono>
#include <system_error>

#include "platform/Bundle.h"
#include "platform/ChildProcess.h"
#include "platform/GObjectPtr.h"
#include "support/AtomicFile.h"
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
    std::error_code ec;
    if (!std::filesystem::is_directory(folder, ec)) return std::nullopt;
    return folder;
}

std::filesystem::path installFolder() {
    return std::filesystem::path(g_get_user_data_dir()) / "gnome-shell" / "extensions" / uuid;
}

std::optional<int> installedShellMajor() {
    GCharPtr program(g_find_program_in_path("gnome-shell"));
    if (!program) return std::nullopt;
    ChildProcess::Options options;
    options.executable = program.get();
    options.arguments = {"--version"};
    options.input = ChildProcess::Input::null;
    auto captured = ChildProcess::run(options, std::chrono::seconds(5));
    if (!captured) return std::nullopt;
    // "GNOME Shell 43.9"
    const std::string& text = captured->output;
    const auto digit = text.find_first_of("0123456789");
    if (digit == std::string::npos) return std::nullopt;
    int major = 0;
    for (auto i = digit; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i)
        major = major * 10 + (text[i] - '0');
    return major;
}

std::string extensionScript(const std::filesystem::path& source, int shellMajor) {
    auto entry = gnomeExtensionRead(source /
                                    (shellMajor >= 45 ? "entry-module.js" : "entry-legacy.js"));
    auto windows = gnomeExtensionRead(source / "windows.js");
    if (!entry || !windows) return {};
    return *entry + "\n" + *windows;
}

bool install(const std::filesystem::path& source, const std::filesystem::path& folder,
             int shellMajor) {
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
    return gnomeExtensionWrite(folder / "metadata.json", *metadata) &&
           gnomeExtensionWrite(folder / "extension.js", script);
}

bool enable() {
    GSettingsSchemaSource* schemas = g_settings_schema_source_get_default();
    GSettingsSchema* schema =
        schemas ? g_settings_schema_source_lookup(schemas, "org.gnome.shell", TRUE) : nullptr;
    if (!schema) return false;
    g_settings_schema_unref(schema);
    GObjectPtr<GSettings> settings(g_settings_new("org.gnome.shell"));
    if (g_settings_get_boolean(settings.get(), "disable-user-extensions")) {
        logLine("blocker: GNOME Shell's extensions are turned off in its settings; apps are "
                "not hidden until they are turned on");
    }
    GStrv enabled = g_settings_get_strv(settings.get(), "enabled-extensions");
    const bool present = g_strv_contains(enabled, uuid);
    bool written = present;
    if (!present) {
        GStrvBuilder* builder = g_strv_builder_new();
        g_strv_builder_addv(builder, const_cast<const char**>(enabled));
        g_strv_builder_add(builder, uuid);
        GStrv next = g_strv_builder_end(builder);
        g_strv_builder_unref(builder);
        written = g_settings_set_strv(settings.get(), "enabled-extensions", next);
        g_strfreev(next);
        g_settings_sync();
    }
    g_strfreev(enabled);
    return written;
}

}  // namespace tovren::GnomeShellExtension
