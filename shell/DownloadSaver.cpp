/*
 * Follows a download of the attached web view from its start, through the choice of a file, to one
 * reported outcome. Glue receives WebKit's signals and passes them to begin(),
 * destinationChosen(), failed() and finished(), which share entries_, a table keyed by the
 * download's address. The endings meet in finish(), which removes the entry before it reports; the
 * first outcome therefore counts and later signals for that download find nothing. The outcome
 * goes to the page as a "tovren:download" event, if the page is still the app's, and to onOutcome.
 */
#include "shell/DownloadSaver.h"

#include <gtk/gtk.h>
#include <nlohmann/json.hpp>
#include <unistd.h>
#include <webkit/webkit.h>

#include <system_error>

#include "guards/AppNavigationPolicy.h"
#include "platform/GObjectPtr.h"

namespace tovren {

namespace fs = std::filesystem;

// WebKit's side: the network session's new downloads and each download's
// signals.
struct DownloadSaver::Glue {
    DownloadSaver* saver = nullptr;
    // Held without a reference and only compared with a download's view, never dereferenced.
    WebKitWebView* view = nullptr;
    // The reference keeps the session valid for the destructor, which must disconnect from it even
    // if the view is gone.
    GObjectPtr<WebKitNetworkSession> session;
    // Answers of the save dialog that come after the saver is gone find it
    // false.
    std::shared_ptr<bool> alive = std::make_shared<bool>(true);

    // The page while it lives.
    static GObjectPtr<WebKitWebView> strong(GWeakRef& page) {
        // g_weak_ref_get() answers null or a new reference, which the returned pointer takes over
        // and releases.
        return GObjectPtr<WebKitWebView>(static_cast<WebKitWebView*>(g_weak_ref_get(&page)));
    }

    static std::optional<std::string> uriOf(WebKitWebView* view) {
        const char* uri = view ? webkit_web_view_get_uri(view) : nullptr;
        return uri ? std::optional<std::string>(uri) : std::nullopt;
    }

    static void started(WebKitNetworkSession*, WebKitDownload* download, gpointer data) {
        auto* glue = static_cast<Glue*>(data);
        WebKitWebView* view = webkit_download_get_web_view(download);
        // Views can share a network session, so its signal also brings downloads of other views,
        // or of none.
        if (!view || view != glue->view) return;
        // The same rule the navigation gate applies; what it refused is
        // already cancelled and never becomes an entry here.
        const char* request = webkit_uri_request_get_uri(webkit_download_get_request(download));
        const auto url = request ? std::optional<std::string>(request) : std::nullopt;
        if (!AppNavigationPolicy::isAppOrigin(uriOf(view), glue->saver->appURL_) ||
            !AppNavigationPolicy::mayDownload(url, glue->saver->appURL_)) {
            return;
        }
        // GObject remembers a GWeakRef by its address, so it lives on the heap and the two
        // callbacks share it; copying an Entry's functions copies just the pointer. Being weak, it
        // lets the page go while a download is still running.
        std::shared_ptr<GWeakRef> held(new GWeakRef, [](GWeakRef* ref) {
            g_weak_ref_clear(ref);
            delete ref;
        });
        g_weak_ref_init(held.get(), view);
        Entry entry;
        // Read when called, not now: finish() needs the address the page has at the end.
        entry.pageURL = [held] { return uriOf(strong(*held).get()); };
        entry.sendEvent = [held](const Json& detail) {
            const auto page = strong(*held);
            if (!page) return;
            GVariantBuilder fields;
            g_variant_builder_init(&fields, G_VARIANT_TYPE("a{sv}"));
            // get<std::string>() throws on another JSON type, so detail() must give string values
            // only.
            for (const auto& [key, value] : detail.items()) {
                g_variant_builder_add(&fields, "{sv}", key.c_str(),
                                      g_variant_new_string(value.get<std::string>().c_str()));
            }
            // The dictionary's key becomes a variable of the script, here detail = {outcome:
            // "saved", name: "a.pdf"}. Passed this way, quotes in a file name cannot change the
            // script's text.
            GVariantBuilder arguments;
            g_variant_builder_init(&arguments, G_VARIANT_TYPE("a{sv}"));
            g_variant_builder_add(&arguments, "{sv}", "detail", g_variant_builder_end(&fields));
            static const char* script =
                "window.dispatchEvent(new CustomEvent('tovren:download', { detail }));";
            webkit_web_view_call_async_javascript_function(
                page.get(), script, -1, g_variant_builder_end(&arguments), nullptr, nullptr,
                nullptr, nullptr, nullptr);
        };
        // The entry must exist before the signals below are connected, as their handlers look it
        // up by the download's address.
        glue->saver->begin(download, std::move(entry));
        // Held until "finished", which WebKit sends last.
        g_object_ref(download);
        g_signal_connect(download, "decide-destination", G_CALLBACK(decideDestination), glue);
        g_signal_connect(download, "failed", G_CALLBACK(downloadFailed), glue);
        g_signal_connect(download, "finished", G_CALLBACK(downloadFinished), glue);
    }

