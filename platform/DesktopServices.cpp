#include "platform/DesktopServices.h"

#include <gio/gio.h>

#include <filesystem>
#include <set>

#include "platform/GObjectPtr.h"

namespace tovren {
namespace {

namespace fs = std::filesystem;

constexpr int kCallLimitMs = 2000;

std::optional<std::string> busAddress(GBusType bus) {
    const GCharPtr address(g_dbus_address_get_for_bus_sync(bus, nullptr, nullptr));
    if (!address) return std::nullopt;
    return std::string(address.get());
}

void addNames(GDBusConnection* bus, const char* method, std::set<std::string>& names) {
    const GVariantPtr reply(g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", method,
        nullptr, G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE, kCallLimitMs, nullptr, nullptr));
    if (!reply) return;
    GVariantIter* iter = nullptr;
    g_variant_get(reply.get(), "(as)", &iter);
    const char* name = nullptr;
    while (g_variant_iter_next(iter, "&s", &name)) names.insert(name);
    g_variant_iter_free(iter);
}

// What one service file says: the name it starts, the command line that
// starts it and the systemd unit the start may be left to.
struct ServiceFile {
    std::string name;
    std::string exec;
    std::string systemdService;
};

std::optional<ServiceFile> readServiceFile(const fs::path& file) {
    GKeyFile* keys = g_key_file_new();
    std::optional<ServiceFile> read;
    if (g_key_file_load_from_file(keys, file.c_str(), G_KEY_FILE_NONE, nullptr)) {
        const auto value = [&](const char* key) {
            const GCharPtr text(g_key_file_get_string(keys, "D-BUS Service", key, nullptr));
            return text ? std::string(text.get()) : std::string();
        };
        read = ServiceFile{value("Name"), value("Exec"), value("SystemdService")};
    }
    g_key_file_free(keys);
    return read;
}

// The file that names `name` in the first folder holding one, as the bus
// reads them: its usual file name first, then any other (the session bus
// takes any name that ends in ".service").
std::optional<ServiceFile> serviceFileOf(const std::string& name,
                                         const std::vector<std::string>& folders) {
    for (const std::string& folder : folders) {
        const fs::path usual = fs::path(folder) / (name + ".service");
        std::vector<fs::path> files{usual};
        std::error_code error;
        for (fs::directory_iterator entry(folder, error), end; !error && entry != end;
             entry.increment(error)) {
            if (entry->path().extension() == ".service" && entry->path() != usual)
                files.push_back(entry->path());
        }
        for (const fs::path& file : files) {
            if (auto read = readServiceFile(file); read && read->name == name) return read;
        }
    }
    return std::nullopt;
}

// Whether what the file starts is installed: the program its Exec line
// names, or, for a file that leaves the start to systemd (no Exec, or the
// conventional "false"), the unit it names.
bool canStart(const ServiceFile& file, const std::vector<std::string>& unitFolders) {
    if (!file.exec.empty()) {
        gchar** words = nullptr;
        // A line the bus cannot split starts nothing.
        if (!g_shell_parse_argv(file.exec.c_str(), nullptr, &words, nullptr)) return false;
        const std::string program = words[0];
        g_strfreev(words);
        if (fs::path(program).filename() != "false") {
            const GCharPtr found(g_find_program_in_path(program.c_str()));
            return found != nullptr;
        }
    }
    if (file.systemdService.empty()) return false;
    std::error_code error;
    for (const std::string& folder : unitFolders) {
        if (fs::exists(fs::path(folder) / file.systemdService, error)) return true;
    }
    return false;
}

// What one bus offers: the names someone holds, and those it can start
// whose daemon is installed.
class BusOffer {
public:
    // A connection of its own: losing it must not end the process, as
    // losing a shared one would.
    explicit BusOffer(const DesktopServices::Bus& where) : where_(where) {
        if (!where.address) return;
        const GObjectPtr<GDBusConnection> bus(g_dbus_connection_new_for_address_sync(
            where.address->c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, nullptr));
        if (!bus) return;
        addNames(bus.get(), "ListNames", running_);
        addNames(bus.get(), "ListActivatableNames", startable_);
        g_dbus_connection_close_sync(bus.get(), nullptr, nullptr);
    }

    bool offers(const std::string& name) const {
        if (running_.contains(name)) return true;
        if (!startable_.contains(name)) return false;
        // A file the bus reads from a folder not known here: the bus's word.
        const auto file = serviceFileOf(name, where_.serviceFolders);
        return !file || canStart(*file, where_.unitFolders);
    }

    bool offersNameStartingWith(const std::string& prefix) const {
        for (const std::set<std::string>* names : {&running_, &startable_}) {
            for (auto name = names->lower_bound(prefix);
                 name != names->end() && name->starts_with(prefix); ++name) {
                if (offers(*name)) return true;
            }
        }
        return false;
    }

private:
    const DesktopServices::Bus& where_;
    std::set<std::string> running_;
    std::set<std::string> startable_;
};

}  // namespace

DesktopServices::Where DesktopServices::Where::thisSession() {
    Where where;
    where.session.address = busAddress(G_BUS_TYPE_SESSION);
    where.system.address = busAddress(G_BUS_TYPE_SYSTEM);
    // The session bus's folders: the runtime folder's, the data home's, each
    // system data folder's and its own installation's.
    const std::string runtime = g_get_user_runtime_dir();
    const std::string dataHome = g_get_user_data_dir();
    auto& sessionServices = where.session.serviceFolders;
    sessionServices = {runtime + "/dbus-1/services", dataHome + "/dbus-1/services"};
    // systemd's user units.
    auto& userUnits = where.session.unitFolders;
    userUnits = {std::string(g_get_user_config_dir()) + "/systemd/user", "/etc/systemd/user",
                 runtime + "/systemd/user", dataHome + "/systemd/user"};
    for (const gchar* const* folder = g_get_system_data_dirs(); *folder; ++folder) {
        sessionServices.push_back(std::string(*folder) + "/dbus-1/services");
        userUnits.push_back(std::string(*folder) + "/systemd/user");
    }
    sessionServices.push_back("/usr/share/dbus-1/services");
    userUnits.insert(userUnits.end(),
                     {"/usr/local/lib/systemd/user", "/usr/lib/systemd/user", "/lib/systemd/user"});
    where.system.serviceFolders = {"/usr/local/share/dbus-1/system-services",
                                   "/usr/share/dbus-1/system-services",
                                   "/lib/dbus-1/system-services"};
    where.system.unitFolders = {"/etc/systemd/system", "/run/systemd/system",
                                "/usr/local/lib/systemd/system", "/usr/lib/systemd/system",
                                "/lib/systemd/system"};
    const GCharPtr tool(g_find_program_in_path("gapplication"));
    where.applicationTool = tool != nullptr;
    return where;
}

DesktopServices DesktopServices::probe(const Where& where) {
    const BusOffer session(where.session);
    const BusOffer system(where.system);
    DesktopServices services;
    // The interface's version is part of the name: Sources5 today.
    services.calendarStore =
        session.offersNameStartingWith("org.gnome.evolution.dataserver.Sources");
    services.accessibilityBus = session.offers("org.a11y.Bus");
    services.secretService = session.offers("org.freedesktop.secrets");
    services.location = system.offers("org.freedesktop.GeoClue2");
    services.applicationTool = where.applicationTool;
    return services;
}

}  // namespace tovren
