#pragma once
// Saves the page's downloads where the user chooses: a save dialog asks for
// the place, the chosen folder is checked and an old file there removed, and
// when the download ends the page hears how with the event "tovren:download"
// (detail {"outcome": "saved", "name"}, {"outcome": "failed", "message"} or
// {"outcome": "cancelled"}), exactly once per download.
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "support/Json.h"

typedef struct _GtkWindow GtkWindow;
typedef struct _WebKitWebView WebKitWebView;

namespace tovren {

class DownloadSaver {
public:
    struct Saved {
        std::string name;
        bool operator==(const Saved&) const = default;
    };
    struct Failed {
        std::string message;
        bool operator==(const Failed&) const = default;
    };
    struct Cancelled {
        bool operator==(const Cancelled&) const = default;
    };
    using Outcome = std::variant<Saved, Failed, Cancelled>;

    // Asks where to save: the suggested name, the window to attach to (may
    // be null), and the answer (none when the user cancelled).
    using Chooser =
        std::function<void(const std::string& suggestedName, GtkWindow* window,
                           std::function<void(std::optional<std::filesystem::path>)> answer)>;

    // One download under way, as the saver sees it.
    struct Entry {
        // The page's current URL; none when the page is gone.
        std::function<std::optional<std::string>()> pageURL;
        // Dispatches the page event with this detail.
        std::function<void(const Json& detail)> sendEvent;
        std::optional<std::filesystem::path> destination;
    };
    using Key = const void*;

    explicit DownloadSaver(std::string appURL);
    ~DownloadSaver();
    DownloadSaver(const DownloadSaver&) = delete;
    DownloadSaver& operator=(const DownloadSaver&) = delete;

    // Takes the downloads of this web view that the navigation rules let
    // start (the application's own files, from its own page).
    void attach(WebKitWebView* view);

    Chooser chooseDestination;
    std::function<void(const Outcome&)> onOutcome;

    static Json detail(const Outcome& outcome);
    // The GTK save dialog, attached to a visible window.
    static void savePanel(const std::string& suggestedName, GtkWindow* window,
                          std::function<void(std::optional<std::filesystem::path>)> answer);
    // Readies the chosen file: its folder must exist, be a folder and be
    // writable, and an old file there is removed. The failure's message, or
    // none when the place is ready.
    static std::optional<std::string> prepareDestination(const std::filesystem::path& file);

    // The steps of one download.
    void begin(Key key, Entry entry);
    // The user's choice; answers the file to write, or none (the download is
    // then cancelled and its outcome already reported).
    std::optional<std::filesystem::path> destinationChosen(
        Key key, const std::optional<std::filesystem::path>& file);
    void finished(Key key);
    void failed(Key key, const std::string& message);
    bool pending(Key key) const { return entries_.contains(key); }

private:
    void finish(Key key, const Outcome& outcome);

    std::string appURL_;
    std::map<Key, Entry> entries_;
    struct Glue;
    std::unique_ptr<Glue> glue_;
};

}  // namespace tovren