    static gboolean decideDestination(WebKitDownload* download, const char* suggested,
                                      gpointer data) {
        auto* glue = static_cast<Glue*>(data);
        GtkWindow* window = nullptr;
        if (WebKitWebView* view = webkit_download_get_web_view(download)) {
            GtkRoot* root = gtk_widget_get_root(GTK_WIDGET(view));
            if (root && GTK_IS_WINDOW(root)) window = GTK_WINDOW(root);
        }
        // With nobody to ask, the download is cancelled instead of waiting for a destination that
        // never comes.
        if (!glue->saver->chooseDestination) {
            webkit_download_cancel(download);
            return TRUE;
        }
        // Glue holds the sole shared_ptr, so this one expires with the saver. The answer must test
        // it before touching the glue pointer, which dangles from then on.
        std::weak_ptr<bool> alive = glue->alive;
        std::shared_ptr<WebKitDownload> held = retained(download);
        glue->saver->chooseDestination(
            suggested ? suggested : "download", window,
            [glue, alive, held](std::optional<fs::path> file) {
                WebKitDownload* download = held.get();
                if (alive.expired()) {
                    webkit_download_cancel(download);
                } else if (auto path = glue->saver->destinationChosen(download, file)) {
                    webkit_download_set_destination(download, path->c_str());
                } else {
                    // destinationChosen() has already reported the outcome and removed the entry,
                    // so the "failed" signal that follows a cancel adds no second report.
                    webkit_download_cancel(download);
                }
            });
        return TRUE;  // answered later, by set_destination or cancel
    }

    static void downloadFailed(WebKitDownload* download, GError* error, gpointer data) {
        static_cast<Glue*>(data)->saver->failed(
            download, error && error->message ? error->message : "failed");
    }

