/*
 * Works out why the GNOME Shell extension does or does not run, in three steps.
 * readGnomeExtensionFacts gathers the facts from disk, settings and the session bus;
 * gnomeExtensionState reduces them to a kind and a detail; gnomeExtensionAdvice words these for
 * the person. The last two do no input or output, and the detail's meaning depends on the kind: a
 * shell version, a reason or an error text. Reading blocks the caller for up to two bus calls of
 * three seconds each.
 */
#include "blocker/host/gnome/GnomeExtensionState.h"

#include <gio/gio.h>

#include <algorithm>

#include "blocker/host/gnome/GnomeShellExtension.h"
#include "platform/GObjectPtr.h"

namespace tovren {

namespace {

constexpr int gnomeStateCallTimeoutMs = 3000;
// gnomeExtensionAdvice compares the detail with this text to choose the remedy, so both places
// must use the same constant.
constexpr const char* gnomeEveryExtensionOff = "every extension is turned off";

enum GnomeShellExtensionState {
    gnomeActive = 1,
    gnomeInactive = 2,
    gnomeError = 3,
    gnomeOutOfDate = 4,
    gnomeDownloading = 5,
    gnomeInitialized = 6,
    gnomeDeactivating = 7,
    gnomeActivating = 8,
    gnomeUninstalled = 99,
};

// GSettings aborts the process on a key its schema lacks, so the caller must know that the key
// exists. The array is a copy owned here and is freed before returning.
bool gnomeStateListHas(GSettings* settings, const char* key, const std::string& uuid) {
    GStrv values = g_settings_get_strv(settings, key);
    const bool has = g_strv_contains(values, uuid.c_str());
    g_strfreev(values);
    return has;
}

// Whether `declared` names the shell of `version` as GNOME Shell itself
// judges it: an entry beginning with the version's major number.
bool gnomeListsShell(const std::vector<std::string>& declared, const std::string& version) {
    // "50.5" gives "50", which matches the entries "50" and "50.1"; a version without a dot is
    // taken whole.
    const std::string major = version.substr(0, version.find('.'));
    // Every string starts with the empty one, so an unknown version would otherwise match any
    // entry.
    if (major.empty()) return false;
    return std::any_of(declared.begin(), declared.end(),
                       [&](const std::string& entry) { return entry.starts_with(major); });
}

}  // namespace

DesktopHelperState gnomeExtensionState(const GnomeExtensionFacts& facts) {
    using Kind = DesktopHelperState::Kind;
    const std::string shell =
        facts.shellVersion.empty() ? std::string() : "GNOME Shell " + facts.shellVersion;
    // Must come before the look at the state, which is also missing when the shell did not answer.
    if (!facts.shellAnswers) return {Kind::unreachable, "GNOME Shell is not on the session bus"};
    // The shell answers but has not loaded the extension: a copy on disk waits for the next login,
    // and without one there is nothing to load.
    if (!facts.state)
        return {facts.installed ? Kind::needsLogOut : Kind::notInstalled, {}};
    const bool turnedOff = facts.userExtensionsOff || !facts.enabled;
    // The switch for all extensions is named first: while it is on, turning on this one alone
    // would not make it run.
    const std::string why = facts.userExtensionsOff ? gnomeEveryExtensionOff
                                                    : "it is turned off in GNOME's Extensions";
    switch (*facts.state) {
        case gnomeActive:
            return {Kind::running, {}};
        case gnomeError:
            // GNOME Shell marks an extension failed while it loads it, and
            // gives the words of every failure it meets: without them, the
            // load has not ended yet.
            if (facts.error.empty()) return {Kind::starting, {}};
            return {Kind::failed, facts.error};
        case gnomeOutOfDate:
            // The shell judged the copy it loaded at login: one put in place
            // since (an update of Tovren) that knows this shell runs from the
            // next login on.
            if (gnomeListsShell(facts.installedShellVersions, facts.shellVersion))
                return {Kind::needsLogOut, shell};
            return {Kind::outOfDate, shell};
        case gnomeUninstalled:
            return {Kind::notInstalled, {}};
        case gnomeInactive:
        case gnomeInitialized:
        case gnomeDeactivating:
            // The same state reads two ways: 6 with the extension enabled means it is about to
            // start, 6 with it missing from the enabled list means it is disabled.
            if (turnedOff) return {Kind::disabled, why};
            return {Kind::starting, {}};
        case gnomeDownloading:
        case gnomeActivating:
            return {Kind::starting, {}};
        // The state is a plain number from the bus, so a value outside the enum can arrive. It is
        // kept in the detail: 12 with the error "x" ends in "unknown state 12: x".
        default:
            return {Kind::failed, "GNOME Shell reports the unknown state " +
                                      std::to_string(*facts.state) +
                                      (facts.error.empty() ? "" : ": " + facts.error)};
    }
}

std::optional<GnomeExtensionAdvice> gnomeExtensionAdvice(const DesktopHelperState& state) {
    using Kind = DesktopHelperState::Kind;
    switch (state.kind) {
        case Kind::running:
        case Kind::starting:
            return std::nullopt;
        case Kind::notInstalled:
            return GnomeExtensionAdvice{"Tovren's GNOME Shell extension is not installed.",
                                        "Start Tovren again, then log out and back in once."};
        case Kind::needsLogOut:
            // A detail is set only when the shell loaded a copy that does not list its version; a
            // first install leaves it empty and gets the other text.
            if (!state.detail.empty())
                return GnomeExtensionAdvice{
                    "GNOME Shell loaded an older copy of Tovren's extension at login, which does "
                    "not know " + state.detail + "; the updated copy runs from the next login.",
                    "Log out and back in once."};
            return GnomeExtensionAdvice{
                "GNOME Shell starts Tovren's newly installed extension only at the next login.",
                "Log out and back in once."};
        case Kind::outOfDate:
            return GnomeExtensionAdvice{
                "Tovren's GNOME Shell extension does not know " +
                    (state.detail.empty() ? std::string("this GNOME Shell") : state.detail) + ".",
                "Update Tovren."};
        case Kind::disabled:
            // Both reasons end up as the same kind, so the detail's text decides which switch the
            // person is sent to.
            return GnomeExtensionAdvice{
                "Tovren's GNOME Shell extension is turned off (" + state.detail + ").",
                state.detail == gnomeEveryExtensionOff
                    ? "Turn extensions on in GNOME's Extensions app."
                    : "Turn on \"Tovren blocking\" in GNOME's Extensions app."};
        case Kind::failed:
            return GnomeExtensionAdvice{
                "GNOME Shell could not run Tovren's extension: " + state.detail + ".",
                "Log out and back in once; if it happens again, reinstall Tovren."};
        case Kind::unreachable:
            return GnomeExtensionAdvice{"GNOME Shell does not answer on the session bus.",
                                        "Log out and back in once."};
    }
    return std::nullopt;
}

GnomeExtensionFacts readGnomeExtensionFacts(GDBusConnection* bus, const std::string& uuid) {
    GnomeExtensionFacts facts;
    const auto metadata = std::filesystem::path(g_get_user_data_dir()) / "gnome-shell" /
                          "extensions" / uuid / "metadata.json";
    std::error_code ec;
    // With the error code, a folder that cannot be read counts as not installed instead of
    // throwing.
    facts.installed = std::filesystem::exists(metadata, ec);
    if (facts.installed)
        facts.installedShellVersions = GnomeShellExtension::declaredShells(metadata.parent_path());
    GSettingsSchemaSource* schemas = g_settings_schema_source_get_default();
    // g_settings_new aborts the process when the schema is missing, so it is looked up first.
    // Without it both settings facts stay false, and an inactive extension then reads as disabled.
    if (GSettingsSchema* schema =
            schemas ? g_settings_schema_source_lookup(schemas, "org.gnome.shell", TRUE) : nullptr) {
        // Asked of the schema because a shell without this key would make the read abort.
        const bool hasDisabledList = g_settings_schema_has_key(schema, "disabled-extensions");
        g_settings_schema_unref(schema);
        GObjectPtr<GSettings> settings(g_settings_new("org.gnome.shell"));
        facts.userExtensionsOff = g_settings_get_boolean(settings.get(), "disable-user-extensions");
        // The disabled list wins: an extension named in both lists counts as off.
        facts.enabled = gnomeStateListHas(settings.get(), "enabled-extensions", uuid) &&
                        !(hasDisabledList &&
                          gnomeStateListHas(settings.get(), "disabled-extensions", uuid));
    }
    // Without a bus shellAnswers stays false, which reads as unreachable; the facts from disk and
    // settings are still returned.
    if (!bus) return facts;

    GError* error = nullptr;
    // The call must not start a shell that is not running. An error or a time-out leaves
    // shellAnswers false.
    GVariantPtr info(g_dbus_connection_call_sync(
        bus, "org.gnome.Shell", "/org/gnome/Shell", "org.gnome.Shell.Extensions",
        "GetExtensionInfo", g_variant_new("(s)", uuid.c_str()), G_VARIANT_TYPE("(a{sv})"),
        G_DBUS_CALL_FLAGS_NO_AUTO_START, gnomeStateCallTimeoutMs, nullptr, &error));
    if (!info) {
        if (error) g_error_free(error);
        return facts;
    }
    // Any reply counts, even an empty dictionary: the state then stays unset, which means that the
    // shell does not know the extension.
    facts.shellAnswers = true;
    GVariantPtr fields(g_variant_get_child_value(info.get(), 0));
    GVariantDict dict;
    g_variant_dict_init(&dict, fields.get());
    double state = 0;
    // The number travels as a double, so 1.0 becomes 1; a field of another type fails the lookup
    // and leaves the state unset.
    if (g_variant_dict_lookup(&dict, "state", "d", &state)) facts.state = static_cast<int>(state);
    const char* text = nullptr;
    // The text is borrowed from the dictionary, so it is copied into the facts before the
    // dictionary is cleared.
    if (g_variant_dict_lookup(&dict, "error", "&s", &text) && text) facts.error = text;
    g_variant_dict_clear(&dict);

    // This call may fail without spoiling the rest: the version stays empty, and the advice then
    // says "this GNOME Shell".
    GVariantPtr version(g_dbus_connection_call_sync(
        bus, "org.gnome.Shell", "/org/gnome/Shell", "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", "org.gnome.Shell", "ShellVersion"), G_VARIANT_TYPE("(v)"),
        G_DBUS_CALL_FLAGS_NO_AUTO_START, gnomeStateCallTimeoutMs, nullptr, nullptr));
    if (version) {
        // The reply is a tuple holding a variant that holds the string, hence two steps of
        // unpacking before the type check.
        GVariantPtr boxed(g_variant_get_child_value(version.get(), 0));
        GVariantPtr value(g_variant_get_variant(boxed.get()));
        if (g_variant_is_of_type(value.get(), G_VARIANT_TYPE_STRING))
            facts.shellVersion = g_variant_get_string(value.get(), nullptr);
    }
    return facts;
}

}  // namespace tovren
