/*
 * Presents this process on the accessibility bus as one AT-SPI application whose children are the
 * web page's accessible roots. When a load finishes or the web process ends, lookAgain() joins the
 * bus if needed and starts a chain of asynchronous calls: list the bus names, ask for the process
 * behind each connection, introspect those that descend from this process, then adopt() the roots
 * found. Each look carries a number and a weak reference, so results for a destroyed view or an
 * older look are dropped. Readers are answered from the AccessibleApplication that all views
 * share.
 */
#include "shell/PageAccessibility.h"

#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit/webkit.h>

#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "platform/AccessibilityBus.h"
#include "platform/GObjectPtr.h"
#include "platform/ProcessInfo.h"

namespace tovren {
namespace {

// The path every application's root has on the bus, this one's included.
constexpr const char* kRootPath = "/org/a11y/atspi/accessible/root";
// Where the web engine's page roots live in the page's process.
constexpr const char* kPageRoots = "/org/a11y/webkit/accessible";
constexpr std::uint32_t kRoleApplication = 75;  // ATSPI_ROLE_APPLICATION

// The part of AT-SPI's Accessible and Application interfaces an
// application's root answers.
constexpr const char* kInterfaces = R"xml(<node>
<interface name="org.a11y.atspi.Accessible">
  <property name="Name" type="s" access="read"/>
  <property name="Description" type="s" access="read"/>
  <property name="Parent" type="(so)" access="read"/>
  <property name="ChildCount" type="i" access="read"/>
  <property name="Locale" type="s" access="read"/>
  <property name="AccessibleId" type="s" access="read"/>
  <method name="GetChildAtIndex"><arg direction="in" type="i"/><arg direction="out" type="(so)"/></method>
  <method name="GetChildren"><arg direction="out" type="a(so)"/></method>
  <method name="GetIndexInParent"><arg direction="out" type="i"/></method>
  <method name="GetRelationSet"><arg direction="out" type="a(ua(so))"/></method>
  <method name="GetRole"><arg direction="out" type="u"/></method>
  <method name="GetRoleName"><arg direction="out" type="s"/></method>
  <method name="GetLocalizedRoleName"><arg direction="out" type="s"/></method>
  <method name="GetState"><arg direction="out" type="au"/></method>
  <method name="GetAttributes"><arg direction="out" type="a{ss}"/></method>
  <method name="GetApplication"><arg direction="out" type="(so)"/></method>
  <method name="GetInterfaces"><arg direction="out" type="as"/></method>
</interface>
<interface name="org.a11y.atspi.Application">
  <property name="ToolkitName" type="s" access="read"/>
  <property name="Version" type="s" access="read"/>
  <property name="AtspiVersion" type="s" access="read"/>
  <property name="Id" type="i" access="readwrite"/>
  <method name="GetLocale"><arg direction="in" type="u"/><arg direction="out" type="s"/></method>
</interface>
</node>)xml";

// The cache a reader fills itself from when it first meets an application:
// this one holds nothing worth caching (its one child lives elsewhere).
constexpr const char* kCachePath = "/org/a11y/atspi/cache";
constexpr const char* kCache = R"xml(<node>
<interface name="org.a11y.atspi.Cache">
  <method name="GetItems"><arg direction="out" type="a((so)(so)(so)iiassusau)"/></method>
</interface>
</node>)xml";

std::string messagesLocale() {
    // A null argument only queries the locale and changes nothing.
    const char* value = setlocale(LC_MESSAGES, nullptr);
    return value ? value : "C";
}

}  // namespace

// An object on the bus: its connection and its path.
struct AccessibleReference {
    // For this process and the page roots this is a unique connection name, such as ":1.42".
    std::string bus;
    std::string path;
    bool operator==(const AccessibleReference&) const = default;
};

