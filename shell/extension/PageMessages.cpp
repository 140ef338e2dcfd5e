// The web-process extension behind window.webkit.messageHandlers. For every
// frame it defines `window.webkit.messageHandlers.<name>.postMessage` for the
// handlers the application registered, and sends each posted message to the
// application as a WebKit user message together with the facts of the frame
// that posted it: whether it is the main frame, and the frame's origin as
// `self.origin` reads it in an isolated script world, where the page cannot
// change what it answers. Handlers with reply return a promise that the
// application's answer settles.
//
// It also keeps the alert and confirm panels to the application's own main
// frame: in every other frame they answer at once without a panel.
//
// And it stops every request of the main frame's document that would leave
// the application's origin (a link, a posted form, a server redirect) before
// it is sent: the outside server never sees the request, its referrer or a
// form body. The load then fails as cancelled with that URL, and the
// application's navigation gate hands the URL to the browser. A posted form
// opens its address there: the browser cannot send the form again, and
// sending it from here is what must not happen.
#include <webkit/webkit-web-process-extension.h>

#include <signal.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/GObjectPtr.h"

namespace {

using tovren::GCharPtr;
using tovren::GObjectPtr;
using tovren::retained;

// The message names shared with the application (PageWebView.cpp).
constexpr const char* kMessageName = "tovren.page-message";

struct Handler {
    std::string name;
    bool replies = false;
};

struct State {
    WebKitWebProcessExtension* extension = nullptr;
    std::string appOrigin;  // the application's origin as self.origin spells it
    std::vector<Handler> handlers;
    WebKitScriptWorld* isolated = nullptr;
};

State* state = nullptr;

// One postMessage function, bound to the frame whose window it belongs to.
struct Poster {
    guint64 pageId = 0;
    GWeakRef frame;
    std::string handler;
    bool replies = false;
};

void freePoster(gpointer data) {
    auto* poster = static_cast<Poster*>(data);
    g_weak_ref_clear(&poster->frame);
    delete poster;
}

struct Pending {
    GObjectPtr<JSCValue> resolve;
    GObjectPtr<JSCValue> reject;
};

std::string frameOrigin(WebKitFrame* frame) {
    const GObjectPtr<JSCContext> context(
        webkit_frame_get_js_context_for_script_world(frame, state->isolated));
    std::string origin;
    if (const GObjectPtr<JSCValue> value{jsc_context_evaluate(context.get(), "self.origin", -1)}) {
        if (jsc_value_is_string(value.get())) {
            const GCharPtr text(jsc_value_to_string(value.get()));
            origin = text ? text.get() : "";
        }
    }
    if (jsc_context_get_exception(context.get())) jsc_context_clear_exception(context.get());
    return origin;
}

bool isAppMainFrame(WebKitFrame* frame) {
    return webkit_frame_is_main_frame(frame) && !state->appOrigin.empty() &&
           frameOrigin(frame) == state->appOrigin;
}

void settle(Pending* raw, bool ok, const char* text) {
    const std::unique_ptr<Pending> pending(raw);
    JSCContext* context = jsc_value_get_context(pending->resolve.get());
    if (ok) {
        GObjectPtr<JSCValue> value(jsc_value_new_from_json(context, text));
        if (!value) value.reset(jsc_value_new_null(context));
        const GObjectPtr<JSCValue> result(jsc_value_function_call(
            pending->resolve.get(), JSC_TYPE_VALUE, value.get(), G_TYPE_NONE));
    } else {
        const GObjectPtr<JSCValue> constructor(jsc_context_get_value(context, "Error"));
        const GObjectPtr<JSCValue> error(
            constructor && jsc_value_is_constructor(constructor.get())
                ? jsc_value_constructor_call(constructor.get(), G_TYPE_STRING, text, G_TYPE_NONE)
                : jsc_value_new_string(context, text));
        const GObjectPtr<JSCValue> result(jsc_value_function_call(
            pending->reject.get(), JSC_TYPE_VALUE, error.get(), G_TYPE_NONE));
    }
    if (jsc_context_get_exception(context)) jsc_context_clear_exception(context);
}

void replyArrived(GObject* source, GAsyncResult* result, gpointer data) {
    auto* pending = static_cast<Pending*>(data);
    GError* error = nullptr;
    const GObjectPtr<WebKitUserMessage> reply(
        webkit_web_page_send_message_to_view_finish(WEBKIT_WEB_PAGE(source), result, &error));
    if (!reply) {
        g_clear_error(&error);
        settle(pending, false, "unavailable");
        return;
    }
    GVariant* parameters = webkit_user_message_get_parameters(reply.get());
    gboolean ok = FALSE;
    const char* text = nullptr;
    if (parameters && g_variant_is_of_type(parameters, G_VARIANT_TYPE("(bs)"))) {
        g_variant_get(parameters, "(b&s)", &ok, &text);
        settle(pending, ok, text);
    } else {
        settle(pending, false, "unavailable");
    }
}

void capture(JSCValue* resolve, JSCValue* reject, gpointer data) {
    auto* pending = static_cast<Pending*>(data);
    pending->resolve = retained(resolve);
    pending->reject = retained(reject);
}

JSCValue* postMessage(JSCValue* body, gpointer data) {
    auto* poster = static_cast<Poster*>(data);
    JSCContext* context = jsc_context_get_current();

    std::string json = "null";
    if (body && !jsc_value_is_undefined(body)) {
        const GCharPtr text(jsc_value_to_json(body, 0));
        if (!text) {
            if (jsc_context_get_exception(context)) jsc_context_clear_exception(context);
            jsc_context_throw(context, "DataCloneError: the message cannot be sent");
            return jsc_value_new_undefined(context);
        }
        json = text.get();
    }

    const GObjectPtr<WebKitFrame> frame(static_cast<WebKitFrame*>(g_weak_ref_get(&poster->frame)));
    WebKitWebPage* page = webkit_web_process_extension_get_page(state->extension, poster->pageId);
    if (!frame || !page) {
        jsc_context_throw(context, "The frame is gone");
        return jsc_value_new_undefined(context);
    }
    const gboolean mainFrame = webkit_frame_is_main_frame(frame.get());
    const std::string origin = frameOrigin(frame.get());

    WebKitUserMessage* message = webkit_user_message_new(
        kMessageName,
        g_variant_new("(ssbs)", poster->handler.c_str(), json.c_str(), mainFrame, origin.c_str()));
    if (!poster->replies) {
        webkit_web_page_send_message_to_view(page, message, nullptr, nullptr, nullptr);
        return jsc_value_new_undefined(context);
    }
    auto* pending = new Pending;
    JSCValue* promise = jsc_value_new_promise(context, capture, pending);
    webkit_web_page_send_message_to_view(page, message, nullptr, replyArrived, pending);
    return promise;
}

// In frames other than the application's main frame, alert and confirm
// answer at once: an alert does nothing and a confirm answers false. The
// properties cannot be redefined by the frame's own scripts.
constexpr const char* kQuietPanels = R"((function () {
  var quiet = { alert: function alert() {}, confirm: function confirm() { return false; } };
  Object.keys(quiet).forEach(function (name) {
    Object.defineProperty(window, name, { value: quiet[name], writable: false, configurable: false, enumerable: true });
  });
})();)";

