/*
 * Carries JavaScript into KWin over the session bus and brings its answer back as JSON. Both run()
 * and setRules() begin with join(), which opens the bus and puts an object on it for the script to
 * call. run() writes the helpers, report() and the caller's lines into one script file, has KWin
 * load and start it, then waits until the callback has filled reported_. setRules() rewrites the
 * rules file and asks for a reconfigure, by a direct call or from inside such a script. There is
 * one reported_ slot, so runs must follow one another.
 */
#include "KwinPerson.h"

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "platform/GObjectPtr.h"
#include "testkit/desktop/PrivateDesktop.h"

namespace tovren::hosttest {

namespace {

constexpr const char* personPath = "/org/tovren/test/KwinPerson";
// Must stay the same as the interface name written out in the XML in join(): the script calls this
// one, the object answers to that one.
constexpr const char* personInterface = "org.tovren.test.KwinPerson";

// What every run's lines may use, for KWin 5.27 and Plasma 6 alike.
constexpr const char* personPrelude = R"JS(
var plasma6 = typeof workspace.windowList === "function";
function windows() { return plasma6 ? workspace.windowList() : workspace.clientList(); }
function windowOf(pid, caption) {
    var all = windows();
    for (var i = 0; i < all.length; ++i) {
        var w = all[i];
        if (Number(w.pid) === pid && (caption === undefined || String(w.caption) === caption))
            return w;
    }
    return null;
}
function activate(w) { if (plasma6) workspace.activeWindow = w; else workspace.activeClient = w; }
// KWin 5.27 tells each window's place in the stacking order, Plasma 6 the
// order; a window may come as another object each time.
function place(w) {
    var order = workspace.stackingOrder;
    if (!order || order.length === undefined) return Number(w.stackingOrder);
    for (var i = 0; i < order.length; ++i)
        if (String(order[i].internalId) === String(w.internalId)) return i;
    return -1;
}
function above(a, b) { return place(a) > place(b); }
function state(w) {
    if (!w) return null;
    var g = w.frameGeometry;
    var active = plasma6 ? workspace.activeWindow : workspace.activeClient;
    return {keepAbove: !!w.keepAbove, keepBelow: !!w.keepBelow, fullScreen: !!w.fullScreen,
            minimized: !!w.minimized, onAllDesktops: !!w.onAllDesktops, active: w === active,
            opacity: Number(w.opacity),
            x: g.x, y: g.y, width: g.width, height: g.height};
}
)JS";

}  // namespace

KwinPerson::KwinPerson() = default;

KwinPerson::~KwinPerson() {
    // Unregistering needs the connection, so it comes before the reference is dropped; it also
    // ends the use of the raw `this` given at registration. An id of 0 means nothing was
    // registered.
    if (registration_ != 0) g_dbus_connection_unregister_object(bus_, registration_);
    if (bus_) g_object_unref(bus_);
}

// On first use: the session bus is KWin's once the run's desktop is adopted.
bool KwinPerson::join() {
    // With a bus already open the first outcome stands: a failed registration is not tried again,
    // while a missing bus is.
    if (bus_) return registration_ != 0;
    bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!bus_) return false;
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(
        "<node><interface name='org.tovren.test.KwinPerson'>"
        "<method name='Report'><arg type='s' direction='in'/></method>"
        "</interface></node>",
        nullptr);
    static const GDBusInterfaceVTable vtable = {
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
           GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
            const char* value = nullptr;
            // "&s" only borrows the text from `parameters`, so the next line copies it into
            // reported_, which outlives the call.
            g_variant_get(parameters, "(&s)", &value);
            static_cast<KwinPerson*>(data)->reported_ = value ? value : "";
            g_dbus_method_invocation_return_value(invocation, nullptr);
        },
        nullptr, nullptr, {}};
    registration_ = g_dbus_connection_register_object(bus_, personPath, info->interfaces[0],
                                                      &vtable, this, nullptr, nullptr);
    // The registration holds its own reference to the interface description, so the parsed node
    // can go.
    g_dbus_node_info_unref(info);
    return registration_ != 0;
}