    // Comes last, after a failure too: a download already reported stays so.
    static void downloadFinished(WebKitDownload* download, gpointer data) {
        auto* glue = static_cast<Glue*>(data);
        glue->saver->finished(download);
        g_signal_handlers_disconnect_by_data(download, glue);
        // Takes over the reference added in started() and drops it on return; this stays last
        // because the download may be destroyed with it.
        const GObjectPtr<WebKitDownload> heldSinceStart(download);
    }
};

DownloadSaver::DownloadSaver(std::string appURL)
    : chooseDestination(savePanel), appURL_(std::move(appURL)), glue_(std::make_unique<Glue>()) {
    // Glue keeps this address, so a saver must stay where it was constructed.
    glue_->saver = this;
}

DownloadSaver::~DownloadSaver() {
    if (glue_->session) g_signal_handlers_disconnect_by_data(glue_->session.get(), glue_.get());
    // Downloads still under way are not reported any more.
    for (const auto& [key, entry] : entries_) {
        auto* download = static_cast<WebKitDownload*>(const_cast<void*>(key));
        g_signal_handlers_disconnect_by_data(download, glue_.get());
    }
}

void DownloadSaver::attach(WebKitWebView* view) {
    // The first view stays for good; later calls do nothing, which also keeps the signal from
    // being connected twice.
    if (glue_->view || !view) return;
    glue_->view = view;
    glue_->session = retained(webkit_web_view_get_network_session(view));
    g_signal_connect(glue_->session.get(), "download-started", G_CALLBACK(Glue::started),
                     glue_.get());
}

Json DownloadSaver::detail(const Outcome& outcome) {
    if (const auto* saved = std::get_if<Saved>(&outcome))
        return Json{{"outcome", "saved"}, {"name", saved->name}};
    if (const auto* failed = std::get_if<Failed>(&outcome)) {
        return Json{{"outcome", "failed"}, {"message", failed->message}};
    }
    return Json{{"outcome", "cancelled"}};
}

std::optional<std::string> DownloadSaver::prepareDestination(const fs::path& file) {
    const fs::path folder = file.parent_path();
    std::error_code error;
    // Creating or replacing a file takes write permission on its folder, whatever the file's own
    // mode is.
    if (folder.empty() || !fs::is_directory(folder, error) || ::access(folder.c_str(), W_OK) != 0) {
        return "the folder \u201C" + folder.filename().string() + "\u201D is missing or read-only.";
    }
    // WebKit does not overwrite an existing file by default, so it is removed first. For a
    // symbolic link, the link goes and its target stays.
    if (fs::symlink_status(file, error).type() != fs::file_type::not_found) {
        // remove() answers false without an error when the file vanished in between; that case
        // gets the fixed text.
        if (!fs::remove(file, error) || error) {
            return error ? error.message() : "the file cannot be replaced.";
        }
    }
    return std::nullopt;
}

void DownloadSaver::begin(Key key, Entry entry) { entries_[key] = std::move(entry); }

std::optional<fs::path> DownloadSaver::destinationChosen(Key key,
                                                         const std::optional<fs::path>& file) {
    if (!file) {
        finish(key, Cancelled{});
        return std::nullopt;
    }
    if (auto failure = prepareDestination(*file)) {
        finish(key, Failed{*failure});
        return std::nullopt;
    }
    // The download may have failed while the dialog was open, and then there is no entry left.
    if (auto found = entries_.find(key); found != entries_.end()) found->second.destination = *file;
    return file;
}

void DownloadSaver::finished(Key key) {
    std::string name;
    // The name has to be read before finish() erases the entry: "/home/u/a.pdf" is reported as
    // "a.pdf".
    if (auto found = entries_.find(key); found != entries_.end() && found->second.destination) {
        name = found->second.destination->filename().string();
    }
    finish(key, Saved{name});
}

void DownloadSaver::failed(Key key, const std::string& message) { finish(key, Failed{message}); }

void DownloadSaver::finish(Key key, const Outcome& outcome) {
    const auto found = entries_.find(key);
    if (found == entries_.end()) return;  // already reported, or never ours
    // Moved out and erased before the callbacks run, so one that leads back here cannot report
    // twice.
    Entry entry = std::move(found->second);
    entries_.erase(found);
    // The page may have navigated away since the download began; a foreign page is told nothing,
    // while onOutcome still is.
    if (entry.sendEvent &&
        AppNavigationPolicy::isAppOrigin(entry.pageURL ? entry.pageURL() : std::nullopt, appURL_)) {
        entry.sendEvent(detail(outcome));
    }
    if (onOutcome) onOutcome(outcome);
}

void DownloadSaver::savePanel(const std::string& suggestedName, GtkWindow* window,
                              std::function<void(std::optional<fs::path>)> answer) {
    // A hidden window is no use as a parent, so the dialog then opens on its own.
    const bool attach = window && gtk_widget_get_visible(GTK_WIDGET(window));
    GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
        "Save", attach ? window : nullptr, GTK_FILE_CHOOSER_ACTION_SAVE, "_Save", "_Cancel");
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
    gtk_file_chooser_set_create_folders(GTK_FILE_CHOOSER(chooser), TRUE);
    gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(chooser), suggestedName.c_str());
    using Answer = std::function<void(std::optional<fs::path>)>;
    g_signal_connect(
        chooser, "response", G_CALLBACK(+[](GtkNativeDialog* dialog, int response, gpointer data) {
            // Frees the heap copy of the callback once this response is handled.
            std::unique_ptr<Answer> pending(static_cast<Answer*>(data));
            // The chooser made in savePanel ends with its answer.
            const GObjectPtr<GtkNativeDialog> chooser(dialog);
            std::optional<fs::path> chosen;
            if (response == GTK_RESPONSE_ACCEPT) {
                const GObjectPtr<GFile> file(gtk_file_chooser_get_file(GTK_FILE_CHOOSER(dialog)));
                // A location without a local path gives null; chosen then stays empty and counts
                // as cancelled, like a response other than accept.
                if (const GCharPtr path{file ? g_file_get_path(file.get()) : nullptr})
                    chosen = fs::path(path.get());
            }
            (*pending)(chosen);
        }),
        new Answer(std::move(answer)));
    // Returns at once; the answer comes later from the main loop.
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
}

}  // namespace tovren