// This process's application on the accessibility bus, made once and kept
// until the process ends, as GTK keeps its own. A web view lends it its
// page's roots while it lives. The objects are never unregistered: the GLib
// of Debian 12 (2.74) frees a registration under a property read that is
// still queued on the main loop, and the registry reads properties of an
// application at any time.
struct AccessibleApplication {
    // Null until start() has joined the bus; self() and the signal and call helpers need it set.
    GObjectPtr<GDBusConnection> bus;
    // Set at the first attempt, so a failed join is not repeated for every page load.
    bool tried = false;
    // Empty until the registry has answered Embed; the Parent property gives a null reference
    // until then.
    AccessibleReference desktop;               // the registry's root, the parent
    // Written by the registry through setProperty() and read back through property().
    std::int32_t id = 0;                       // what the registry calls it
    // adopt() replaces this list as a whole, and readers' child queries are answered from it.
    std::vector<AccessibleReference> pages;    // the page's roots, the children

    static AccessibleApplication& instance() {
        // Allocated and never deleted, so no destructor takes the connection down while the
        // process exits.
        static auto* application = new AccessibleApplication;
        return *application;
    }

    AccessibleReference self() const {
        return {g_dbus_connection_get_unique_name(bus.get()), kRootPath};
    }
};

// The state of one view. It must be owned by a shared_ptr, as the constructor of PageAccessibility
// arranges, because lookAgain() takes a weak reference from it.
struct PageAccessibility::State : std::enable_shared_from_this<State> {
    using Reference = AccessibleReference;

    // The value is floating: the "@(so)" format, the array builder and a returned property each
    // take it over, so callers do not unref it.
    static GVariant* referenceValue(const Reference& reference) {
        return g_variant_new("(so)", reference.bus.c_str(), reference.path.c_str());
    }

    static AccessibleApplication& app() { return AccessibleApplication::instance(); }

    GObjectPtr<WebKitWebView> view;
    // Zero means not connected, since GLib's handler ids are greater than zero.
    gulong loadHandler = 0;
    gulong endHandler = 0;
    // The page roots this view lent the application.
    std::vector<Reference> pages;
    unsigned look = 0;  // the current look, so that a later one wins

    ~State() {
        if (view) {
            // The handlers hold a raw pointer to this State and the view may live on, so they must
            // be disconnected before the State goes.
            if (loadHandler) g_signal_handler_disconnect(view.get(), loadHandler);
            if (endHandler) g_signal_handler_disconnect(view.get(), endHandler);
        }
        // The view's page leaves the application, which stays.
        if (app().bus && !pages.empty()) adopt({});
    }

    // Joins the bus and registers this process's application with the
    // desktop, once per process.
    static bool start() {
        AccessibleApplication& a = app();
        // Three cases: joined earlier gives true, tried and failed gives false, and only the first
        // call goes on to connect.
        if (a.bus) return true;
        if (a.tried) return false;
        a.tried = true;
        // Without the bus there is nobody to read the page (the start-up line
        // on missing desktop services says so).
        auto joined = AccessibilityBus::connect();
        // The string alternative stands for a failed join. The bus stays null and tried stays
        // true, so later looks stop here.
        if (std::holds_alternative<std::string>(joined)) return false;
        a.bus.reset(std::get<GDBusConnection*>(joined));
        // With exit-on-close set, GDBus ends the process when the connection is lost. Losing the
        // accessibility bus must not close the application.
        g_dbus_connection_set_exit_on_close(a.bus.get(), FALSE);
        GDBusNodeInfo* interfaces = g_dbus_node_info_new_for_xml(kInterfaces, nullptr);
        // One table serves both interfaces of the root, so call(), property() and setProperty()
        // tell members apart by name alone. A new interface must not reuse a member name with
        // another meaning.
        static const GDBusInterfaceVTable vtable = {call, property, setProperty, {}};
        for (GDBusInterfaceInfo** interface = interfaces->interfaces; *interface; ++interface) {
            g_dbus_connection_register_object(a.bus.get(), kRootPath, *interface, &vtable,
                                              nullptr, nullptr, nullptr);
        }
        GDBusNodeInfo* cache = g_dbus_node_info_new_for_xml(kCache, nullptr);
        // The cache interface declares a single method and no properties, so the property
        // callbacks can be null.
        static const GDBusInterfaceVTable cacheVtable = {emptyCache, nullptr, nullptr, {}};
        g_dbus_connection_register_object(a.bus.get(), kCachePath, cache->interfaces[0],
                                          &cacheVtable, nullptr, nullptr, nullptr);
        // The registrations keep what they need of the descriptions.
        g_dbus_node_info_unref(interfaces);
        g_dbus_node_info_unref(cache);
        // Sent after the objects are registered, because the registry may read them as soon as it
        // learns of this application. The call does not wait; embedded() stores the reply, and
        // start() reports success before it comes.
        g_dbus_connection_call(a.bus.get(), "org.a11y.atspi.Registry", kRootPath,
                               "org.a11y.atspi.Socket", "Embed",
                               g_variant_new("(@(so))", referenceValue(a.self())),
                               G_VARIANT_TYPE("((so))"), G_DBUS_CALL_FLAGS_NO_AUTO_START, -1,
                               nullptr, embedded, nullptr);
        return true;
    }

