// The calendar end to end: the stand-in page plans a timebox through
// "tovrenCalendar" and it lands in the desktop calendar store, where another
// client of Evolution Data Server sees it. The bus is private and starts
// only EDS, in a home of the test's own.
#include <gtest/gtest.h>

#include <gtk/gtk.h>
#include <libecal/libecal.h>

#include <list>

#include "ShellTestSupport.h"
#include "app/server/ServerSettings.h"
#include "app/server/StaticServer.h"
#include "app/shell/AppDelegate.h"
#include "app/shell/PageWebView.h"
#include "app/shell/WaitingPage.h"
#include "platform/GObjectPtr.h"
#include "support/Crypto.h"
#include "support/Json.h"
#include "testkit/PrivateBus.h"

namespace tovren {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const fs::path kBundle = TOVREN_TEST_BUNDLE;

// The summaries of the events in the calendar titled `title`, as another
// EDS client reads them.
std::vector<std::string> eventsIn(const std::string& title) {
    std::vector<std::string> summaries;
    GObjectPtr<ESourceRegistry> registry(e_source_registry_new_sync(nullptr, nullptr));
    if (!registry) return summaries;
    GList* sources = e_source_registry_list_sources(registry.get(), E_SOURCE_EXTENSION_CALENDAR);
    for (GList* l = sources; l; l = l->next) {
        auto* source = static_cast<ESource*>(l->data);
        const char* name = e_source_get_display_name(source);
        if (!name || title != name) continue;
        EClient* client = e_cal_client_connect_sync(source, E_CAL_CLIENT_SOURCE_TYPE_EVENTS,
                                                    static_cast<guint32>(-1), nullptr, nullptr);
        if (!client) continue;
        GSList* objects = nullptr;
        if (e_cal_client_get_object_list_sync(E_CAL_CLIENT(client), "#t", &objects, nullptr,
                                              nullptr)) {
            for (GSList* o = objects; o; o = o->next) {
                auto* component = static_cast<ICalComponent*>(o->data);
                if (const char* summary = i_cal_component_get_summary(component))
                    summaries.emplace_back(summary);
            }
            g_slist_free_full(objects, g_object_unref);
        }
        g_object_unref(client);
    }
    g_list_free_full(sources, g_object_unref);
    return summaries;
}

// Renames the one event of the calendar titled `title`, as another client.
bool renameEvent(const std::string& title, const std::string& summary) {
    bool renamed = false;
    GObjectPtr<ESourceRegistry> registry(e_source_registry_new_sync(nullptr, nullptr));
    if (!registry) return false;
    GList* sources = e_source_registry_list_sources(registry.get(), E_SOURCE_EXTENSION_CALENDAR);
    for (GList* l = sources; l && !renamed; l = l->next) {
        auto* source = static_cast<ESource*>(l->data);
        const char* name = e_source_get_display_name(source);
        if (!name || title != name) continue;
        EClient* client = e_cal_client_connect_sync(source, E_CAL_CLIENT_SOURCE_TYPE_EVENTS,
                                                    static_cast<guint32>(-1), nullptr, nullptr);
        if (!client) continue;
        GSList* objects = nullptr;
        if (e_cal_client_get_object_list_sync(E_CAL_CLIENT(client), "#t", &objects, nullptr,
                                              nullptr) &&
            objects) {
            auto* component = static_cast<ICalComponent*>(objects->data);
            i_cal_component_set_summary(component, summary.c_str());
            renamed =
                e_cal_client_modify_object_sync(E_CAL_CLIENT(client), component, E_CAL_OBJ_MOD_ALL,
                                                E_CAL_OPERATION_FLAG_NONE, nullptr, nullptr);
        }
        g_slist_free_full(objects, g_object_unref);
        g_object_unref(client);
    }
    g_list_free_full(sources, g_object_unref);
    return renamed;
}

TEST(CalendarPage, TheStandInPageMirrorsATimeboxIntoTheDesktopCalendar) {
    if (!test::haveDisplay()) GTEST_SKIP() << "needs a display (run under xvfb-run)";
    if (!fs::exists("/usr/libexec/evolution-source-registry") || !testkit::PrivateBus::available())
        GTEST_SKIP() << "evolution-data-server or dbus-daemon is not installed";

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
    const unsigned short port = testkit::freePort();
    ServerSettings serverSettings;
    serverSettings.app.port = port;
    serverSettings.app.dataDir = temp.path() / "data";
    serverSettings.app.agentPort = testkit::freePort();
    const std::string appURL = "http://127.0.0.1:" + std::to_string(port);
    const std::string secret = StaticServer::makePageSecret();
    auto server = StaticServer::make(kBundle / "Contents" / "Resources" / "dist", secret,
                                     std::string(64, 'b'), makeUuid(), serverSettings);
    ASSERT_TRUE(server);
    ASSERT_EQ(server->start(), ServerOwnership::own);

    LaunchContext context;
    context.appURL = appURL;
    context.offlineHtml = WaitingPage::html(appURL);
    context.ownership = ServerOwnership::own;
    context.pageSecret = secret;
    context.sidecarToken = std::string(64, 'b');
    context.settings = serverSettings.app;
    // An isolated calendar test: the bridge writes into "Tovren QA data".
    context.settings.flags.isolated = true;
    context.settings.flags.calendar = true;
    context.extensionsFolder = kBundle / "Contents" / "PlugIns" / "WebProcess";
    context.embeddedServer = server.get();
    context.openExternally = [](const std::string&) {};
    auto delegate = std::make_unique<AppDelegate>(std::move(context));
    GtkApplication* application =
        gtk_application_new("com.quelvarion.TovrenWeb.CalendarTests", G_APPLICATION_NON_UNIQUE);
    delegate->install(application);
    g_application_register(G_APPLICATION(application), nullptr, nullptr);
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