void windowObjectCleared(WebKitScriptWorld* world, WebKitWebPage* page, WebKitFrame* frame,
                         gpointer) {
    const GObjectPtr<JSCContext> holder(webkit_frame_get_js_context_for_script_world(frame, world));
    JSCContext* context = holder.get();
    if (!state->handlers.empty()) {
        const GObjectPtr<JSCValue> handlers(jsc_value_new_object(context, nullptr, nullptr));
        for (const Handler& handler : state->handlers) {
            auto* poster = new Poster;
            poster->pageId = webkit_web_page_get_id(page);
            g_weak_ref_init(&poster->frame, frame);
            poster->handler = handler.name;
            poster->replies = handler.replies;
            const GObjectPtr<JSCValue> function(
                jsc_value_new_function(context, "postMessage", G_CALLBACK(postMessage), poster,
                                       freePoster, JSC_TYPE_VALUE, 1, JSC_TYPE_VALUE));
            const GObjectPtr<JSCValue> object(jsc_value_new_object(context, nullptr, nullptr));
            jsc_value_object_define_property_data(object.get(), "postMessage",
                                                  JSC_VALUE_PROPERTY_ENUMERABLE, function.get());
            jsc_value_object_define_property_data(handlers.get(), handler.name.c_str(),
                                                  JSC_VALUE_PROPERTY_ENUMERABLE, object.get());
        }
        const GObjectPtr<JSCValue> webkitObject(jsc_value_new_object(context, nullptr, nullptr));
        jsc_value_object_define_property_data(webkitObject.get(), "messageHandlers",
                                              JSC_VALUE_PROPERTY_ENUMERABLE, handlers.get());
        const GObjectPtr<JSCValue> global(jsc_context_get_global_object(context));
        jsc_value_object_define_property_data(global.get(), "webkit",
                                              JSC_VALUE_PROPERTY_CONFIGURABLE, webkitObject.get());
    }
    if (!isAppMainFrame(frame)) {
        const GObjectPtr<JSCValue> result(jsc_context_evaluate(context, kQuietPanels, -1));
        if (jsc_context_get_exception(context)) jsc_context_clear_exception(context);
    }
}