    static void embedded(GObject* source, GAsyncResult* result, gpointer) {
        GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
        // Owns the reply until the function returns. The "&s" and "&o" formats below only borrow
        // from it, and the assignment to desktop copies the text.
        const GVariantPtr held(reply);
        // Without a registry answer the desktop reference stays empty and the application simply
        // has no known parent.
        if (!reply) return;
        const char* bus = nullptr;
        const char* path = nullptr;
        g_variant_get(reply, "((&s&o))", &bus, &path);
        app().desktop = {bus, path};
    }

    // Looks for the page's roots in the processes this one started.
    void lookAgain() {
        if (!start()) return;
        // Raising the number makes every earlier look stale. If look 3 begins while look 2 still
        // waits for answers, listed() or done() sees 2 against 3 and drops the older result.
        const unsigned current = ++look;
        // The question must not keep the State alive, so that destroying the view takes effect at
        // once. The pair built from it below has to be exactly a Look, because listed() casts the
        // pointer back to that type and frees it.
        std::weak_ptr<State> weak = weak_from_this();
        g_dbus_connection_call(app().bus.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
                               "org.freedesktop.DBus", "ListNames", nullptr, G_VARIANT_TYPE("(as)"),
                               G_DBUS_CALL_FLAGS_NONE, -1, nullptr, listed,
                               new std::pair(std::move(weak), current));
    }

    using Look = std::pair<std::weak_ptr<State>, unsigned>;

    // What one look has found so far, and how many answers it still waits for.
    struct Found {
        // Shared by all candidates of one look; the last answer releases it.
        std::weak_ptr<State> state;
        unsigned look = 0;
        // Each outstanding question counts one, and the listing itself counts one as well. done()
        // takes one away per answer.
        int waiting = 0;
        // Filled in the order the answers arrive, which need not be the order of the listing.
        std::vector<Reference> pages;
    };

    using Candidate = std::pair<std::shared_ptr<Found>, std::string>;

    static void listed(GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Look> look(static_cast<Look*>(data));
        GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
        const GVariantPtr held(reply);
        const auto state = look->first.lock();
        // Nothing has been adopted yet at this point, so a failed listing leaves the current
        // children as they are.
        if (!state || !reply || look->second != state->look) return;
        auto found = std::make_shared<Found>();
        found->state = look->first;
        found->look = look->second;
        GVariantIter* names = nullptr;
        g_variant_get(reply, "(as)", &names);
        const char* name = nullptr;
        // Needed to leave this process's own connection out of the search.
        const std::string own = g_dbus_connection_get_unique_name(app().bus.get());
        std::vector<std::string> unique;
        while (g_variant_iter_next(names, "&s", &name)) {
            // Only unique names, which begin with a colon, are kept: a well-known name is an alias
            // of a connection that is listed anyway and would be asked twice. Of ":1.5" and
            // "org.a11y.atspi.Registry" only the first goes on. The name is copied because it
            // points into the reply.
            if (name[0] == ':' && own != name) unique.emplace_back(name);
        }
        g_variant_iter_free(names);
        // The listing holds the look open until every question is asked.
        found->waiting = 1;
        for (const std::string& connection : unique) {
            // Counted before the question goes out. With three connections the count reaches 4,
            // and the call of done() after the loop brings it to 3, one for each pending answer.
            ++found->waiting;
            g_dbus_connection_call(
                app().bus.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
                "org.freedesktop.DBus", "GetConnectionUnixProcessID",
                g_variant_new("(s)", connection.c_str()), G_VARIANT_TYPE("(u)"),
                G_DBUS_CALL_FLAGS_NONE, -1, nullptr, identified, new Candidate(found, connection));
        }
        // Gives up the listing's own count. If there was no other connection, the count reaches
        // zero here and the look adopts an empty list.
        done(found);
    }

