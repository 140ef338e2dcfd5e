/*
 * Walks another process's accessibility tree through libatspi, noting a (role, name) pair per node
 * read and keeping a reference to one named button. findButton() repeats that walk until the
 * button turns up and stores it in button_; press() works only on what is stored there.
 */
#include "AccessiblePage.h"

#include <atspi/atspi.h>

#include <filesystem>

#include "ShellTestSupport.h"
#include "platform/ChildProcess.h"
#include "testkit/desktop/PrivateDesktop.h"

namespace tovren::test {
namespace {

// Holds a reference libatspi handed out.
struct Held {
    // Takes over the caller's reference without adding one; null is allowed.
    explicit Held(gpointer object) : object(object) {}
    ~Held() {
        if (object) g_object_unref(object);
    }
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    gpointer object;
};

// A failed call's null becomes an empty string, and the copy is made before the C string is freed.
std::string text(gchar* owned) {
    std::string out = owned ? owned : "";
    g_free(owned);
    return out;
}

// Every node below `node`, as (role, name); `button` gets the button named
// `buttonName` (a reference of its own).
void collect(AtspiAccessible* node, int depth, AccessiblePage::Nodes& out,
             const std::string& buttonName, AtspiAccessible** button) {
    // The application is depth 0, so nodes down to depth 40 are read; the bound ends recursion if
    // a tree loops back on itself.
    if (depth > 40) return;
    const std::string role = text(atspi_accessible_get_role_name(node, nullptr));
    const std::string name = text(atspi_accessible_get_name(node, nullptr));
    out.emplace(role, name);
    // The first match wins. Its extra reference outlives the caller's Held, and a second match
    // would leak it by overwriting.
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

}  // namespace

std::shared_ptr<ChildProcess> AccessiblePage::startBus() {
    if (!std::filesystem::exists(busLauncher)) return nullptr;
    auto launcher = testkit::PrivateDesktop::shared().launch(busLauncher, {"--launch-immediately"});
    const char* session = g_getenv("DBUS_SESSION_BUS_ADDRESS");
    // A started launcher is not enough: clients need the name on the session bus.
    if (!launcher || !session || !waitForBusName(session, "org.a11y.Bus", std::chrono::seconds(30)))
        return nullptr;
    return launcher;
}

AccessiblePage::AccessiblePage() { atspi_init(); }

AccessiblePage::~AccessiblePage() {
    // Members die after this body, so the button is let go here, before libatspi shuts down.
    button_.reset();
    atspi_exit();
}

bool AccessiblePage::findButton(pid_t pid, const std::string& name,
                                std::chrono::milliseconds limit) {
    AtspiAccessible* button = nullptr;
    const bool found = runUntil(
        [&] {
            // Each attempt starts afresh, so nodes() never mixes two readings.
            nodes_.clear();
            AtspiAccessible* desktop = atspi_get_desktop(0);
            const Held heldDesktop(desktop);
            const int apps = atspi_accessible_get_child_count(desktop, nullptr);
            for (int i = 0; i < apps; ++i) {
                AtspiAccessible* application =
                    atspi_accessible_get_child_at_index(desktop, i, nullptr);
                if (!application) continue;
                const Held held(application);
                if (atspi_accessible_get_process_id(application, nullptr) !=
                    static_cast<guint>(pid))
                    continue;
                collect(application, 0, nodes_, name, &button);
            }
            return button != nullptr;
        },
        limit);
    // On a timeout this stores null, dropping any earlier button; shared_ptr still calls the
    // deleter then, hence its check.
    button_.reset(button, [](AtspiAccessible* held) {
        if (held) g_object_unref(held);
    });
    return found;
}

bool AccessiblePage::press() {
    if (!button_) return false;
    AtspiAction* action = atspi_accessible_get_action_iface(button_.get());
    if (!action) return false;
    const Held heldAction(action);
    // Action 0 is the one performed; a count of 0 or -1 (an error) yields false.
    return atspi_action_get_n_actions(action, nullptr) >= 1 &&
           atspi_action_do_action(action, 0, nullptr);
}

}  // namespace tovren::test