// The origin of an http or https URL as self.origin spells it; empty for any
// other URL.
std::string locationOrigin(const char* url) {
    if (!url) return {};
    const tovren::GUriPtr parsed(g_uri_parse(url, G_URI_FLAGS_NONE, nullptr));
    if (!parsed) return {};
    const GCharPtr scheme(g_ascii_strdown(g_uri_get_scheme(parsed.get()), -1));
    const char* rawHost = g_uri_get_host(parsed.get());
    if (!rawHost || !*rawHost) return {};
    const std::string name(scheme.get());
    if (name != "http" && name != "https") return {};
    const GCharPtr host(g_ascii_strdown(rawHost, -1));
    std::string origin = name + "://";
    const bool ipv6 = std::string_view(host.get()).find(':') != std::string_view::npos;
    origin += ipv6 ? "[" + std::string(host.get()) + "]" : std::string(host.get());
    const int port = g_uri_get_port(parsed.get());
    const int defaultPort = name == "https" ? 443 : 80;
    if (port > 0 && port != defaultPort) origin += ":" + std::to_string(port);
    return origin;
}

// Whether the request loads the main frame's document. WebKit names a
// request's destination ("document" for the main frame's own, "iframe" for a
// frame's); without that header, the page's URI is the main frame's
// provisional address from the moment its load starts, and a redirect of
// that document names it as the response it follows.
bool loadsMainDocument(WebKitWebPage* page, WebKitURIRequest* request,
                       WebKitURIResponse* redirected) {
    if (SoupMessageHeaders* headers = webkit_uri_request_get_http_headers(request)) {
        if (const char* destination = soup_message_headers_get_one(headers, "Sec-Fetch-Dest"))
            return g_ascii_strcasecmp(destination, "document") == 0;
    }
    const char* pageURI = webkit_web_page_get_uri(page);
    if (!pageURI) return false;
    if (g_strcmp0(webkit_uri_request_get_uri(request), pageURI) == 0) return true;
    return redirected && g_strcmp0(webkit_uri_response_get_uri(redirected), pageURI) == 0;
}

gboolean sendRequest(WebKitWebPage* page, WebKitURIRequest* request, WebKitURIResponse* redirected,
                     gpointer) {
    const char* url = webkit_uri_request_get_uri(request);
    const std::string origin = locationOrigin(url);
    if (origin.empty() || state->appOrigin.empty() || origin == state->appOrigin) return FALSE;
    if (!loadsMainDocument(page, request, redirected)) return FALSE;
    // The navigation is stopped first, from the isolated world where the
    // page cannot replace window.stop: it then ends as a cancelled load and
    // the page stays as it is. A request cancelled without it would leave
    // the main frame on an empty document.
    // WebKitGTK 2.48 deprecates the page's main frame without a successor
    // for a web process extension; Debian 12's and 13's still provide it.
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    WebKitFrame* frame = webkit_web_page_get_main_frame(page);
    G_GNUC_END_IGNORE_DEPRECATIONS
    if (frame) {
        const GObjectPtr<JSCContext> context(
            webkit_frame_get_js_context_for_script_world(frame, state->isolated));
        const GObjectPtr<JSCValue> stopped(
            jsc_context_evaluate(context.get(), "window.stop();", -1));
        if (jsc_context_get_exception(context.get())) jsc_context_clear_exception(context.get());
    }
    return TRUE;  // the request is never sent
}

void pageCreated(WebKitWebProcessExtension*, WebKitWebPage* page, gpointer) {
    g_signal_connect(page, "send-request", G_CALLBACK(sendRequest), nullptr);
}

// The web process is in the terminal's foreground job with the application,
// so Ctrl+C and a hang-up reach it as well; it must outlive them, since the
// application answers them by having this page end a focus session. It ends
// by itself when the application's connection to it closes.
void ignoreTerminalSignals() {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    for (const int signal : {SIGINT, SIGHUP}) sigaction(signal, &ignore, nullptr);
}

}  // namespace

// Initialisation data: (application origin as self.origin spells it,
// [(handler name, replies)]).
extern "C" G_MODULE_EXPORT void webkit_web_process_extension_initialize_with_user_data(
    WebKitWebProcessExtension* extension, GVariant* data) {
    ignoreTerminalSignals();
    state = new State;
    state->extension = extension;
    state->isolated = webkit_script_world_new();
    if (data && g_variant_is_of_type(data, G_VARIANT_TYPE("(sa(sb))"))) {
        const char* origin = nullptr;
        GVariantIter* iter = nullptr;
        g_variant_get(data, "(&sa(sb))", &origin, &iter);
        state->appOrigin = origin ? origin : "";
        const char* name = nullptr;
        gboolean replies = FALSE;
        while (g_variant_iter_next(iter, "(&sb)", &name, &replies)) {
            state->handlers.push_back({name, replies != FALSE});
        }
        g_variant_iter_free(iter);
    }
    g_signal_connect(webkit_script_world_get_default(), "window-object-cleared",
                     G_CALLBACK(windowObjectCleared), nullptr);
    g_signal_connect(extension, "page-created", G_CALLBACK(pageCreated), nullptr);
}
