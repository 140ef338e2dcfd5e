/*
 * Reads the address and window bounds of a browser's front tab over the accessibility bus. A read
 * first finds the application by process id, then its front frame, then the address bar inside it,
 * and keeps frame and bar so that later reads for the same process can skip the search. A kept
 * pair that no longer answers is looked up once more. The first read creates a main context and
 * makes it the thread's default, so reads and destruction must happen on one thread.
 */
#include "app/blocker-host/AtspiBrowserLookup.h"

#include <atspi/atspi.h>

#include <cstring>
#include <string>

#include "platform/GObjectPtr.h"
#include "support/Log.h"

namespace tovren {

namespace {

// Each call waits at most this long for the browser.
constexpr int callTimeoutMs = 900;
// The address bar sits a few levels below the frame; page content is never
// searched.
constexpr int maxDepth = 14;
// Counted over one whole search of a frame, not per level, so a wide tree cannot make it endless.
constexpr int maxNodes = 4000;

// An object that gives no state set counts as lacking the state.
bool hasState(AtspiAccessible* object, AtspiStateType state) {
    GObjectPtr<AtspiStateSet> states(atspi_accessible_get_state_set(object));
    return states && atspi_state_set_contains(states.get(), state);
}

std::string nameOf(AtspiAccessible* object) {
    GCharPtr name(atspi_accessible_get_name(object, nullptr));
    return name ? name.get() : "";
}

bool isAddressBar(AtspiAccessible* object, AtspiRole role) {
    if (role != ATSPI_ROLE_ENTRY && role != ATSPI_ROLE_COMBO_BOX) return false;
    const std::string name = nameOf(object);
    // These names match only a browser with an English interface; otherwise the "id" attribute
    // below decides, which does not depend on the language.
    if (name == "Address and search bar" || name == "Search or enter address") return true;
    GHashTable* attributes = atspi_accessible_get_attributes(object, nullptr);
    if (!attributes) return false;
    const auto* id = static_cast<const char*>(g_hash_table_lookup(attributes, "id"));
    // `id` points into the table, so the comparison must come before the table is released.
    const bool urlbar = id && std::strcmp(id, "urlbar-input") == 0;
    g_hash_table_unref(attributes);
    return urlbar;
}

// Searches depth first and returns a new reference that the caller must release, or nullptr.
// `visited` is shared by all branches: the 4000th node is still examined, the 4001st is refused.
// The frame has depth 0, so nodes down to depth 14 are looked at.
AtspiAccessible* findAddressBar(AtspiAccessible* node, int depth, int& visited) {
    if (depth > maxDepth || ++visited > maxNodes) return nullptr;
    const AtspiRole role = atspi_accessible_get_role(node, nullptr);
    // Stops before asking for children, which keeps the search out of the page.
    if (role == ATSPI_ROLE_DOCUMENT_WEB || role == ATSPI_ROLE_DOCUMENT_FRAME) return nullptr;
    // The extra reference is needed because the caller's loop releases its own hold on the child
    // when it returns.
    if (isAddressBar(node, role)) return static_cast<AtspiAccessible*>(g_object_ref(node));
    const int count = atspi_accessible_get_child_count(node, nullptr);
    for (int i = 0; i < count; ++i) {
        GObjectPtr<AtspiAccessible> child(atspi_accessible_get_child_at_index(node, i, nullptr));
        if (!child) continue;
        if (AtspiAccessible* found = findAddressBar(child.get(), depth + 1, visited)) return found;
    }
    return nullptr;
}

}  // namespace

// `frame`, `bar` and `pid` are set and cleared together; pid 0 means nothing is kept.
struct AtspiBrowserLookup::Impl {
    GMainContext* context = nullptr;
    bool ready = false;
    std::int32_t pid = 0;
    GObjectPtr<AtspiAccessible> frame;
    GObjectPtr<AtspiAccessible> bar;

    // Runs once: read() calls it only while `context` is null. When the bus cannot be reached,
    // `ready` stays false and later reads give nullopt without another attempt.
    void start() {
        context = g_main_context_new();
        g_main_context_push_thread_default(context);
        if (atspi_init() < 0) {
            logLine("blocker: the accessibility bus cannot be reached; browser tabs are not read");
            return;
        }
        // The accessibility connection is served here, on this thread, never
        // on the application's main loop.
        atspi_set_main_context(context);
        atspi_set_timeout(callTimeoutMs, callTimeoutMs);
        ready = true;
    }

    void forget() {
        frame.reset();
        bar.reset();
        pid = 0;
    }

    // The application's front frame: the active one, else the first shown.
    GObjectPtr<AtspiAccessible> frontFrame(AtspiAccessible* app) {
        GObjectPtr<AtspiAccessible> shown;
        const int count = atspi_accessible_get_child_count(app, nullptr);
        for (int i = 0; i < count; ++i) {
            GObjectPtr<AtspiAccessible> child(atspi_accessible_get_child_at_index(app, i, nullptr));
            if (!child || atspi_accessible_get_role(child.get(), nullptr) != ATSPI_ROLE_FRAME) {
                continue;
            }
            // An active frame wins at once, even when an earlier one was already noted as shown.
            if (hasState(child.get(), ATSPI_STATE_ACTIVE)) return child;
            // Only the first shown frame is noted, and the loop goes on in case an active one
            // follows.
            if (!shown && hasState(child.get(), ATSPI_STATE_SHOWING) &&
                !hasState(child.get(), ATSPI_STATE_ICONIFIED)) {
                shown = std::move(child);
            }
        }
        return shown;
    }

