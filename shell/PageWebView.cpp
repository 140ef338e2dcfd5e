/*
 * Builds the engine's view and carries messages between the page and the router. The extension in
 * the web process is given the origin and the handler list at start; its messages come back as a
 * signal on the view, are unpacked and parsed here, and go to the router, whose answer returns as
 * a reply to the same message. In the other direction, callAsync runs script in the page and hands
 * its result back as JSON text. The signal holds the router's address, so the destructor
 * disconnects it.
 */
#include "shell/PageWebView.h"

#include <nlohmann/json.hpp>
#include <webkit/webkit.h>

#include <memory>

#include "shell/PageAccessibility.h"
#include "shell/PageMessageRouter.h"
#include "guards/AppNavigationPolicy.h"
#include "platform/GLibMainQueue.h"
#include "platform/GObjectPtr.h"
#include "platform/InheritedDescriptors.h"
#include "support/Json.h"

namespace tovren {
namespace {

// Packs what the extension needs as origin plus handler pairs; one handler "a" with reply gives
// (origin, [("a", true)]). The router's list is read once, so handlers must be registered before
// the view is built. An address that yields no origin is sent as an empty string.
GVariant* extensionData(const WebViewConfiguration& configuration,
                        const PageMessageRouter& router) {
    GVariantBuilder handlers;
    g_variant_builder_init(&handlers, G_VARIANT_TYPE("a(sb)"));
    for (const auto& registration : router.registrations()) {
        g_variant_builder_add(&handlers, "(sb)", registration.name.c_str(), registration.replies);
    }
    const std::string origin =
        AppNavigationPolicy::locationOrigin(configuration.appURL).value_or("");
    return g_variant_new("(sa(sb))", origin.c_str(), &handlers);
}

// The reply is a pair of flag and text: true with the value as JSON, or false with the error word.
// A value that cannot be written as JSON is sent as "null", still as a success.
void sendReply(WebKitUserMessage* message, const PageReply& reply) {
    std::string text;
    if (reply.ok()) {
        text = json::compact(*reply.value).value_or("null");
    } else {
        text = reply.error;
    }
    webkit_user_message_send_reply(
        message, webkit_user_message_new("tovren.page-reply",
                                         g_variant_new("(bs)", reply.ok(), text.c_str())));
}

// FALSE leaves the message unclaimed, for names or parameter shapes not meant for this bridge;
// TRUE claims it, even when the body is then dropped.
gboolean userMessageReceived(WebKitWebView*, WebKitUserMessage* message, gpointer data) {
    const auto& router = *static_cast<const PageMessageRouter*>(data);
    if (g_strcmp0(webkit_user_message_get_name(message), PageWebView::messageName) != 0)
        return FALSE;
    GVariant* parameters = webkit_user_message_get_parameters(message);
    if (!parameters || !g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ssbs)"))) return FALSE;
    const char* handler = nullptr;
    const char* body = nullptr;
    gboolean mainFrame = FALSE;
    const char* origin = nullptr;
    // The format must match the type checked above. The & forms borrow the strings from the
    // variant instead of copying them, so nothing here is freed.
    g_variant_get(parameters, "(&s&sb&s)", &handler, &body, &mainFrame, &origin);

    PageMessage page;
    page.handler = handler;
    page.frame = {mainFrame != FALSE, origin};
    const bool replies = router.replies(page.handler);
    auto parsed = json::parse(body);
    // A body that is not JSON stops here, before the router checks name or frame; a handler
    // without reply gets no answer.
    if (!parsed) {
        if (replies) sendReply(message, PageReply::failure("invalid"));
        return TRUE;
    }
    page.body = std::move(*parsed);
    if (!replies) {
        router.deliver(page, nullptr);
        return TRUE;
    }
    // The handler may answer after this function has returned, so the callback holds its own
    // reference to the message.
    std::shared_ptr<WebKitUserMessage> held = retained(message);
    router.deliver(page, [held](PageReply reply) {
        // WebKit is used from the main thread only.
        auto& main = GLibMainQueue::main();
        if (main.isCurrent()) {
            sendReply(held.get(), reply);
        } else {
            main.async([held, reply] { sendReply(held.get(), reply); });
        }
    });
    return TRUE;
}

// Carries the C++ callback through the C call's single data pointer; callAsync allocates it and
// asyncCallFinished frees it.
struct AsyncCall {
    std::function<void(std::optional<std::string>)> done;
};

void asyncCallFinished(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<AsyncCall> call(static_cast<AsyncCall*>(data));
    GError* error = nullptr;
    const GObjectPtr<JSCValue> value(webkit_web_view_call_async_javascript_function_finish(
        WEBKIT_WEB_VIEW(source), result, &error));
    if (!value) {
        g_clear_error(&error);
        if (call->done) call->done(std::nullopt);
        return;
    }
    // Undefined has no JSON form, so the preset "null" stands for it. A result that cannot be
    // converted ends as nullopt, like a failed call.
    std::optional<std::string> text = "null";
    if (!jsc_value_is_undefined(value.get())) {
        const GCharPtr json(jsc_value_to_json(value.get(), 0));
        text = json ? std::optional<std::string>(json.get()) : std::nullopt;
    }
    if (call->done) call->done(text);
}

}  // namespace

PageWebView::PageWebView(const WebViewConfiguration& configuration, const PageMessageRouter& router)
    : router_(router) {
    const GObjectPtr<WebKitWebContext> context(webkit_web_context_new());
    // The network session starts the engine's network process, which
    // inherits every descriptor not marked by then: those the application
    // opened or was handed, and what the engine itself just opened.
    closeInheritedDescriptorsOnExec();
    webkit_web_context_set_web_process_extensions_directory(context.get(),
                                                            configuration.extensionsFolder.c_str());
    webkit_web_context_set_web_process_extensions_initialization_user_data(
        context.get(), extensionData(configuration, router));
    // The ephemeral session is new and already ours, while the default one belongs to WebKit and
    // needs a reference of its own before the holder may release it.
    const GObjectPtr<WebKitNetworkSession> session =
        configuration.ephemeral
            ? GObjectPtr<WebKitNetworkSession>(webkit_network_session_new_ephemeral())
            : retained(webkit_network_session_get_default());

    const GObjectPtr<WebKitUserContentManager> content(webkit_user_content_manager_new());
    for (const auto& source : configuration.userScripts) {
        WebKitUserScript* script =
            webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        webkit_user_content_manager_add_script(content.get(), script);
        // The manager keeps its own reference to the script, so the one from creation is given up.
        webkit_user_script_unref(script);
    }

    const GObjectPtr<WebKitSettings> settings(webkit_settings_new());
    webkit_settings_set_user_agent_with_application_details(
        settings.get(), configuration.applicationName.c_str(),
        configuration.applicationVersion.c_str());

    // The view starts floating; the holder takes that reference over.
    view_.reset(WEBKIT_WEB_VIEW(g_object_ref_sink(g_object_new(
        WEBKIT_TYPE_WEB_VIEW, "web-context", context.get(), "network-session", session.get(),
        "user-content-manager", content.get(), "settings", settings.get(), nullptr))));

    g_signal_connect(view_.get(), "user-message-received", G_CALLBACK(userMessageReceived),
                     const_cast<PageMessageRouter*>(&router_));
    if (PageAccessibility::needed())
        accessibility_ = std::make_unique<PageAccessibility>(view_.get());
}

PageWebView::~PageWebView() {
    // The accessibility helper follows this view, so it goes first, while the view still exists.
    // The view itself may live on if a container holds it, hence the disconnect below.
    accessibility_.reset();
    g_signal_handlers_disconnect_by_data(view_.get(), const_cast<PageMessageRouter*>(&router_));
}

GtkWidget* PageWebView::widget() const { return GTK_WIDGET(view_.get()); }

void PageWebView::callAsync(const std::string& body,
                            const std::vector<std::pair<std::string, std::string>>& arguments,
                            std::function<void(std::optional<std::string>)> done) const {
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE("a{sv}"));
    for (const auto& [name, value] : arguments) {
        // Values travel as typed arguments, not pasted into the script, so quotes or line breaks
        // in them need no escaping.
        g_variant_builder_add(&builder, "{sv}", name.c_str(), g_variant_new_string(value.c_str()));
    }
    webkit_web_view_call_async_javascript_function(
        view_.get(), body.c_str(), static_cast<gssize>(body.size()),
        g_variant_builder_end(&builder), nullptr, nullptr, nullptr, asyncCallFinished,
        new AsyncCall{std::move(done)});
}

}  // namespace tovren