std::optional<nlohmann::json> KwinPerson::run(const std::string& lines) {
    if (!join()) {
        ADD_FAILURE() << "the person has no session bus";
        return std::nullopt;
    }
    const char* runtime = getenv("XDG_RUNTIME_DIR");
    // Counted up before use, so the first run is tovren-test-person-1 and no two runs of one
    // object share a script name or file.
    const std::string name = "tovren-test-person-" + std::to_string(++runs_);
    const std::filesystem::path file =
        std::filesystem::path(runtime ? runtime : "/tmp") / (name + ".js");
    // The unnamed stream is closed at the end of this statement, so the file is complete before
    // KWin is told to load it. dump() turns the bus name into a quoted JavaScript string, and
    // report() without a value sends null, as JSON.stringify(undefined) would give no string.
    std::ofstream(file) << personPrelude << "function report(value) {\n    callDBus("
                        << nlohmann::json(g_dbus_connection_get_unique_name(bus_)).dump() << ", \""
                        << personPath << "\", \"" << personInterface
                        << "\", \"Report\", JSON.stringify(value === undefined ? null : value));\n}\n"
                        << lines << "\n";
    // Gives null on an error, after 5 seconds without an answer, or when the reply is not of type
    // `reply`; a method that returns nothing still gives an empty tuple, which is not null.
    const auto call = [&](const std::string& path, const char* interface, const char* method,
                          GVariant* arguments, const GVariantType* reply) {
        return GVariantPtr(g_dbus_connection_call_sync(bus_, "org.kde.KWin", path.c_str(),
                                                       interface, method, arguments, reply,
                                                       G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
                                                       nullptr));
    };
    // Cleared before the script can start, so that an earlier run's answer is not taken for this
    // one's.
    reported_.reset();
    auto id = call("/Scripting", "org.kde.kwin.Scripting", "loadScript",
                   g_variant_new("(ss)", file.c_str(), name.c_str()), G_VARIANT_TYPE("(i)"));
    // Stays -1 when loading failed, and then neither path below is tried.
    gint32 number = -1;
    if (id) g_variant_get(id.get(), "(i)", &number);
    bool ran = false;
    // Plasma 6 names a loaded script's object /Scripting/Script<id>, KWin
    // 5.27 /<id>.
    for (const std::string& path :
         {"/Scripting/Script" + std::to_string(number), "/" + std::to_string(number)}) {
        // For id 7 this tries /Scripting/Script7, then /7; the call fails on the path that does
        // not exist, and `ran` keeps a started script from being run twice.
        if (number >= 0 && !ran)
            ran = call(path, "org.kde.kwin.Script", "run", nullptr, nullptr) != nullptr;
    }
    // The script stays loaded during this wait, so lines may report later from a signal handler
    // they connected.
    const bool told = ran && testkit::runUntil([&] { return reported_.has_value(); },
                                               std::chrono::seconds(30));
    // Unloaded and its file removed whether or not it ran or reported, before any of the returns
    // below.
    call("/Scripting", "org.kde.kwin.Scripting", "unloadScript", g_variant_new("(s)", name.c_str()),
         G_VARIANT_TYPE("(b)"));
    std::filesystem::remove(file);
    if (!told) {
        ADD_FAILURE() << (ran ? "the person's lines never reported: " : "KWin did not run: ")
                      << lines;
        return std::nullopt;
    }
    // Parsed without exceptions: bad text comes back as a discarded value. A reported null is
    // valid JSON, so the caller gets an optional holding null, not nullopt.
    auto value = nlohmann::json::parse(*reported_, nullptr, false);
    if (value.is_discarded()) {
        ADD_FAILURE() << "the person reported no JSON: " << *reported_;
        return std::nullopt;
    }
    return value;
}

std::optional<nlohmann::json> KwinPerson::setRules(const std::filesystem::path& configFolder,
                                                   const std::vector<std::string>& rules,
                                                   const std::string& applied) {
    if (!join()) {
        ADD_FAILURE() << "the person has no session bus";
        return std::nullopt;
    }
    // Two rules give count=2, rules=1,2 and the groups [1] and [2]; no rules give count=0, an
    // empty list and no group.
    std::string text = "[General]\ncount=" + std::to_string(rules.size()) + "\nrules=";
    for (std::size_t i = 1; i <= rules.size(); ++i) text += (i > 1 ? "," : "") + std::to_string(i);
    text += "\n";
    for (std::size_t i = 0; i < rules.size(); ++i)
        text += "\n[" + std::to_string(i + 1) + "]\n" + rules[i];
    std::ofstream file(configFolder / "kwinrulesrc", std::ios::trunc);
    file << text;
    // Closed before the check, so that a write failing only at the flush is seen too, and before
    // KWin is told to read the file.
    file.close();
    if (!file) {
        ADD_FAILURE() << "cannot write KWin's window rules in " << configFolder;
        return std::nullopt;
    }
    if (!applied.empty()) {
        // The reconfigure comes after the caller's lines, so the handlers they connect are in
        // place before KWin applies the rules.
        return run(applied +
                   "\ncallDBus(\"org.kde.KWin\", \"/KWin\", \"org.kde.KWin\", \"reconfigure\");");
    }
    GError* error = nullptr;
    GVariantPtr done(g_dbus_connection_call_sync(bus_, "org.kde.KWin", "/KWin", "org.kde.KWin",
                                                 "reconfigure", nullptr, nullptr,
                                                 G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error));
    if (!done) {
        ADD_FAILURE() << "KWin did not read its settings again: "
                      << (error ? error->message : "no answer");
        if (error) g_error_free(error);
        return std::nullopt;
    }
    // Says only that KWin answered the call; a caller that needs the rules' effect has to wait for
    // it.
    return nlohmann::json(true);
}

}  // namespace tovren::hosttest