    GObjectPtr<AtspiAccessible> application(std::int32_t wanted) {
        GObjectPtr<AtspiAccessible> desktop(atspi_get_desktop(0));
        if (!desktop) return nullptr;
        // Without this a cached list of applications could hide a browser started since the last
        // search.
        atspi_accessible_clear_cache(desktop.get());
        const int count = atspi_accessible_get_child_count(desktop.get(), nullptr);
        for (int i = 0; i < count; ++i) {
            GObjectPtr<AtspiAccessible> app(
                atspi_accessible_get_child_at_index(desktop.get(), i, nullptr));
            if (!app) continue;
            GError* error = nullptr;
            const guint appPid = atspi_accessible_get_process_id(app.get(), &error);
            // An application that fails to tell its process id is passed over, so it does not end
            // the search for the others.
            if (error) {
                g_error_free(error);
                continue;
            }
            if (static_cast<std::int32_t>(appPid) == wanted) return app;
        }
        return nullptr;
    }

    // Forgets the old pair first and stores the new one only after every step succeeded, so a
    // failed search leaves nothing half kept.
    bool lookUp(std::int32_t wanted) {
        forget();
        GObjectPtr<AtspiAccessible> app = application(wanted);
        if (!app) return false;
        // Turns caching off for this application, so later questions about states and children go
        // to the browser itself.
        atspi_accessible_set_cache_mask(app.get(), ATSPI_CACHE_NONE);
        GObjectPtr<AtspiAccessible> front = frontFrame(app.get());
        if (!front) return false;
        int visited = 0;
        GObjectPtr<AtspiAccessible> found(findAddressBar(front.get(), 0, visited));
        if (!found) return false;
        pid = wanted;
        frame = std::move(front);
        bar = std::move(found);
        return true;
    }

    // The kept frame is still the application's front one.
    bool keptFrameIsFront() {
        if (!frame) return false;
        if (hasState(frame.get(), ATSPI_STATE_DEFUNCT)) return false;
        // A frame that is shown without being active also passes, so the pair stays in use while
        // another application has the focus.
        return hasState(frame.get(), ATSPI_STATE_ACTIVE) ||
               (hasState(frame.get(), ATSPI_STATE_SHOWING) &&
                !hasState(frame.get(), ATSPI_STATE_ICONIFIED));
    }

    // Needs both `frame` and `bar`, so it may run only after keptFrameIsFront or lookUp returned
    // true. A missing interface or a failed call gives nullopt, which read() takes as the sign to
    // search again.
    std::optional<BrowserTab> readKept() {
        GObjectPtr<AtspiText> text(atspi_accessible_get_text_iface(bar.get()));
        GObjectPtr<AtspiComponent> component(atspi_accessible_get_component_iface(frame.get()));
        if (!text || !component) return std::nullopt;
        GError* error = nullptr;
        // From 0 to -1 means the whole text.
        GCharPtr url(atspi_text_get_text(text.get(), 0, -1, &error));
        if (error) {
            g_error_free(error);
            return std::nullopt;
        }
        AtspiRect* rect =
            atspi_component_get_extents(component.get(), ATSPI_COORD_TYPE_SCREEN, &error);
        if (error || !rect) {
            if (error) g_error_free(error);
            return std::nullopt;
        }
        BrowserTab tab;
        tab.pid = pid;
        // The frame's object on the bus names the window across reads.
        const AtspiObject* object = ATSPI_OBJECT(frame.get());
        // The id joins bus name and object path: ":1.42" and "/a/7" become ":1.42|/a/7" before
        // stableID. The path alone would not do, since two applications may use the same one.
        const char* busName = object->app ? object->app->bus_name : nullptr;
        tab.windowID = SupportedBrowser::stableID(std::string(busName ? busName : "") + "|" +
                                                  (object->path ? object->path : ""));
        tab.tabIndex = 0;
        tab.url = url ? url.get() : "";
        tab.bounds =
            BrowserBounds{static_cast<double>(rect->x), static_cast<double>(rect->y),
                          static_cast<double>(rect->width), static_cast<double>(rect->height)};
        // The rectangle belongs to this function and is released once its numbers are in `tab`.
        g_boxed_free(ATSPI_TYPE_RECT, rect);
        return tab;
    }
};

AtspiBrowserLookup::AtspiBrowserLookup() : impl_(std::make_unique<Impl>()) {}

AtspiBrowserLookup::~AtspiBrowserLookup() {
    // The accessible objects are released while the context still exists; the context is then
    // popped before its last reference is dropped.
    impl_->forget();
    if (impl_->context) {
        g_main_context_pop_thread_default(impl_->context);
        g_main_context_unref(impl_->context);
    }
}

std::optional<BrowserTab> AtspiBrowserLookup::read(SupportedBrowser, std::int32_t pid) {
    if (!impl_->context) impl_->start();
    if (!impl_->ready) return std::nullopt;
    // Take in what the bus said since the last read (new apps, windows).
    while (g_main_context_iteration(impl_->context, FALSE)) {
    }
    // A different process or a kept frame that is gone or hidden forces a new search before
    // anything is read.
    if (impl_->pid != pid || !impl_->keptFrameIsFront()) {
        if (!impl_->lookUp(pid)) return std::nullopt;
    }
    if (auto tab = impl_->readKept()) return tab;
    // The kept bar went away (a closed window): look once more.
    if (!impl_->lookUp(pid)) return std::nullopt;
    // The second result is returned as it is, so one call never searches more than twice.
    return impl_->readKept();
}

}  // namespace tovren
