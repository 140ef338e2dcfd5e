// The page over the accessibility bus, as a screen reader or a test tool
// reads it: a copy of the application on a desktop with the bus, its page
// loaded, read from this process through AT-SPI. Its headings, buttons and
// fields are there with their names, and a button pressed that way acts.
#include <gtest/gtest.h>

#include <atspi/atspi.h>
#include <signal.h>

#include <filesystem>
#include <set>
#include <string>
#include <utility>

#include "ShellTestSupport.h"
#include "testkit/desktop/PrivateDesktop.h"

namespace tovren {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const fs::path kAccessibleBundle = TOVREN_TEST_BUNDLE;
constexpr const char* kBusLauncher = "/usr/libexec/at-spi-bus-launcher";

// Holds a reference libatspi handed out.
struct Held {
    explicit Held(gpointer object) : object(object) {}
    ~Held() {
        if (object) g_object_unref(object);
    }
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    gpointer object;
};

std::string text(gchar* owned) {
    std::string out = owned ? owned : "";
    g_free(owned);
    return out;
}

// Every node below `node`, as (role, name); `button` gets the button named
// `buttonName` (a reference of its own).
void collect(AtspiAccessible* node, int depth, std::set<std::pair<std::string, std::string>>& out,
             const std::string& buttonName, AtspiAccessible** button) {
    if (depth > 40) return;
    const std::string role = text(atspi_accessible_get_role_name(node, nullptr));
    const std::string name = text(atspi_accessible_get_name(node, nullptr));
    out.emplace(role, name);
    if (role == "push button" && name == buttonName && !*button)
        *button = ATSPI_ACCESSIBLE(g_object_ref(node));
    const int count = atspi_accessible_get_child_count(node, nullptr);
    for (int i = 0; i < count; ++i) {
        AtspiAccessible* child = atspi_accessible_get_child_at_index(node, i, nullptr);
        if (!child) continue;
        const Held held(child);
        collect(child, depth + 1, out, buttonName, button);
    }
}

TEST(PageAccessibility, ThePageIsReadAndDrivenOverTheAccessibilityBus) {
    if (!test::haveDisplay()) TOVREN_SKIP_MISSING("needs a display (run under xvfb-run)");
    if (!fs::exists(kBusLauncher)) TOVREN_SKIP_MISSING("needs at-spi2-core");
    // The desktop's accessibility bus, up before the application starts so
    // that it joins it.
    const auto launcher =
        testkit::PrivateDesktop::shared().launch(kBusLauncher, {"--launch-immediately"});
    const char* session = g_getenv("DBUS_SESSION_BUS_ADDRESS");
    ASSERT_TRUE(session);
    ASSERT_TRUE(test::waitForBusName(session, "org.a11y.Bus", 30s));

    testkit::TempFolder temp("tovren-accessible-");
    const test::TestRunPlaces places(temp.path(), "tovren-qa-accessible");
    test::Child app(kAccessibleBundle / "Contents" / "MacOS" / "Tovren",
                    {"--qa-isolated", "--qa-blocker"},
                    places.into({{"TOVREN_WEB_URL", std::nullopt}, {"TMPDIR", std::nullopt}}));
    ASSERT_TRUE(app.waitForError("[tovren] serving the web application at ", test::kStartLimit))
        << app.err();
    ASSERT_TRUE(test::waitForFileText(places.data / "Library" / "Logs" / "Tovren" / "agentd.log",
                                      " ms after launch\n", test::kStartLimit))
        << app.err();

    ASSERT_EQ(atspi_init(), 0);
    struct Exit {
        ~Exit() { atspi_exit(); }
    } exitAtEnd;
    const std::string start = "Start a 25-minute focus session";
    std::set<std::pair<std::string, std::string>> nodes;
    AtspiAccessible* button = nullptr;
    // What the application's processes offer, until the page's tree is in.
    const bool read = test::runUntil(
        [&] {
            nodes.clear();
            AtspiAccessible* desktop = atspi_get_desktop(0);
            const Held heldDesktop(desktop);
            const int apps = atspi_accessible_get_child_count(desktop, nullptr);
            for (int i = 0; i < apps; ++i) {
                AtspiAccessible* application =
                    atspi_accessible_get_child_at_index(desktop, i, nullptr);
                if (!application) continue;
                const Held held(application);
                if (atspi_accessible_get_process_id(application, nullptr) !=
                    static_cast<guint>(app.pid()))
                    continue;
                collect(application, 0, nodes, start, &button);
            }
            return button != nullptr;
        },
        test::kStartLimit);
    const Held heldButton(button);
    ASSERT_TRUE(read) << "the page's tree is not on the bus; read: "
                      << testing::PrintToString(nodes);
    for (const auto& expected :
         std::set<std::pair<std::string, std::string>>{{"heading", "Tasks (local workspace)"},
                                                       {"heading", "Blocking"},
                                                       {"entry", "New task"},
                                                       {"push button", "Add"},
                                                       {"check box", "Blocking on"},
                                                       {"push button", "End the session"}}) {
        EXPECT_TRUE(nodes.contains(expected)) << expected.first << " " << expected.second;
    }

    // A tool presses the button: the page starts its focus session.
    AtspiAction* action = atspi_accessible_get_action_iface(button);
    ASSERT_TRUE(action);
    const Held heldAction(action);
    ASSERT_GE(atspi_action_get_n_actions(action, nullptr), 1);
    EXPECT_TRUE(atspi_action_do_action(action, 0, nullptr));
    EXPECT_TRUE(test::waitForFileText(places.data / "blocker.json", "\"armed\":true", 30s))
        << "pressing the button over the bus started no session";

    app.signal(SIGTERM);
    EXPECT_EQ(app.waitForExit(test::kStartLimit), 0) << app.err();
}

}  // namespace
}  // namespace tovren
