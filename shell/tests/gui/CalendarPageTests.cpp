// The calendar end to end: the stand-in page plans a timebox through
// "tovrenCalendar" and it lands in the desktop calendar store, where another
// client of Evolution Data Server sees it. The bus is private and starts
// only EDS, in a home of the test's own.
#include <gtest/gtest.h>

#include <gtk/gtk.h>
#include <libecal/libecal.h>
#include <nlohmann/json.hpp>

#include <functional>
#include <list>

#include "ShellLaunch.h"
#include "ShellTestSupport.h"
#include "server/StaticServer.h"
#include "shell/AppDelegate.h"
#include "shell/PageWebView.h"
#include "platform/GObjectPtr.h"
#include "support/Json.h"
#include "testkit/PrivateBus.h"

namespace tovren {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Calls `use` with a client of each calendar titled `title`, as another EDS
// client connects to it, until it answers true.
void withCalendarsTitled(const std::string& title, const std::function<bool(ECalClient*)>& use) {
    GObjectPtr<ESourceRegistry> registry(e_source_registry_new_sync(nullptr, nullptr));
    if (!registry) return;
    GList* sources = e_source_registry_list_sources(registry.get(), E_SOURCE_EXTENSION_CALENDAR);
    bool done = false;
    for (GList* l = sources; l && !done; l = l->next) {
        auto* source = static_cast<ESource*>(l->data);
        const char* name = e_source_get_display_name(source);
        if (!name || title != name) continue;
        EClient* client = e_cal_client_connect_sync(source, E_CAL_CLIENT_SOURCE_TYPE_EVENTS,
                                                    static_cast<guint32>(-1), nullptr, nullptr);
        if (!client) continue;
        done = use(E_CAL_CLIENT(client));
        g_object_unref(client);
    }
    g_list_free_full(sources, g_object_unref);
}

// The summaries of the events in the calendar titled `title`, as another
// EDS client reads them.
std::vector<std::string> eventsIn(const std::string& title) {
    std::vector<std::string> summaries;
    withCalendarsTitled(title, [&](ECalClient* client) {
        GSList* objects = nullptr;
        if (e_cal_client_get_object_list_sync(client, "#t", &objects, nullptr, nullptr)) {
            for (GSList* o = objects; o; o = o->next) {
                auto* component = static_cast<ICalComponent*>(o->data);
                if (const char* summary = i_cal_component_get_summary(component))
                    summaries.emplace_back(summary);
            }
            g_slist_free_full(objects, g_object_unref);
        }
        return false;
    });
    return summaries;
}

// Renames the one event of the calendar titled `title`, as another client.
bool renameEvent(const std::string& title, const std::string& summary) {
    bool renamed = false;
    withCalendarsTitled(title, [&](ECalClient* client) {
        GSList* objects = nullptr;
        if (e_cal_client_get_object_list_sync(client, "#t", &objects, nullptr, nullptr) &&
            objects) {
            auto* component = static_cast<ICalComponent*>(objects->data);
            i_cal_component_set_summary(component, summary.c_str());
            renamed = e_cal_client_modify_object_sync(client, component, E_CAL_OBJ_MOD_ALL,
                                                      E_CAL_OPERATION_FLAG_NONE, nullptr, nullptr);
        }
        g_slist_free_full(objects, g_object_unref);
        return renamed;
    });
    return renamed;
}

TEST(CalendarPage, TheStandInPageMirrorsATimeboxIntoTheDesktopCalendar) {
    if (!test::haveDisplay()) TOVREN_SKIP_MISSING("needs a display (run under xvfb-run)");
    if (!fs::exists("/usr/libexec/evolution-source-registry") || !testkit::PrivateBus::available())
        TOVREN_SKIP_MISSING("evolution-data-server or dbus-daemon is not installed");

    testkit::TempFolder temp("tovren-calendar-page-");
    std::list<testkit::ScopedVariable> variables;
    for (const char* folder : {"home", "config", "share", "cache", "runtime", "state", "data"})
        fs::create_directories(temp.path() / folder);
    fs::permissions(temp.path() / "runtime", fs::perms::owner_all);
    // EDS, started by the bus, takes these from it: set before the bus.
    for (const auto& [name, folder] :
         std::vector<std::pair<const char*, const char*>>{{"HOME", "home"},
                                                          {"XDG_CONFIG_HOME", "config"},
                                                          {"XDG_DATA_HOME", "share"},
                                                          {"XDG_CACHE_HOME", "cache"},
                                                          {"XDG_RUNTIME_DIR", "runtime"},
                                                          {"XDG_STATE_HOME", "state"}})
        variables.emplace_back(name, (temp.path() / folder).string());
    variables.emplace_back("GSETTINGS_BACKEND", "memory");
    variables.emplace_back("GTK_A11Y", "none");
    // A bus that starts the calendar store and nothing else: a desktop
    // portal or an accessibility bus activated on a private bus keeps the
    // web view's processes waiting for answers that never come.
    testkit::PrivateBus bus({"org.gnome.evolution.dataserver.Sources5",
                             "org.gnome.evolution.dataserver.Calendar8",
                             "org.gnome.evolution.dataserver.AddressBook10",
                             "org.gnome.evolution.dataserver.UserPrompter0"});
    variables.emplace_back("DBUS_SESSION_BUS_ADDRESS", bus.address());

    gtk_init();
    AppSettings settings;
    settings.port = testkit::freePort();
    settings.dataDir = temp.path() / "data";
    settings.agentPort = testkit::freePort();
    const std::string appURL = test::appURLOf(settings);
    const std::string secret = StaticServer::makePageSecret();
    auto server = test::startShellServer(settings, secret);
    ASSERT_TRUE(server);

    // An isolated calendar test: the bridge writes into "Tovren QA data".
    settings.flags.isolated = true;
    settings.flags.calendar = true;
    auto delegate =
        std::make_unique<AppDelegate>(test::shellLaunchContext(settings, secret, server.get()));
    GtkApplication* application =
        test::registerApplication(*delegate, "com.quelvarion.TovrenWeb.CalendarTests");
    delegate->applicationDidFinishLaunching();
    PageWebView& view = *delegate->webView();
    ASSERT_TRUE(test::waitForStandIn(view, appURL));

    const Json handlers = test::runInPageJson(view, "return tovrenStandIn.handlers();");
    ASSERT_NE(std::find(handlers.begin(), handlers.end(), "tovrenCalendar"), handlers.end())
        << handlers.dump();

    // What a person does on the page: plan a timebox for tomorrow morning.
    const Json answer = test::runInPageJson(
        view,
        "const start = new Date(Date.now() + 86400000);"
        "return await tovrenStandIn.mirrorTimebox('Write the calendar test', start,"
        " start.getTime() + 45 * 60000);");
    ASSERT_TRUE(answer.is_object()) << answer.dump();
    EXPECT_EQ(answer.value("ok", false), true) << answer.dump();

    // Another client of the store sees it in the application's calendar.
    std::vector<std::string> seen;
    EXPECT_TRUE(test::runUntil(
        [&] {
            seen = eventsIn("Tovren QA data");
            return !seen.empty();
        },
        20s));
    EXPECT_EQ(seen, std::vector<std::string>{"Write the calendar test"});

    // A person renames it in their calendar application: the page is poked
    // and reads the change through the bridge.
    const Json pokesBefore = test::runInPageJson(
        view, "return tovrenStandIn.events.filter(e => e.hook === '__tovrenCalendarPoke').length;");
    ASSERT_TRUE(renameEvent("Tovren QA data", "Renamed in my calendar"));
    EXPECT_TRUE(test::runUntil(
        [&] {
            return test::runInPageJson(view,
                                       "return tovrenStandIn.events.filter(e => e.hook === "
                                       "'__tovrenCalendarPoke').length;") > pokesBefore;
        },
        20s));
    // The change is read when the burst of store changes has settled (our
    // own write pokes too): ask until it shows.
    Json titles;
    EXPECT_TRUE(test::runUntil(
        [&] {
            titles = test::runInPageJson(
                view,
                "const c = await tovrenStandIn.calendar('changes', { after: 0 });"
                "return c.map(function (x) { return x.title; });");
            return titles == Json::array({"Renamed in my calendar"});
        },
        20s))
        << titles.dump();

    delegate.reset();
    g_object_unref(application);
    server.reset();
}

}  // namespace
}  // namespace tovren