    // A connection of a process this one started (the page's, directly or
    // through the sandbox's bus proxy) is asked for the page roots it serves.
    static void identified(GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Candidate> candidate(static_cast<Candidate*>(data));
        GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
        const GVariantPtr held(reply);
        // Stays 0 when the call fails, for instance because the connection closed in the meantime.
        // Such a candidate is skipped but still counted as answered.
        guint32 pid = 0;
        if (reply) g_variant_get(reply, "(u)", &pid);
        if (pid && ProcessInfo::descendsFrom(static_cast<pid_t>(pid), ::getpid())) {
            // The follow-up question is counted before done() settles this one; otherwise the
            // count could reach zero and the look would finish without these roots.
            ++candidate->first->waiting;
            // The limit of 5000 ms bounds how long a silent process can hold the look open, since
            // a timeout also arrives in introspected(). The candidate is copied because the one
            // held here is freed on return.
            g_dbus_connection_call(G_DBUS_CONNECTION(source), candidate->second.c_str(), kPageRoots,
                                   "org.freedesktop.DBus.Introspectable", "Introspect", nullptr,
                                   G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, 5000,
                                   nullptr, introspected, new Candidate(*candidate));
        }
        done(candidate->first);
    }

    static void introspected(GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Candidate> candidate(static_cast<Candidate*>(data));
        GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
        const GVariantPtr held(reply);
        // A connection without page roots, an error and a timeout all add nothing, yet done()
        // below must still run or the look would never finish.
        if (reply) {
            const char* xml = nullptr;
            g_variant_get(reply, "(&s)", &xml);
            if (GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(xml, nullptr)) {
                // The introspection data lists child nodes by relative name, so the full path is
                // put together here: a child "7" becomes "/org/a11y/webkit/accessible/7". A node
                // without a name is skipped.
                for (GDBusNodeInfo** child = node->nodes; child && *child; ++child) {
                    if ((*child)->path && *(*child)->path) {
                        candidate->first->pages.push_back(
                            {candidate->second, std::string(kPageRoots) + "/" + (*child)->path});
                    }
                }
                g_dbus_node_info_unref(node);
            }
        }
        done(candidate->first);
    }

    // One answer of a look came; once all have, its roots are the children.
    static void done(const std::shared_ptr<Found>& found) {
        // The count can only reach zero after the listing has given up its own share, so the list
        // is complete from here on.
        if (--found->waiting > 0) return;
        const auto state = found->state.lock();
        // Tested again because a newer look may have begun while the answers came in.
        if (!state || found->look != state->look) return;
        state->adopt(std::move(found->pages));
    }

    // Replaces the application's children with this view's roots and tells readers about it: first
    // every old child is withdrawn, then the list is exchanged, then every new child is announced.
    // An empty list only withdraws, which is how the destructor uses it.
    void adopt(std::vector<Reference> found) {
        // An unchanged result sends no signals. The comparison respects order, so the same roots
        // in another order count as a change.
        if (found == pages) return;
        AccessibleApplication& a = app();
        // The index is 0 each time because every removal moves the next child to the front. Going
        // from A, B to C, D sends remove 0 A, remove 0 B, add 0 C, add 1 D.
        for (std::size_t i = 0; i < a.pages.size(); ++i) childrenChanged("remove", 0, a.pages[i]);
        // The view keeps its own copy so that its destructor knows whether it has roots to
        // withdraw.
        pages = std::move(found);
        a.pages = pages;
        for (std::size_t i = 0; i < a.pages.size(); ++i) {
            // The page's root takes this application as its parent, and
            // with it as the application of its objects.
            g_dbus_connection_call(
                a.bus.get(), a.pages[i].bus.c_str(), a.pages[i].path.c_str(),
                "org.a11y.atspi.Socket", "Embedded", g_variant_new("(s)", kRootPath), nullptr,
                G_DBUS_CALL_FLAGS_NO_AUTO_START, 5000, nullptr, nullptr, nullptr);
            childrenChanged("add", static_cast<int>(i), a.pages[i]);
        }
    }

    // Emits the signal without a destination, so it goes to whoever listens on the bus. The empty
    // array at the end is the properties field the signature requires.
    static void childrenChanged(const char* what, int index, const Reference& child) {
        g_dbus_connection_emit_signal(
            app().bus.get(), nullptr, kRootPath, "org.a11y.atspi.Event.Object", "ChildrenChanged",
            g_variant_new("(siiv@a{sv})", what, index, 0, referenceValue(child),
                          g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0)),
            nullptr);
    }

    // Answers the methods of the root object. Each branch must complete the invocation exactly
    // once, since the caller waits for the reply and GDBus releases the invocation with it.
    static void call(GDBusConnection*, const char*, const char*, const char*, const char* method,
                     GVariant* parameters, GDBusMethodInvocation* invocation, gpointer) {
        const AccessibleApplication* state = &app();
        const std::string name = method;
        if (name == "GetChildAtIndex") {
            gint32 index = -1;
            g_variant_get(parameters, "(i)", &index);
            // An index out of range, such as -1 or 2 with two pages, gets AT-SPI's null path
            // instead of an error.
            const Reference child = index >= 0 && index < static_cast<int>(state->pages.size())
                                        ? state->pages[index]
                                        : Reference{state->self().bus, "/org/a11y/atspi/null"};
            g_dbus_method_invocation_return_value(invocation,
                                                  g_variant_new("(@(so))", referenceValue(child)));
        } else if (name == "GetChildren") {
            GVariantBuilder children;
            g_variant_builder_init(&children, G_VARIANT_TYPE("a(so)"));
            for (const Reference& page : state->pages)
                g_variant_builder_add_value(&children, referenceValue(page));
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(a(so))", &children));
        } else if (name == "GetIndexInParent") {
            // The position among the registry's children is not tracked here, so the answer is -1.
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(i)", -1));
        } else if (name == "GetRelationSet") {
            g_dbus_method_invocation_return_value(
                invocation,
                g_variant_new("(@a(ua(so)))",
                              g_variant_new_array(G_VARIANT_TYPE("(ua(so))"), nullptr, 0)));
        } else if (name == "GetRole") {
            g_dbus_method_invocation_return_value(invocation,
                                                  g_variant_new("(u)", kRoleApplication));
        } else if (name == "GetRoleName" || name == "GetLocalizedRoleName") {
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(s)", "application"));
        } else if (name == "GetState") {
            GVariantBuilder states;
            g_variant_builder_init(&states, G_VARIANT_TYPE("au"));
            // AT-SPI sends its state set as two 32-bit words; both zero means that no state is
            // set.
            g_variant_builder_add(&states, "u", 0u);
            g_variant_builder_add(&states, "u", 0u);
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(au)", &states));
        } else if (name == "GetAttributes") {
            g_dbus_method_invocation_return_value(
                invocation,
                g_variant_new("(@a{ss})", g_variant_new_array(G_VARIANT_TYPE("{ss}"), nullptr, 0)));
        } else if (name == "GetApplication") {
            g_dbus_method_invocation_return_value(
                invocation, g_variant_new("(@(so))", referenceValue(state->self())));
        } else if (name == "GetInterfaces") {
            // The array has no null at its end, so the length given to g_variant_new_strv must
            // match the number of names.
            const char* names[] = {"org.a11y.atspi.Accessible", "org.a11y.atspi.Application"};
            g_dbus_method_invocation_return_value(
                invocation, g_variant_new("(@as)", g_variant_new_strv(names, 2)));
        } else if (name == "GetLocale") {
            // The requested category is not read; the answer is the locale of messages whatever
            // the caller asked for.
            g_dbus_method_invocation_return_value(invocation,
                                                  g_variant_new("(s)", messagesLocale().c_str()));
        } else {
            g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR,
                                                  G_DBUS_ERROR_UNKNOWN_METHOD, "%s", method);
        }
    }

    static void emptyCache(GDBusConnection*, const char*, const char*, const char*, const char*,
                           GVariant*, GDBusMethodInvocation* invocation, gpointer) {
        // An empty array has no element to take its type from, so the full item type is spelled
        // out and must match the signature in kCache.
        g_dbus_method_invocation_return_value(
            invocation, g_variant_new("(@a((so)(so)(so)iiassusau))",
                                      g_variant_new_array(G_VARIANT_TYPE("((so)(so)(so)iiassusau)"),
                                                          nullptr, 0)));
    }

    // Serves property reads of both interfaces. GDBus takes over the returned value; a null return
    // must come with the error set, as at the end.
    static GVariant* property(GDBusConnection*, const char*, const char*, const char*,
                              const char* name, GError** error, gpointer) {
        const AccessibleApplication* state = &app();
        const std::string property = name;
        if (property == "Name") return g_variant_new_string("Tovren");
        if (property == "Description" || property == "AccessibleId")
            return g_variant_new_string("");
        if (property == "Locale") return g_variant_new_string(messagesLocale().c_str());
        if (property == "Parent") {
            // Before the registry has answered Embed there is no parent to name, so a null
            // reference on this connection is given.
            const Reference parent = state->desktop.bus.empty()
                                         ? Reference{state->self().bus, "/org/a11y/atspi/null"}
                                         : state->desktop;
            return referenceValue(parent);
        }
        if (property == "ChildCount")
            return g_variant_new_int32(static_cast<gint32>(state->pages.size()));
        if (property == "ToolkitName") return g_variant_new_string("WebKitGTK");
        if (property == "Version") {
            const std::string version = std::to_string(webkit_get_major_version()) + "." +
                                        std::to_string(webkit_get_minor_version()) + "." +
                                        std::to_string(webkit_get_micro_version());
            // The text is copied into the value, so the local string may go.
            return g_variant_new_string(version.c_str());
        }
        if (property == "AtspiVersion") return g_variant_new_string("2.1");
        if (property == "Id") return g_variant_new_int32(state->id);
        g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "%s", name);
        return nullptr;
    }

    // Only Id is declared writable in kInterfaces; the registry uses it to number the application.
    static gboolean setProperty(GDBusConnection*, const char*, const char*, const char*,
                                const char* name, GVariant* value, GError** error, gpointer) {
        if (g_strcmp0(name, "Id") != 0) {
            g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_PROPERTY_READ_ONLY, "%s", name);
            return FALSE;
        }
        // The interface description declares Id as "i" and GDBus checks a written value against
        // it, so reading an int32 is valid here.
        app().id = g_variant_get_int32(value);
        return TRUE;
    }

    static void loadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
        // Earlier load events are ignored. The raw pointer is valid because the destructor of
        // State disconnects this handler.
        if (event == WEBKIT_LOAD_FINISHED) static_cast<State*>(data)->lookAgain();
    }

    static void processEnded(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer data) {
        // The roots of the ended process are no longer served, so a new look finds them missing
        // and adopt() withdraws them.
        static_cast<State*>(data)->lookAgain();
    }
};

bool PageAccessibility::needed() {
    // Asks the GTK library loaded at run time, not the headers: 4.13 gives true, 4.14 gives false.
    return gtk_get_major_version() == 4 && gtk_get_minor_version() < 14;
}

PageAccessibility::PageAccessibility(WebKitWebView* view) : state_(std::make_shared<State>()) {
    state_->view = retained(view);
    // Nothing is searched for yet; the first look starts when a load finishes or the web process
    // ends.
    state_->loadHandler =
        g_signal_connect(view, "load-changed", G_CALLBACK(State::loadChanged), state_.get());
    state_->endHandler = g_signal_connect(view, "web-process-terminated",
                                          G_CALLBACK(State::processEnded), state_.get());
}

// Pending bus calls hold only weak references, so releasing the state here lets its destructor
// disconnect the handlers and withdraw the view's roots.
PageAccessibility::~PageAccessibility() = default;

}  // namespace tovren
